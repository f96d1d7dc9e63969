/*
 * Turns a fetched packet::Table into text in one of four formats chosen by Render. The JSON, CSV
 * and aligned-table writers walk every row and field and get each value's text from Text, which
 * maps each Value alternative to a string, or to nothing for null. The table writer goes through
 * Cell, which keeps a cell on one line, and XML comes from packet::WriteXml.
 */
#include "qorcli/Output.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include "platform/os/Base64.h"
#include "platform/packet/DataPacket.h"

namespace qor::cli {
namespace {

using packet::FieldType;

// Decides which columns Aligned pads on the left, so their digits line up.
bool IsNumeric(FieldType t) {
  switch (t) {
    case FieldType::SmallInt:
    case FieldType::Integer:
    case FieldType::LargeInt:
    case FieldType::AutoInc:
    case FieldType::Float:
    case FieldType::Currency:
    case FieldType::Bcd:
    case FieldType::FmtBcd: return true;
    default: return false;
  }
}

std::string DecimalText(const packet::Decimal& d) {
  // With scale 0 or below the unscaled integer is printed as it stands.
  if (d.scale <= 0) return fmt::format("{}", d.unscaled);
  const bool negative = d.unscaled < 0;
  // The magnitude is taken in unsigned arithmetic, where 0 minus the value is defined even for the
  // most negative signed value.
  const std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(d.unscaled) : static_cast<std::uint64_t>(d.unscaled);
  // Zero-padded to scale + 1 digits so a digit precedes the point: unscaled -5 with scale 2 gives
  // "005", then "0.05", then "-0.05".
  std::string digits = fmt::format("{:0{}}", magnitude, d.scale + 1);
  digits.insert(digits.size() - static_cast<std::size_t>(d.scale), 1, '.');
  return negative ? "-" + digits : digits;
}

// ISO 8601: the date, the time, or both joined by "T"; milliseconds only when there are some.
std::string MomentText(FieldType t, const packet::DateTime& d) {
  const std::string date = fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
  std::string time = fmt::format("{:02}:{:02}:{:02}", d.hour, d.minute, d.second);
  if (d.millisecond != 0) time += fmt::format(".{:03}", d.millisecond);
  if (t == FieldType::Date) return date;
  if (t == FieldType::Time) return time;
  return date + "T" + time;
}

// A value as text, or nullopt for null. Binary blobs are Base64; text blobs stay text.
std::optional<std::string> Text(const packet::FieldDef& f, const packet::Value& v) {
  // Each Value alternative picks its branch at compile time; the final branch takes the byte
  // string, Base64-encoded only for Blob fields.
  return std::visit(
      [&](const auto& x) -> std::optional<std::string> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return std::nullopt;
        else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, std::int64_t>) return fmt::format("{}", x);
        else if constexpr (std::is_same_v<T, double>) return fmt::format("{}", x);
        else if constexpr (std::is_same_v<T, packet::Decimal>) return DecimalText(x);
        else if constexpr (std::is_same_v<T, packet::DateTime>) return MomentText(f.type, x);
        else return f.type == FieldType::Blob ? os::Base64Encode(x) : x;
      },
      v);
}

std::string Json(const packet::Table& t) {
  std::string out = "[";
  for (std::size_t r = 0; r < t.RowCount(); ++r) {
    out += r == 0 ? "\n{" : ",\n{";
    for (std::size_t c = 0; c < t.Fields().size(); ++c) {
      const packet::FieldDef& f = t.Fields()[c];
      const packet::Value& v = t.Get(r, c);
      if (c) out += ',';
      // Names go through the JSON serializer so quotes and control characters in them are escaped.
      out += boost::json::serialize(boost::json::string(f.name));
      out += ':';
      const std::optional<std::string> text = Text(f, v);
      if (!text)
        out += "null";
      else if (std::holds_alternative<double>(v))
        out += std::isfinite(std::get<double>(v)) ? *text : "null";  // JSON has no NaN or infinity
      else if (std::holds_alternative<std::int64_t>(v) || std::holds_alternative<packet::Decimal>(v) ||
               std::holds_alternative<bool>(v))
        out += *text;  // exact: a decimal keeps all its digits
      else
        out += boost::json::serialize(boost::json::string(*text));
    }
    out += '}';
  }
  // An empty table gives "[]" and a line break; otherwise the closing bracket gets its own line.
  out += t.RowCount() ? "\n]\n" : "]\n";
  return out;
}

