// Values that cross the database boundary: typed parameters and column values, all text in UTF-8.
// Plain data, safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace qor::db {

struct Date {
  int year = 1858;
  unsigned month = 11;
  unsigned day = 17;
  friend bool operator==(const Date&, const Date&) = default;
};

// fraction is in units of 1/10,000 s, the database's own resolution.
struct Time {
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  unsigned fraction = 0;
  friend bool operator==(const Time&, const Time&) = default;
};

struct Timestamp {
  Date date;
  Time time;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// Exact NUMERIC/DECIMAL: value = unscaled / 10^scale (scale = digits after the point).
struct Decimal {
  std::int64_t unscaled = 0;
  int scale = 0;
  friend bool operator==(const Decimal&, const Decimal&) = default;
  std::string ToString() const;  // "-12.50" for {-1250, 2}
};

// Binary data (OCTETS text, binary blobs); never converted between character sets.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// std::monostate is SQL NULL. std::string is UTF-8 text.
using Value = std::variant<std::monostate, bool, std::int64_t, double, Decimal, Date, Time, Timestamp,
                           std::string, Bytes>;

inline bool IsNull(const Value& v) { return std::holds_alternative<std::monostate>(v); }

// Text form used in messages and tests: dates "yyyy-mm-dd", times "hh:nn:ss.ffff".
std::string ToText(const Value& v);

// The text the suite's files carry, in the fixed Brazilian formats whatever the machine's locale:
// dates "dd/mm/yyyy", times "hh:nn:ss", date-times both joined by a blank, decimals with ",",
// booleans "True"/"False", texts and bytes as they are; "" for null.
std::string ToBrazilianText(const Value& v);

// The value as an SQL literal in fixed formats whatever the locale, for statements that travel as
// text (scripts): null, TRUE/FALSE, numbers with ".", quoted ISO dates and times, texts quoted
// with their quotes doubled, bytes as X'..'.
std::string ToSqlLiteral(const Value& v);

// A name as a quoted SQL identifier ("NAME", inner quotes doubled): that exact column and nothing
// else, whatever the name holds.
std::string QuoteIdentifier(std::string_view name);

}  // namespace qor::db
