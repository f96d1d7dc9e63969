/*
 * Turns raw peer input into checked structures: login and call frames parsed from JSON, REST paths
 * split and percent-decoded, and error answers built as JSON text. Every JSON parse goes through
 * ParseJsonBounded, which gives the parser's scratch memory and the resulting value one shared
 * BudgetResource. A parse that outgrows its budget therefore ends in bad_alloc, which becomes an
 * error text. DecodeCall moves the params array out of that value, so the array keeps counting
 * against the same resource after the parse. Each decoder returns a struct whose error field is
 * empty on success.
 */
#include "platform/rpc/Frames.h"

#include <algorithm>
#include <new>

#include <boost/json/memory_resource.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include "platform/os/Utf8.h"

namespace qor::rpc {
namespace json = boost::json;
namespace {

constexpr std::string_view kRestPrefix = "/datasnap/rest/";

// Counts what is alive and refuses to go past its budget. Used by one thread at a time: the one
// parsing, then the one running the call.
class BudgetResource final : public json::memory_resource {
 public:
  explicit BudgetResource(std::size_t budget) : budget_(budget) {}

 private:
  // Alignments up to the default one use the plain operators: the JSON library does not always
  // hand back the alignment it asked for (a replaced object key does not), and the plain pair
  // does not care.
  void* do_allocate(std::size_t n, std::size_t align) override {
    // Compared as budget minus used rather than used plus n, so a huge n cannot wrap around and
    // slip under the budget; used_ never exceeds budget_, so the subtraction cannot underflow.
    if (n > budget_ - used_) throw std::bad_alloc();
    void* p = align > __STDCPP_DEFAULT_NEW_ALIGNMENT__ ? ::operator new(n, std::align_val_t(align)) : ::operator new(n);
    // Only the requested size is counted, not the allocator's own overhead or alignment padding.
    used_ += n;
    return p;
  }
  void do_deallocate(void* p, std::size_t n, std::size_t align) override {
    if (align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) ::operator delete(p, std::align_val_t(align));
    else ::operator delete(p);
    // Clamped at zero so a release that reports more than was counted cannot wrap used_ around to
    // a huge value.
    used_ -= std::min(used_, n);
  }
  // Only the same instance compares equal, so memory from one budget is never treated as
  // interchangeable with another's.
  bool do_is_equal(const json::memory_resource& other) const noexcept override { return this == &other; }