// RFC 4180: CRLF line ends, a header line, fields quoted when they hold a comma, a quote or a line
// break (quotes doubled). A null is an empty field; an empty text is "" so the two stay apart.
std::string Csv(const packet::Table& t) {
  auto field = [](std::string_view s, bool quoteEmpty) {
    // Every call passes quoteEmpty true, so an empty field is written as "" and one holding a
    // comma, quote or line break is quoted: a"b becomes "a""b".
    if (!(s.empty() && quoteEmpty) && s.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(s);
    std::string q = "\"";
    for (char c : s) {
      if (c == '"') q += '"';
      q += c;
    }
    return q + "\"";
  };
  std::string out;
  for (std::size_t c = 0; c < t.Fields().size(); ++c) out += (c ? "," : "") + field(t.Fields()[c].name, true);
  out += "\r\n";
  for (std::size_t r = 0; r < t.RowCount(); ++r) {
    for (std::size_t c = 0; c < t.Fields().size(); ++c) {
      if (c) out += ',';
      // A null leaves the field empty between its commas, which is how it differs from an empty
      // text.
      if (const auto text = Text(t.Fields()[c], t.Get(r, c))) out += field(*text, true);
    }
    out += "\r\n";
  }
  return out;
}

// Characters on the screen: code points (no wide-character tables).
std::size_t Width(std::string_view utf8) {
  // Counts bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" is two bytes and counts as
  // one.
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A cell for a terminal: on one line, null as NULL, a binary blob by its size.
std::string Cell(const packet::FieldDef& f, const packet::Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return "NULL";
  if (f.type == FieldType::Blob && std::holds_alternative<std::string>(v))
    return fmt::format("({} bytes)", std::get<std::string>(v).size());
  const std::string text = *Text(f, v);
  std::string cell;
  for (char c : text) {
    switch (c) {
      case '\n': cell += "\\n"; break;
      case '\r': cell += "\\r"; break;
      case '\t': cell += "\\t"; break;
      // Other control characters below 0x20 show as "?", so no control byte reaches the terminal.
      default: cell += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    }
  }
  return cell;
}

// Aligned columns two spaces apart under a header and a rule; numbers to the right.
std::string Aligned(const packet::Table& t) {
  const auto& fields = t.Fields();
  // Row 0 is the header, row 1 the rule, and the data rows start at 2.
  std::vector<std::vector<std::string>> lines(t.RowCount() + 2, std::vector<std::string>(fields.size()));
  std::vector<std::size_t> widths(fields.size());
  for (std::size_t c = 0; c < fields.size(); ++c) {
    lines[0][c] = fields[c].name;
    for (std::size_t r = 0; r < t.RowCount(); ++r) lines[r + 2][c] = Cell(fields[c], t.Get(r, c));
    // The width is that of the widest header or cell; the rule row is still empty here and counts
    // as 0.
    for (std::size_t l = 0; l < lines.size(); ++l) widths[c] = std::max(widths[c], Width(lines[l][c]));
    lines[1][c] = std::string(widths[c], '-');
  }
  std::string out;
  for (const auto& line : lines) {
    std::string text;
    for (std::size_t c = 0; c < fields.size(); ++c) {
      if (c) text += "  ";
      const std::string pad(widths[c] - Width(line[c]), ' ');
      text += IsNumeric(fields[c].type) ? pad + line[c] : line[c] + pad;
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out += text + "\n";
  }
  out += t.RowCount() == 1 ? "(1 row)\n" : fmt::format("({} rows)\n", t.RowCount());
  return out;
}

}  // namespace

// Only the four lowercase names are known; anything else throws invalid_argument with the name
// quoted.
Format FormatNamed(std::string_view name) {
  if (name == "xml") return Format::Xml;
  if (name == "table") return Format::Table;
  if (name == "csv") return Format::Csv;
  if (name == "json") return Format::Json;
  throw std::invalid_argument(fmt::format("unknown format \"{}\"", name));
}

std::string Render(const packet::Table& table, Format format) {
  switch (format) {
    case Format::Table: return Aligned(table);
    case Format::Csv: return Csv(table);
    case Format::Json: return Json(table);
    case Format::Xml: break;
  }
  // Xml leaves the switch and is written here, as is any value outside the four.
  return packet::WriteXml(table) + "\n";
}

}  // namespace qor::cli
