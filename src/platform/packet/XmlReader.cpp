/*
 * Parses data-packet XML into a Table. ReadXml requires DATAPACKET with METADATA/FIELDS and turns
 * each FIELD into a FieldDef through ReadField. It then turns each ROW under ROWDATA into a row
 * whose attributes are converted by ParseValue and stored without cutting text. Every malformed
 * element, attribute or value throws PacketError naming the one-based field or row. LoadFromFile
 * reads a whole file and hands its bytes to ReadXml.
 */
#include <charconv>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "platform/os/Base64.h"
#include "platform/packet/DataPacket.h"
#include "platform/packet/FieldTypes.h"

namespace qor::packet {
namespace {

// Parses the whole of s as one T. Empty text, leftover characters or a value out of T's range all
// fail. A leading plus is skipped because from_chars rejects it, so "+42" gives 42.
template <typename T>
bool ParseNumber(std::string_view s, T& out) {
  if (s.empty()) return false;
  const char* first = s.data();
  if (*first == '+') ++first;  // from_chars takes no plus sign
  auto [end, ec] = std::from_chars(first, s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Reads exactly n decimal digits from pos into out. A string too short or any non-digit fails, and
// out may then hold a partial value. For "0930", pos 2 and n 2 give 30.
bool ParseDigits(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

bool ValidDate(const DateTime& d) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (d.year < 1 || d.month < 1 || d.month > 12 || d.day < 1) return false;
  // Gregorian rule: 2000 is a leap year and 1900 is not, so a February 29 passes only for the
  // first. Year 0 was already refused above.
  const bool leap = (d.year % 4 == 0 && d.year % 100 != 0) || d.year % 400 == 0;
  return d.day <= kDays[d.month - 1] + (d.month == 2 && leap ? 1 : 0);
}

// "yyyymmdd"
bool ParseDate(std::string_view s, DateTime& d) {
  unsigned y = 0;
  if (s.size() != 8 || !ParseDigits(s, 0, 4, y) || !ParseDigits(s, 4, 2, d.month) || !ParseDigits(s, 6, 2, d.day))
    return false;
  d.year = static_cast<int>(y);
  return ValidDate(d);
}

// "hh:nn:ssZZZ", milliseconds optional
bool ParseTime(std::string_view s, DateTime& d) {
  // Milliseconds follow the seconds with no separator: "13:05:09" gives 0 ms and "13:05:09250"
  // gives 250 ms. Any other length fails.
  if ((s.size() != 8 && s.size() != 11) || s[2] != ':' || s[5] != ':') return false;
  if (!ParseDigits(s, 0, 2, d.hour) || !ParseDigits(s, 3, 2, d.minute) || !ParseDigits(s, 6, 2, d.second))
    return false;
  d.millisecond = 0;
  if (s.size() == 11 && !ParseDigits(s, 8, 3, d.millisecond)) return false;
  return d.hour < 24 && d.minute < 60 && d.second < 60;
}

// Reads an optional sign, digits and at most one point: "-12.50" gives unscaled -1250 with scale
// 2, ".5" gives 5 with scale 1, "5." gives 5 with scale 0. Text with no digit fails.
bool ParseDecimal(std::string_view s, Decimal& out) {
  bool negative = false;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  std::uint64_t magnitude = 0;
  int scale = 0, digits = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    if (s[i] == '.' && !point) {
      point = true;
      continue;
    }
    if (s[i] < '0' || s[i] > '9') return false;
    if (magnitude > (UINT64_MAX - 9) / 10) return false;
    magnitude = magnitude * 10 + static_cast<unsigned>(s[i] - '0');
    ++digits;
    if (point) ++scale;
  }
  // A negative value may reach INT64_MAX + 1 so that INT64_MIN fits. The negation below is done in
  // unsigned arithmetic before the cast.
  if (digits == 0 || magnitude > static_cast<std::uint64_t>(INT64_MAX) + (negative ? 1 : 0)) return false;
  out.unscaled = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  out.scale = scale;
  return true;
}

// Converts attribute text to the Value alternative of the field's type, or nullopt when it does
// not fit. All integer types become int64 with no check against the narrower widths, and all date
// and time types become DateTime.
std::optional<Value> ParseValue(const FieldDef& f, std::string_view s) {
  switch (f.type) {
    case FieldType::String:
    case FieldType::WideString: return Value{std::string(s)};
    case FieldType::Memo:
    case FieldType::WideMemo:
    case FieldType::Blob: {
      // Memo and blob text is base64 in the packet; the decoded bytes are stored unchanged.
      auto bytes = os::Base64Decode(s);
      if (!bytes) return std::nullopt;
      return Value{std::move(*bytes)};
    }
    case FieldType::SmallInt:
    case FieldType::Integer:
    case FieldType::LargeInt:
    case FieldType::AutoInc: {
      std::int64_t v = 0;
      if (!ParseNumber(s, v)) return std::nullopt;
      return Value{v};
    }
    case FieldType::Boolean:
      // Only these three spellings are accepted; "1", "0" or "yes" fail.
      if (s == "TRUE" || s == "true" || s == "True") return Value{true};
      if (s == "FALSE" || s == "false" || s == "False") return Value{false};
      return std::nullopt;
    case FieldType::Float:
    case FieldType::Currency: {
      double v = 0;
      if (!ParseNumber(s, v)) return std::nullopt;
      return Value{v};
    }
    case FieldType::Bcd:
    case FieldType::FmtBcd: {
      Decimal d;
      if (!ParseDecimal(s, d)) return std::nullopt;
      return Value{d};
    }
    case FieldType::Date: {
      DateTime d;
      if (!ParseDate(s, d)) return std::nullopt;
      return Value{d};
    }
    case FieldType::Time: {
      DateTime d;  // the date part stays at its zero day
      if (!ParseTime(s, d)) return std::nullopt;
      return Value{d};
    }
    case FieldType::DateTime:
    case FieldType::SqlTimestamp: {
      DateTime d;
      // Expects yyyymmddThh:nn:ss with optional milliseconds. The date part is parsed first, then
      // the time fills the rest of the same DateTime.
      if (s.size() < 9 || s[8] != 'T' || !ParseDate(s.substr(0, 8), d) || !ParseTime(s.substr(9), d))
        return std::nullopt;
      return Value{d};
    }
  }
  return std::nullopt;
}

FieldDef ReadField(const pugi::xml_node& node, std::size_t index) {
  FieldDef f;
  f.name = node.attribute("attrname").value();
  if (f.name.empty()) throw PacketError(fmt::format("FIELD {} has no attrname", index + 1));
  const std::string_view fieldtype = node.attribute("fieldtype").value();
  const auto type = detail::TypeOf(fieldtype, node.attribute("SUBTYPE").value());
  if (!type)
    throw PacketError(fmt::format("field \"{}\" has an unknown fieldtype \"{}\"", f.name, fieldtype));
  f.type = *type;
  // Only the exact text "true" marks a field required; absence or any other text leaves it
  // optional.
  f.required = std::string_view(node.attribute("required").value()) == "true";
  auto intAttr = [&](const char* name) {
    int v = 0;
    const std::string_view text = node.attribute(name).value();
    // An absent attribute gives 0. Text that is present but not a non-negative integer throws.
    if (!text.empty() && (!ParseNumber(text, v) || v < 0))
      throw PacketError(fmt::format("field \"{}\" has a bad {} \"{}\"", f.name, name, text));
    return v;
  };
  // WIDTH and DECIMALS mean something only for the types that write them.
  const bool bcd = f.type == FieldType::Bcd || f.type == FieldType::FmtBcd;
  if (bcd || f.type == FieldType::String || f.type == FieldType::WideString) f.size = intAttr("WIDTH");
  if (bcd) f.decimals = intAttr("DECIMALS");
  // A wide string's WIDTH counts bytes, two per character, so WIDTH 40 becomes size 20 and WIDTH
  // 41 also gives 20. The writer doubles it back.
  if (f.type == FieldType::WideString) f.size /= 2;
  return f;
}

}  // namespace

Table ReadXml(std::string_view xml) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_escapes | pugi::parse_declaration, pugi::encoding_utf8);
  if (!parsed)
    throw PacketError(fmt::format("not a data packet: {} at byte {}", parsed.description(), parsed.offset));
  const pugi::xml_node root = doc.child("DATAPACKET");
  if (!root) throw PacketError("not a data packet: no DATAPACKET element");
  const pugi::xml_node fieldsNode = root.child("METADATA").child("FIELDS");
  if (!fieldsNode) throw PacketError("not a data packet: no METADATA/FIELDS element");

