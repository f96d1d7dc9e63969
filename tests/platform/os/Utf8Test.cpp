// Text made valid UTF-8: each ill-formed part becomes one U+FFFD, well-formed text is untouched,
// and for XML the control characters it cannot hold are dropped.
#include "platform/os/Utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace qor::os {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct Utf8Case {
  std::string in;
  std::string kept;     // dropControls false
  std::string forXml;   // dropControls true
};

TEST(ValidUtf8, ReplacesEachIllFormedPartAndOptionallyDropsControls) {
  const Utf8Case cases[] = {
      {"", "", ""},
      {"plain ASCII", "plain ASCII", "plain ASCII"},
      {"ação €, 𝄞 and \xF4\x8F\xBF\xBF", "ação €, 𝄞 and \xF4\x8F\xBF\xBF", "ação €, 𝄞 and \xF4\x8F\xBF\xBF"},
      {"\xC3\x28", R + "(", R + "("},                      // a lead byte without its continuation
      {"a\xFF" "b", "a" + R + "b", "a" + R + "b"},          // a byte no UTF-8 text holds
      {"\xC0\xAF", R + R, R + R},                           // overlong '/'
      {"\xE0\x80\xAF", R + R + R, R + R + R},               // overlong, three bytes
      {"\xED\xA0\x80", R + R + R, R + R + R},               // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R, R + R + R + R},   // above U+10FFFF
      {"\x80\xBF", R + R, R + R},                           // continuation bytes alone
      {"x\xE2\x82", "x" + R, "x" + R},                      // cut short at the end: one part
      {"\xF0\x9F\x98", R, R},
      {"\xE2\x82" "x", R + "x", R + "x"},                   // cut short before ASCII
      {"\xF0\x9F\x98\xC3\xA9", R + "é", R + "é"},           // cut short before a whole character
      {"a\tb\nc\rd\r\r", "a\tb\nc\rd\r\r", "a\tb\nc\rd\r\r"},  // the controls XML keeps
      {std::string("n\0u\x01l\x1F" "l\x7F", 8), std::string("n\0u\x01l\x1F" "l\x7F", 8), "null\x7F"},
      {"\x1B[31mred", "\x1B[31mred", "[31mred"},
      {"\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xBF\xBD", "\xEF\xBF\xBE\xEF\xBF\xBF" + R, R + R + R},  // non-characters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUtf8(c.in, false), c.kept) << testing::PrintToString(c.in);
    EXPECT_EQ(ValidUtf8(c.in, true), c.forXml) << testing::PrintToString(c.in);
  }
}

TEST(ValidUtf8, EveryResultIsWellFormedAndStable) {
  // Every one- and two-byte input: the result must be a fixed point of the function.
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) {
      const std::string in{static_cast<char>(a), static_cast<char>(b)};
      for (bool drop : {false, true}) {
        const std::string once = ValidUtf8(in, drop);
        ASSERT_EQ(ValidUtf8(once, drop), once) << a << " " << b << " " << drop;
      }
    }
}

}  // namespace
}  // namespace qor::os
