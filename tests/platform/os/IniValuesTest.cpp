// Typed INI value parsers: what they accept, and that anything doubtful gives nullopt.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <optional>

#include "platform/os/IniFile.h"

namespace qor::os {
namespace {

using namespace std::chrono;

// One input text and its parse result; nullopt means the text must be rejected.
template <typename T>
struct ParseCase {
  const char* text;
  std::optional<T> expected;
};

template <typename T>
std::string Describe(const ParseCase<T>& c) {
  return std::string("text \"") + c.text + "\"";
}

// Surrounding blanks are trimmed, a sign may precede decimal or hex, and hex takes a '$' or 0x/0X
// prefix. Values must fit in int: "$80000000" is read as the positive 2147483648 and so rejected,
// although INT_MIN has that bit pattern. Hex digits without a prefix, a sign followed by a blank,
// two signs and any leftover text are rejected.
TEST(ParseIniInteger, Table) {
  const ParseCase<int> cases[] = {
      {"0", 0},
      {"42", 42},
      {"007", 7},
      {" 42 ", 42},
      {"\t-17\t", -17},
      {"+5", 5},
      {"-0", 0},
      {"$1F", 31},
      {"$1f", 31},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-$10", -16},
      {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN},
      {"$7FFFFFFF", INT_MAX},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"$80000000", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"abc", std::nullopt},
      {"12abc", std::nullopt},
      {"1 2", std::nullopt},
      {"1.5", std::nullopt},
      {"1,5", std::nullopt},
      {"$", std::nullopt},
      {"0x", std::nullopt},
      {"$G1", std::nullopt},
      {"1F", std::nullopt},
      {"- 5", std::nullopt},
      {"--5", std::nullopt},
      {"+", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIniInteger(c.text), c.expected) << Describe(c);
}

// Any text ParseIniInteger accepts counts, nonzero being true, as with "-1" and "0x10"; otherwise
// only true or false in any case. "99999999999" fails because it overflows int, and "yes" is not
// accepted.
TEST(ParseIniBool, Table) {
  const ParseCase<bool> cases[] = {
      {"1", true},         {"0", false},        {"-1", true},         {"2", true},
      {"$0", false},       {"0x10", true},      {" 1 ", true},        {"true", true},
      {"TRUE", true},      {"False", false},    {"  false\t", false}, {"yes", std::nullopt},
      {"", std::nullopt},  {"tru", std::nullopt}, {"true1", std::nullopt}, {"99999999999", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIniBool(c.text), c.expected) << Describe(c);
}

// Either '.' or ',' may be the single decimal separator, and an exponent may follow either:
// "1,5E-2" gives 0.015. Two separators, grouping blanks, hex, inf, nan, a bare sign or separator,
// an incomplete exponent and an out-of-range result like 1e999 are rejected.
TEST(ParseIniFloat, Table) {
  const ParseCase<double> cases[] = {
      {"1.5", 1.5},
      {"1,5", 1.5},
      {"-2,25", -2.25},
      {"+3", 3.0},
      {" 10 ", 10.0},
      {".5", 0.5},
      {",5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"1,5E-2", 0.015},
      {"0", 0.0},
      {"1.234,5", std::nullopt},
      {"1,2,3", std::nullopt},
      {"1 000", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"-", std::nullopt},
      {"--1", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1e999", std::nullopt},
      {"0x10", std::nullopt},
      {"1.5x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIniFloat(c.text), c.expected) << Describe(c);
}

// Builds a calendar date from year, month and day.
constexpr year_month_day Ymd(int y, unsigned m, unsigned d) { return year{y} / month{m} / day{d}; }

// Two forms: day/month/year with a four-digit year and one- or two-digit day and month, and
// year-month-day. The date must exist, so 29/02 passes in 2024 but not 2023, "12/31/2024" fails
// because 31 is taken as the month, and year 0 is refused while year 1 is accepted.
TEST(ParseIniDate, Table) {
  const ParseCase<year_month_day> cases[] = {
      {"31/12/2024", Ymd(2024, 12, 31)},
      {"1/2/2024", Ymd(2024, 2, 1)},
      {"  05/03/1999 ", Ymd(1999, 3, 5)},
      {"29/02/2024", Ymd(2024, 2, 29)},
      {"2024-12-31", Ymd(2024, 12, 31)},
      {"2024-1-5", Ymd(2024, 1, 5)},
      {"0001-01-01", Ymd(1, 1, 1)},
      {"31/02/2024", std::nullopt},
      {"29/02/2023", std::nullopt},
      {"31/04/2024", std::nullopt},
      {"00/01/2024", std::nullopt},
      {"01/00/2024", std::nullopt},
      {"01/13/2024", std::nullopt},
      {"12/31/2024", std::nullopt},
      {"2024-02-30", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"0000-01-01", std::nullopt},
      {"31/12/24", std::nullopt},
      {"31/12/20245", std::nullopt},
      {"031/12/2024", std::nullopt},
      {"31-12-2024", std::nullopt},
      {"2024/12/31", std::nullopt},
      {"31/12/2024x", std::nullopt},
      {"31/12/2024 10:00", std::nullopt},
      {"", std::nullopt},
      {"hoje", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIniDate(c.text), c.expected) << Describe(c);
}

// Hours take one or two digits and must be below 24; minutes and the optional seconds take exactly
// two digits and must be below 60. The result is milliseconds after midnight, e.g. "12:00:01"
// gives 43201000.
TEST(ParseIniTime, Table) {
  const ParseCase<milliseconds> cases[] = {
      {"00:00", milliseconds{0}},
      {"08:30", hours{8} + minutes{30}},
      {"8:30", hours{8} + minutes{30}},
      {" 07:05 ", hours{7} + minutes{5}},
      {"23:59:59", hours{23} + minutes{59} + seconds{59}},
      {"12:00:01", hours{12} + seconds{1}},
      {"24:00", std::nullopt},
      {"12:60", std::nullopt},
      {"12:30:60", std::nullopt},
      {"12", std::nullopt},
      {"12:3", std::nullopt},
      {"12:30:", std::nullopt},
      {"12:30:5", std::nullopt},
      {"123:00", std::nullopt},
      {"12:345", std::nullopt},
      {"-1:00", std::nullopt},
      {"12h30", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIniTime(c.text), c.expected) << Describe(c);
}

TEST(ParseIniDateTime, Table) {
  // Joins a date and a time of day into a local time, the type ParseIniDateTime returns.
  const auto at = [](year_month_day date, milliseconds time) { return local_days{date} + time; };
  // Date and time are split by 'T' or by one or more blanks or tabs, and with no time the value is
  // midnight. A separator with nothing after it, any other separator, no separator, trailing text,
  // an invalid date or time, and a time alone are rejected.
  const ParseCase<local_time<milliseconds>> cases[] = {
      {"31/12/2024 23:59:58", at(Ymd(2024, 12, 31), hours{23} + minutes{59} + seconds{58})},
      {"2024-12-31T08:00", at(Ymd(2024, 12, 31), hours{8})},
      {"2024-12-31  08:00", at(Ymd(2024, 12, 31), hours{8})},
      {"01/01/2025\t00:01", at(Ymd(2025, 1, 1), minutes{1})},
      {"31/12/2024", at(Ymd(2024, 12, 31), milliseconds{0})},
      {" 31/12/2024 ", at(Ymd(2024, 12, 31), milliseconds{0})},
      {"31/02/2024 10:00", std::nullopt},
      {"31/12/2024 25:00", std::nullopt},
      {"31/12/2024T", std::nullopt},
      {"31/12/2024x10:00", std::nullopt},
      {"2024-12-3108:00", std::nullopt},
      {"31/12/2024 10:00 x", std::nullopt},
      {"10:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIniDateTime(c.text), c.expected) << Describe(c);
}

}  // namespace
}  // namespace qor::os
