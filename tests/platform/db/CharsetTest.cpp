#include <gtest/gtest.h>

#include "platform/db/Charset.h"
#include "platform/db/Value.h"

namespace qor::db {
namespace {

TEST(Charset, ConvertsWin1252BothWays) {
  struct Case {
    std::string win1252;
    std::string utf8;
  } cases[] = {
      {"", ""},
      {"plain ASCII 123", "plain ASCII 123"},
      {"A\xE7\xE3o S\xE3o Jo\xE3o", "Ação São João"},
      {"\xC7\xC3\xD5\xC9\xCD\xD3\xDA\xFC", "ÇÃÕÉÍÓÚü"},
      {"\x80 \x8A \x9F \x93x\x94 \x96", "€ Š Ÿ “x” –"},
      {"\xA0\xFF", "\xC2\xA0ÿ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Win1252ToUtf8(c.win1252), c.utf8) << c.utf8;
    EXPECT_EQ(Utf8ToWin1252(c.utf8), c.win1252) << c.utf8;
  }
}

TEST(Charset, EveryByteSurvivesARoundTrip) {
  std::string all;
  // Builds every byte value from 1 to 255 in a single string; byte 0 is not part of it.
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(Utf8ToWin1252(Win1252ToUtf8(all)), all);
}

TEST(Charset, UnrepresentableAndMalformedTextBecomesQuestionMarks) {
  struct Case {
    std::string utf8;
    std::string win1252;
  } cases[] = {
      {"emoji \xF0\x9F\x98\x80!", "emoji ?!"},
      {"中文", "??"},
      {"cut \xC3", "cut ?"},                 // sequence cut short at the end
      {"bad \xC3(x", "bad ?(x"},             // lead byte without continuation
      {"lone \x80\x80 tail", "lone ? tail"},  // stray continuation bytes
      {"overlong \xC0\xAF", "overlong ?"},
      {"surrogate \xED\xA0\x80", "surrogate ?"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToWin1252(c.utf8), c.win1252) << c.utf8;
}

TEST(Value, DecimalText) {
  struct Case {
    Decimal d;
    const char* text;
  } cases[] = {
      {{0, 0}, "0"},         {{1250, 2}, "12.50"},   {{-1250, 2}, "-12.50"},
      {{5, 3}, "0.005"},     {{-5, 3}, "-0.005"},    {{42, 0}, "42"},
      {{INT64_MIN, 4}, "-922337203685477.5808"},
  };
  // A Decimal is an unscaled integer and a scale: {5, 3} prints "0.005", so zeros are added before
  // the digits, and INT64_MIN prints whole although its negation does not fit in int64.
  for (const auto& c : cases) EXPECT_EQ(c.d.ToString(), c.text);
}

}  // namespace
}  // namespace qor::db
