// Base64 against the RFC 4648 vectors, binary data, chunk boundaries and malformed text.
#include "platform/os/Base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qor::os {
namespace {

// Raw bytes and the text they must encode to; std::string lets the bytes hold NULs and values
// above 0x7F.
struct Vector {
  std::string bytes;
  std::string text;
};

TEST(Base64, KnownVectorsBothWays) {
  // Entries holding NUL bytes pass an explicit length, because a string built from "\0" alone
  // would stop at the NUL and be empty.
  const Vector vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0", 1), "AA=="},
      {std::string("\0\0\0", 3), "AAAA"},
      {"\xFF", "/w=="},
      {"\xFF\xFF\xFF", "////"},
      {std::string("\xFB\xFF\x00\xFE", 4), "+/8A/g=="},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(Base64Encode(v.bytes), v.text);
    EXPECT_EQ(Base64Decode(v.text), v.bytes) << v.text;
  }
}

TEST(Base64, EveryLengthRoundTrips) {
  std::string bytes;
  for (int length = 0; length < 300; ++length) {
    const std::string text = Base64Encode(bytes);
    // Each started group of three bytes gives four characters, e.g. 4 bytes give (4 + 2) / 3 * 4 =
    // 8.
    ASSERT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    ASSERT_EQ(Base64Decode(text), bytes) << "length " << length;
    bytes.push_back(static_cast<char>((length * 151 + 7) & 0xFF));
  }
}

TEST(Base64, LargeInputCrossesChunksCleanly) {
  // Twice 3·2^20 bytes plus 2, so the input ends in a two-byte group and the text ends in exactly
  // one '='.
  std::string bytes(3 * (1u << 20) * 2 + 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 24);
  const std::string text = Base64Encode(bytes);
  ASSERT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
  EXPECT_EQ(text.find('='), text.size() - 1) << "padding only at the very end";
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(Base64Decode(text), bytes);
}

TEST(Base64, MalformedTextIsRejected) {
  // Wrong lengths, '=' anywhere but the end, characters outside the standard alphabet (including
  // '-' and '_') and whitespace anywhere must all give nullopt.
  for (const char* text : {"Zg", "Zg=", "Zm9", "Z===", "====", "=Zg=", "Zg==Zg==", "Zm9v!AAA", "Zm 9v", "Zm9v\n",
                           " Zm9v", "Zm9-", "Zm9_", "Zm9vYg=\n"}) {
    EXPECT_EQ(Base64Decode(text), std::nullopt) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace qor::os
