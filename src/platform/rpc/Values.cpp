/*
 * Converts JSON call arguments to each parameter's declared kind and writes call results as one
 * JSON array. Coerce chooses a case by kind and uses helpers that accept either numbers or fully
 * parsed numeric strings. Anything that does not fit throws a BadRequest CallError. AppendResults
 * passes RawJson text through unchanged, and JsonString builds such text by escaping a string
 * directly.
 */
#include "platform/rpc/Values.h"

#include <charconv>
#include <cmath>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "platform/os/JsonText.h"

namespace qor::rpc {
namespace json = boost::json;
namespace {

bool ParseInt(std::string_view s, std::int64_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole string must be consumed, so "12x" and "" both fail; from_chars also rejects a
  // leading '+' or spaces.
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

bool ParseDouble(std::string_view s, double& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Strings that parse to a non-finite value, such as "inf" or "nan", are refused.
  return !s.empty() && ec == std::errc() && end == s.data() + s.size() && std::isfinite(out);
}

bool AsInt64(const json::value& v, std::int64_t& out) {
  if (v.is_int64()) return out = v.get_int64(), true;
  if (v.is_uint64()) {
    // A value above INT64_MAX, such as 2^63, would wrap negative when cast, so it fails instead.
    if (v.get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return false;
    return out = static_cast<std::int64_t>(v.get_uint64()), true;
  }
  if (v.is_double()) {
    const double d = v.get_double();
    // Only whole numbers within ±9e18, a little inside the int64 range, pass; 2.5 and 1e19 fail,
    // and so do NaN and infinity.
    if (d != std::floor(d) || std::fabs(d) > 9.0e18) return false;
    return out = static_cast<std::int64_t>(d), true;
  }
  if (v.is_string()) return ParseInt(std::string_view(v.get_string()), out);
  return false;
}

bool AsDouble(const json::value& v, double& out) {
  if (v.is_double()) return out = v.get_double(), true;
  if (v.is_int64()) return out = static_cast<double>(v.get_int64()), true;
  if (v.is_uint64()) return out = static_cast<double>(v.get_uint64()), true;
  if (v.is_string()) return ParseDouble(std::string_view(v.get_string()), out);
  return false;
}

// "yyyy-mm-ddThh:nn:ss.zzz", milliseconds optional on input.
bool IsDateTime(std::string_view s) {
  // Length 19 has no milliseconds, so the loop never reaches index 19, and the '.' check applies
  // only to the 23-character form.
  if (s.size() != 19 && s.size() != 23) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool sep = i == 4 || i == 7 || i == 10 || i == 13 || i == 16 || i == 19;
    if (sep) {
      const char want = i == 10 ? 'T' : i == 19 ? '.' : (i == 13 || i == 16) ? ':' : '-';
      if (c != want) return false;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string_view KindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::Integer: return "integer";
    case ValueKind::Int64: return "int64";
    case ValueKind::Double: return "double";
    case ValueKind::Currency: return "currency";
    case ValueKind::Boolean: return "boolean";
    case ValueKind::Text: return "text";
    case ValueKind::DateTime: return "datetime";
    case ValueKind::Json: return "json";
    case ValueKind::Packet: return "packet";
  }
  // Reached only for a value outside the enum's named members.
  return "text";
}

std::string_view DirectionName(Direction direction) {
  switch (direction) {
    case Direction::In: return "in";
    case Direction::Var: return "var";
    case Direction::Out: return "out";
  }
  return "in";
}

json::value Coerce(const ParamInfo& param, const json::value& arg, std::size_t index,
                   std::string_view qualifiedMethod) {
  // An out parameter's value is not read.
  if (param.direction == Direction::Out) return nullptr;
  // Declared as returning json::value so every case can write `return refuse();`, though it always
  // throws.
  auto refuse = [&]() -> json::value {
    throw CallError(fmt::format("Parameter {} of {} must be {}", index + 1, qualifiedMethod, KindName(param.kind)),
                    CallErrorKind::BadRequest);
  };
  switch (param.kind) {
    case ValueKind::Integer: {
      std::int64_t i = 0;
      // Integer is 32-bit: 3000000000, as a number or a string, fits int64 but is above INT32_MAX,
      // so it is refused.
      if (!AsInt64(arg, i) || i < INT32_MIN || i > INT32_MAX) return refuse();
      return i;
    }
    case ValueKind::Int64: {
      std::int64_t i = 0;
      if (!AsInt64(arg, i)) return refuse();
      return i;
    }
    case ValueKind::Double:
    case ValueKind::Currency: {
      double d = 0;
      if (!AsDouble(arg, d)) return refuse();
      return d;
    }
    case ValueKind::Boolean:
      // Accepts JSON booleans, or exactly the strings "true" and "false"; "1" and "TRUE" are
      // refused.
      if (arg.is_bool()) return arg;
      if (arg.is_string() && (arg.get_string() == "true" || arg.get_string() == "false"))
        return arg.get_string() == "true";
      return refuse();
    case ValueKind::Text:
    case ValueKind::Packet:
      if (arg.is_string()) return arg;
      // Scalars become their JSON text, so 42 becomes "42" and true becomes "true"; null, arrays
      // and objects are refused.
      if (arg.is_int64() || arg.is_uint64() || arg.is_double() || arg.is_bool()) return json::string(json::serialize(arg));
      return refuse();
    case ValueKind::DateTime:
      // The value stays a string; only its shape of digits and separators is checked.
      if (arg.is_string() && IsDateTime(std::string_view(arg.get_string()))) return arg;
      return refuse();
    case ValueKind::Json:
      if (arg.is_array() || arg.is_object()) return arg;
      return refuse();
  }
  // Reached only for a kind outside the enum's named members.
  return refuse();
}

void AppendResults(const Results& results, std::string& out) {
  // The raw texts' sizes are summed first so that one reserve covers them, plus 64 bytes for
  // brackets, commas and short values.
  std::size_t raw = 0;
  for (const auto& r : results)
    if (const auto* t = std::get_if<RawJson>(&r)) raw += t->text.size();
  out.reserve(out.size() + raw + 64);
  out += '[';
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i) out += ',';
    if (const auto* t = std::get_if<RawJson>(&results[i])) out += t->text;
    else out += json::serialize(std::get<json::value>(results[i]));
  }
  out += ']';
}

RawJson JsonString(std::string_view text) {
  RawJson r;
  // Room for two quotes and about one escape per eight characters; heavier escaping simply grows
  // the string.
  r.text.reserve(text.size() + text.size() / 8 + 2);
  r.text += '"';
  os::AppendJsonEscaped(text, r.text);
  r.text += '"';
  return r;
}

}  // namespace qor::rpc