  std::vector<FieldDef> fields;
  for (const pugi::xml_node& node : fieldsNode.children()) {
    if (std::string_view(node.name()) != "FIELD")
      throw PacketError(fmt::format("unexpected element <{}> in FIELDS", node.name()));
    fields.push_back(ReadField(node, fields.size()));
  }
  Table table(std::move(fields));

  std::size_t rowNumber = 0;
  // A packet without ROWDATA yields a table with its fields and no rows. rowNumber counts every
  // child from one, matching the element's position.
  for (const pugi::xml_node& row : root.child("ROWDATA").children()) {
    ++rowNumber;
    if (std::string_view(row.name()) != "ROW")
      throw PacketError(fmt::format("unexpected element <{}> in ROWDATA", row.name()));
    const std::size_t r = table.Append();
    RowState state = RowState::None;
    for (const pugi::xml_attribute& a : row.attributes()) {
      const std::string_view name = a.name();
      const std::string_view text = a.value();
      if (name == "RowState") {
        int v = 0;
        // Only the single flags 1, 2, 4 and 8 are accepted, never 0 or a combination. A row
        // without the attribute keeps None.
        if (!ParseNumber(text, v) || (v != 1 && v != 2 && v != 4 && v != 8))
          throw PacketError(fmt::format("row {} has a bad RowState \"{}\"", rowNumber, text));
        state = static_cast<RowState>(v);
        continue;
      }
      // Attribute names match fields regardless of letter case. A field without an attribute stays
      // null.
      const auto index = table.FieldIndex(name);
      if (!index) throw PacketError(fmt::format("row {} names an unknown field \"{}\"", rowNumber, name));
      const FieldDef& f = table.Fields()[*index];
      auto value = ParseValue(f, text);
      if (!value)
        throw PacketError(fmt::format("row {}: \"{}\" is not a valid value for field \"{}\"", rowNumber,
                                      text, f.name));
      // Kept whole: a delta's text goes to the database, which refuses what its column cannot
      // hold; cutting it here would store less than the client sent, silently.
      table.Set(r, *index, std::move(*value), /*cutText=*/false);
    }
    table.SetState(r, state);
  }
  return table;
}

Table LoadFromFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream buffer;
  if (in) buffer << in.rdbuf();
  // Fails when the file did not open, the read went bad, or the path is a directory.
  if (!in || in.bad() || std::filesystem::is_directory(file))
    throw std::runtime_error(fmt::format("cannot read \"{}\"", file.string()));
  return ReadXml(buffer.str());
}

}  // namespace qor::packet
