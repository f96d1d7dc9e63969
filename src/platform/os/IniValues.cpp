// Typed parsers for INI values; each gives nullopt on text it does not accept.
#include <charconv>
#include <cstdint>

#include "platform/os/AsciiText.h"
#include "platform/os/IniFile.h"

namespace qor::os {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes minDigits..maxDigits decimal digits from the front of `s`.
std::optional<int> TakeNumber(std::string_view& s, std::size_t minDigits, std::size_t maxDigits) {
  // At most maxDigits are read, so for the widths used here value stays below 10000. With too few
  // digits, `s` is left as it was. For example, "0930" with 1..2 digits gives 9 and leaves "30".
  std::size_t n = 0;
  int value = 0;
  while (n < s.size() && n < maxDigits && IsDigit(s[n])) {
    value = value * 10 + (s[n] - '0');
    ++n;
  }
  if (n < minDigits) return std::nullopt;
  s.remove_prefix(n);
  return value;
}

bool TakeChar(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

// Consumes "dd/mm/yyyy" or "yyyy-mm-dd" from the front of `s`. Which one is told by the
// character after the first digit group: a 4-digit group followed by '-' is the ISO form.
std::optional<std::chrono::year_month_day> TakeDate(std::string_view& s) {
  // Works on a copy, so `s` advances only once a whole valid date was read.
  std::string_view rest = s;
  auto first = TakeNumber(rest, 1, 4);
  if (!first) return std::nullopt;
  // The number of digits the first group took; this, not its value, picks the form, so "0015/..."
  // is not day-first.
  const std::size_t firstDigits = s.size() - rest.size();
  int day = 0;
  int month = 0;
  int year = 0;
  // ISO form: month and day take one or two digits each, so single-digit months and days are
  // accepted.
  if (firstDigits == 4 && TakeChar(rest, '-')) {
    auto m = TakeNumber(rest, 1, 2);
    if (!m || !TakeChar(rest, '-')) return std::nullopt;
    auto d = TakeNumber(rest, 1, 2);
    if (!d) return std::nullopt;
    year = *first;
    month = *m;
    day = *d;
  } else if (firstDigits <= 2 && TakeChar(rest, '/')) {
    // Day-first form: the year must have exactly four digits.
    auto m = TakeNumber(rest, 1, 2);
    if (!m || !TakeChar(rest, '/')) return std::nullopt;
    auto y = TakeNumber(rest, 4, 4);
    if (!y) return std::nullopt;
    day = *first;
    month = *m;
    year = *y;
  } else {
    // Three leading digits, or four followed by '/', match neither form.
    return std::nullopt;
  }
  // A digit right after the date means a longer number than the format allows.
  if (!rest.empty() && IsDigit(rest.front())) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // ok() rejects day 31 in a 30-day month and the 29th of February outside leap years. The year
  // check rejects year 0000 in the ISO form.
  if (year < 1 || !date.ok()) return std::nullopt;
  s = rest;
  return date;
}

// Consumes "hh:nn" or "hh:nn:ss" from the front of `s`.
std::optional<std::chrono::milliseconds> TakeTime(std::string_view& s) {
  // A copy again, so a failed time leaves `s` untouched.
  std::string_view rest = s;
  auto h = TakeNumber(rest, 1, 2);
  if (!h || !TakeChar(rest, ':')) return std::nullopt;
  // Minutes and seconds need exactly two digits: "9:05" is accepted, "9:5" is not.
  auto m = TakeNumber(rest, 2, 2);
  if (!m) return std::nullopt;
  int sec = 0;
  if (TakeChar(rest, ':')) {
    auto parsed = TakeNumber(rest, 2, 2);
    if (!parsed) return std::nullopt;
    sec = *parsed;
  }
  // "12:345" stops after minutes "34"; the leftover 5 fails the whole time instead of being left
  // for the caller.
  if (!rest.empty() && IsDigit(rest.front())) return std::nullopt;
  // Ranges are checked after parsing, so "24:00" and "12:60" are rejected and results stay below
  // 24 hours.
  if (*h > 23 || *m > 59 || sec > 59) return std::nullopt;
  s = rest;
  // "7:05:30" gives 7 h + 5 min + 30 s, which is 25530 s, returned in milliseconds.
  return std::chrono::hours{*h} + std::chrono::minutes{*m} + std::chrono::seconds{sec};
}

}  // namespace

// The sign comes before any hex prefix, so "-$10" gives -16. A second sign is not a digit and
// fails.
std::optional<int> ParseIniInteger(std::string_view text) {
  std::string_view s = TrimBlanks(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.starts_with('$')) {
    base = 16;
    s.remove_prefix(1);
  } else if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  // A bare sign, "$" or "0x" with no digits.
  if (s.empty()) return std::nullopt;
  // Magnitudes are accumulated in 64 bits and rejected as soon as they pass 2^31, so no overflow.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 31;
  std::uint64_t magnitude = 0;
  for (char c : s) {
    unsigned digit = 0;
    const char lower = ToLowerAscii(c);
    if (IsDigit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && lower >= 'a' && lower <= 'f') {
      digit = static_cast<unsigned>(lower - 'a' + 10);
    } else {
      return std::nullopt;
    }
    magnitude = magnitude * base + digit;
    // Checked after every digit, so the 64-bit magnitude never exceeds 2^31 * 16 + 15.
    if (magnitude > kLimit) return std::nullopt;
  }
  // The magnitude here is at most 2^31, so "-2147483648" is accepted as the smallest int.
  if (negative) return static_cast<int>(-static_cast<std::int64_t>(magnitude));
  // The positive 2^31 does not fit a signed 32-bit integer.
  if (magnitude == kLimit) return std::nullopt;
  return static_cast<int>(magnitude);
}

std::optional<bool> ParseIniBool(std::string_view text) {
  const std::string_view s = TrimBlanks(text);
  // "TRUE" gives true, "0x0" false and "2" true; "yes" fits neither case and gives nullopt.
  if (EqualsIgnoreCase(s, "true")) return true;
  if (EqualsIgnoreCase(s, "false")) return false;
  auto number = ParseIniInteger(s);
  if (!number) return std::nullopt;
  return *number != 0;
}

std::optional<double> ParseIniFloat(std::string_view text) {
  const std::string_view s = TrimBlanks(text);
  // Values are written with the machine's decimal separator, ',' on Brazilian Windows; the
  // digits are checked here so from_chars never sees "inf", "nan" or a leading '+'.
  std::string normalized;
  normalized.reserve(s.size());
  std::size_t i = 0;
  // A leading '+' is dropped, since from_chars would reject it.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    if (s[i] == '-') normalized.push_back('-');
    ++i;
  }
  bool digits = false;
  bool separator = false;
  // The separator may stand anywhere among the digits: "1,5" becomes "1.5" and ",5" becomes ".5".
  for (; i < s.size() && (IsDigit(s[i]) || s[i] == ',' || s[i] == '.'); ++i) {
    if (IsDigit(s[i])) {
      digits = true;
      normalized.push_back(s[i]);
    } else if (separator) {
      // A second separator, as in "1.000,5", is rejected.
      return std::nullopt;
    } else {
      separator = true;
      normalized.push_back('.');
    }
  }
  // A lone sign or separator with no digits.
  if (!digits) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    normalized.push_back('e');
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) normalized.push_back(s[i++]);
    const std::size_t exponentStart = i;
    for (; i < s.size() && IsDigit(s[i]); ++i) normalized.push_back(s[i]);
    // The exponent needs at least one digit, so "1e" and "1e+" fail.
    if (i == exponentStart) return std::nullopt;
  }
  // Any other character left over, such as in "1.5x" or "1 5".
  if (i != s.size()) return std::nullopt;
  double value = 0;
  const char* end = normalized.data() + normalized.size();
  const auto [ptr, ec] = std::from_chars(normalized.data(), end, value);
  // from_chars reports an out-of-range value such as "1e999" and it becomes nullopt.
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

