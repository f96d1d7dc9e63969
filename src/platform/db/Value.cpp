/*
 * Turns a Value into text in the fixed forms below: ToText for messages and tests, ToBrazilianText
 * for the suite's files, and ToSqlLiteral for scripts. Decimal::ToString is shared by all three.
 * ToSqlLiteral builds on ToText, so dates and times in literals take its ISO form. QuoteIdentifier
 * does for names what the literal quoting does for text.
 */
#include "platform/db/Value.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace qor::db {

std::string Decimal::ToString() const {
  if (scale <= 0) return fmt::format("{}", unscaled);
  const bool negative = unscaled < 0;
  // Work on the magnitude as unsigned so that INT64_MIN has one too.
  std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(unscaled)
                                     : static_cast<std::uint64_t>(unscaled);
  // Padding to scale + 1 digits leaves at least one digit before the point. For example, {-1250,
  // 2} gives "1250", then "12.50", then "-12.50"; {5, 2} gives "005", then "0.05".
  std::string digits = fmt::format("{:0{}}", magnitude, scale + 1);
  digits.insert(digits.size() - static_cast<std::size_t>(scale), 1, '.');
  return negative ? "-" + digits : digits;
}

std::string ToText(const Value& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "NULL"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return fmt::format("{}", i); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(const Decimal& d) const { return d.ToString(); }
    std::string operator()(const Date& d) const {
      return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
    }
    std::string operator()(const Time& t) const {
      // The fraction is in 1/10,000 s units, so it is padded to four digits: a fraction of 5
      // prints as ".0005".
      return fmt::format("{:02}:{:02}:{:02}.{:04}", t.hour, t.minute, t.second, t.fraction);
    }
    std::string operator()(const Timestamp& ts) const {
      return (*this)(ts.date) + " " + (*this)(ts.time);
    }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Bytes& b) const { return b.data; }
  };
  return std::visit(Visitor{}, v);
}

std::string ToBrazilianText(const Value& v) {
  auto comVirgula = [](std::string s) {
    std::replace(s.begin(), s.end(), '.', ',');
    return s;
  };
  auto data = [](const Date& d) { return fmt::format("{:02}/{:02}/{:04}", d.day, d.month, d.year); };
  auto hora = [](const Time& t) { return fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second); };
  struct Visitor {
    decltype(comVirgula)& virgula;
    decltype(data)& dia;
    decltype(hora)& horario;
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      char buffer[64];
      // std::to_chars gives the shortest form that reads back the same and ignores the locale. A
      // failed conversion yields "0". The point then becomes a comma, so 1.5 gives "1,5".
      const auto [fim, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
      return virgula(ec == std::errc() ? std::string(buffer, fim) : std::string("0"));
    }
    std::string operator()(const Decimal& d) const { return virgula(d.ToString()); }
    std::string operator()(const Date& d) const { return dia(d); }
    std::string operator()(const Time& t) const { return horario(t); }
    std::string operator()(const Timestamp& t) const { return dia(t.date) + " " + horario(t.time); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Bytes& b) const { return b.data; }
  };
  return std::visit(Visitor{comVirgula, data, hora}, v);
}

std::string ToSqlLiteral(const Value& v) {
  auto aspas = [](std::string_view texto) {
    std::string out = "'";
    for (char c : texto) {
      // Each quote is doubled, so O'Brien becomes 'O''Brien'.
      if (c == '\'') out += '\'';
      out += c;
    }
    return out + "'";
  };
  if (IsNull(v)) return "null";
  if (const bool* b = std::get_if<bool>(&v)) return *b ? "TRUE" : "FALSE";
  if (const Bytes* b = std::get_if<Bytes>(&v)) {
    std::string out = "X'";
    // Each byte becomes two uppercase hex digits, so bytes 0x0A and 0xFF give X'0AFF'.
    for (unsigned char c : b->data) out += fmt::format("{:02X}", c);
    return out + "'";
  }
  // Numbers go unquoted; fmt's "{}" and Decimal::ToString both use "." whatever the locale.
  if (std::holds_alternative<std::int64_t>(v) || std::holds_alternative<double>(v) || std::holds_alternative<Decimal>(v))
    return ToText(v);
  return aspas(ToText(v));  // texts, and dates and times in ISO form
}

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // An inner double quote is doubled, so a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace qor::db