  std::size_t budget_;
  std::size_t used_ = 0;
};

// A string property keeps its plain text, while any other value is stored as its JSON form: 5
// becomes "5", true becomes "true", and an object becomes its serialized text.
std::string Text(const json::value& v) { return v.is_string() ? std::string(v.get_string()) : json::serialize(v); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Example: a 1000-byte frame may hold 4000 + 1048576 = 1052576 bytes while it is parsed.
std::size_t JsonBudget(std::size_t bytes) { return 4 * bytes + (std::size_t{1} << 20); }

ParsedJson ParseJsonBounded(std::string_view text, std::size_t budget) {
  ParsedJson out;
  try {
    // One resource serves both the parser's temporary storage and the value it builds, so both
    // draw from the same budget.
    json::storage_ptr storage = json::make_shared_resource<BudgetResource>(budget);
    json::parser parser(storage);
    // The parser's constructor sets the storage for its own scratch; reset gives the released
    // value that storage too.
    parser.reset(storage);
    boost::system::error_code ec;
    parser.write(text.data(), text.size(), ec);
    if (ec) {
      out.error = "Malformed frame: " + ec.message();
      return out;
    }
    // The value keeps the shared resource alive after the parser is gone.
    out.value = parser.release();
  } catch (const std::bad_alloc&) {
    out.error = fmt::format("Frame too complex: parsing its {} bytes needs more than {} bytes of memory",
                            text.size(), budget);
  }
  return out;
}

LoginFrame DecodeLogin(std::string_view frame) {
  LoginFrame out;
  if (frame.empty()) {
    out.error = "Empty frame";
    return out;
  }
  ParsedJson parsed = ParseJsonBounded(frame, JsonBudget(frame.size()));
  const json::value& v = parsed.value;
  // A parse error, a non-object, or a "login" member that is not an object all fall through to the
  // same refusal.
  const json::object* login = parsed.error.empty() && v.is_object() && v.as_object().contains("login") &&
                                      v.at("login").is_object()
                                  ? &v.at("login").as_object()
                                  : nullptr;
  if (!login) {
    out.error = "The first frame must be a login";
    return out;
  }
  const json::value* user = login->if_contains("user");
  const json::value* password = login->if_contains("password");
  // Absent user or password are allowed and stay empty; present ones of another type are refused.
  if ((user && !user->is_string()) || (password && !password->is_string())) {
    out.error = "The login's user and password must be texts";
    return out;
  }
  if (user) out.user = std::string(user->get_string());
  if (password) out.password = std::string(password->get_string());
  // A "properties" member that is not an object is ignored rather than refused.
  if (const json::value* props = login->if_contains("properties"); props && props->is_object())
    for (const auto& [k, val] : props->as_object()) out.properties[std::string(k)] = Text(val);
  return out;
}

CallFrame DecodeCall(std::string_view frame) {
  CallFrame out;
  if (frame.empty()) {
    out.error = "Empty frame";
    return out;
  }
  ParsedJson parsed = ParseJsonBounded(frame, JsonBudget(frame.size()));
  if (!parsed.error.empty()) {
    out.error = std::move(parsed.error);
    return out;
  }
  json::object* call = parsed.value.if_object();
  json::value* id = call ? call->if_contains("id") : nullptr;
  json::value* cls = call ? call->if_contains("class") : nullptr;
  json::value* method = call ? call->if_contains("method") : nullptr;
  json::value* params = call ? call->if_contains("params") : nullptr;
  // Only an integer id is kept, as its JSON text (for example "42"); a string or fractional id
  // leaves idText empty, and the frame is then refused below.
  if (id && (id->is_int64() || id->is_uint64())) out.idText = json::serialize(*id);
  // A missing "params" is allowed and becomes an empty array; a present one must be an array.
  if (out.idText.empty() || !cls || !cls->is_string() || !method || !method->is_string() ||
      (params && !params->is_array())) {
    out.error = "Not a call: a call has an integer \"id\", \"class\", \"method\" and a \"params\" array";
    return out;
  }
  out.className = std::string(cls->get_string());
  out.method = std::string(method->get_string());
  // Moved, not assigned, so the parameters stay in the budgeted memory they were parsed into.
  if (params) out.params.emplace(std::move(params->get_array()));
  else out.params.emplace();
  return out;
}

std::string ErrorObject(std::string_view text) {
  // The text is made valid UTF-8 before escaping, so invalid bytes from a peer cannot produce an
  // unserializable answer.
  return "{\"error\":" + json::serialize(json::string(os::ValidUtf8(text, false))) + "}";
}

std::string CallErrorAnswer(std::string_view idText, std::string_view text) {
  if (idText.empty()) return ErrorObject(text);
  // Drops the leading brace of the error object and splices the id in front: id "7" with text "x"
  // gives {"id":7,"error":"x"}.
  return "{\"id\":" + std::string(idText) + "," + ErrorObject(text).substr(1);
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // An escape needs two characters after the percent sign, so a trailing "%" or "%4" is refused.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Each escape yields one byte: "%41" gives 'A', and "%C3%A9" gives two bytes that the UTF-8
    // check later judges as a pair.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

RestTarget ParseRestTarget(std::string_view target) {
  RestTarget out;
  // The query string is dropped before anything else, so it never reaches class, method or
  // argument parsing.
  target = target.substr(0, target.find('?'));
  if (target.substr(0, kRestPrefix.size()) != kRestPrefix) {
    out.notFound = true;
    out.error = fmt::format("Not found: {}", target);
    return out;
  }
  std::vector<std::string> parts;
  std::string_view rest = target.substr(kRestPrefix.size());
  // Example: "/datasnap/rest/Cls/Meth/a%20b" gives parts "Cls", "Meth" and "a b". A single
  // trailing slash ends the loop without adding an empty part, but "//" inside the path yields an
  // empty argument.
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    auto part = PercentDecode(rest.substr(0, slash));
    if (!part) {
      out.error = "Malformed URL escape";
      return out;
    }
    // A part is refused when its ValidUtf8 form differs from the decoded bytes.
    if (os::ValidUtf8(*part, false) != *part) {
      out.error = "The URL is not valid UTF-8";
      return out;
    }
    parts.push_back(std::move(*part));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  // Too few parts or an empty class or method name is a 404: the path names no callable method.
  if (parts.size() < 2 || parts[0].empty() || parts[1].empty()) {
    out.notFound = true;
    out.error = "A call is /datasnap/rest/<Class>/<Method>[/<arg>...]";
    return out;
  }
  out.className = std::move(parts[0]);
  out.method = std::move(parts[1]);
  // Everything after the method becomes a text argument, in path order.
  out.args.assign(std::make_move_iterator(parts.begin() + 2), std::make_move_iterator(parts.end()));
  return out;
}

}  // namespace qor::rpc