std::optional<std::chrono::year_month_day> ParseIniDate(std::string_view text) {
  std::string_view s = TrimBlanks(text);
  auto date = TakeDate(s);
  // Unlike ParseIniDateTime, any text after the date, a time included, rejects it.
  if (!date || !s.empty()) return std::nullopt;
  return date;
}

std::optional<std::chrono::milliseconds> ParseIniTime(std::string_view text) {
  std::string_view s = TrimBlanks(text);
  auto time = TakeTime(s);
  if (!time || !s.empty()) return std::nullopt;
  return time;
}

std::optional<std::chrono::local_time<std::chrono::milliseconds>> ParseIniDateTime(std::string_view text) {
  std::string_view s = TrimBlanks(text);
  auto date = TakeDate(s);
  if (!date) return std::nullopt;
  const std::chrono::local_time<std::chrono::milliseconds> midnight{std::chrono::local_days{*date}};
  if (s.empty()) return midnight;
  // Exactly one 'T' with no blanks around it, or any number of blanks.
  if (s.front() == 'T') {
    s.remove_prefix(1);
  } else if (IsBlank(s.front())) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  } else {
    return std::nullopt;
  }
  auto time = TakeTime(s);
  if (!time || !s.empty()) return std::nullopt;
  // The date's midnight plus the time since midnight.
  return midnight + *time;
}

}  // namespace qor::os
