// UTF-8 validation after the well-formed byte sequences of the Unicode standard (table 3-7).
#include "platform/os/Utf8.h"

namespace qor::os {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the sequence that `lead` starts, and the range its second byte must fall in (the
// narrower ranges exclude overlong forms, surrogates and values above U+10FFFF); 0 when `lead`
// cannot start a sequence.
struct Lead {
  int length;
  unsigned char low, high;
};

Lead LeadOf(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

bool KeptControl(unsigned char c) { return c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string ValidUtf8(std::string_view text, bool dropControls) {
  std::string out;
  out.reserve(text.size());
  std::size_t run = 0;  // start of the well-formed bytes not yet copied
  std::size_t i = 0;
  auto replace = [&](std::size_t end, std::string_view with) {
    out.append(text.substr(run, i - run));
    out.append(with);
    i = end;
    run = end;
  };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (dropControls && c < 0x20 && !KeptControl(c)) replace(i + 1, {});
      else ++i;
      continue;
    }
    const Lead lead = LeadOf(c);
    if (lead.length == 0) {
      replace(i + 1, kReplacement);
      continue;
    }
    // The longest prefix of a well-formed sequence: its first byte that does not fit ends it.
    std::size_t end = i + 1;
    int matched = 1;
    while (matched < lead.length && end < text.size()) {
      const auto b = static_cast<unsigned char>(text[end]);
      const unsigned char low = matched == 1 ? lead.low : 0x80;
      const unsigned char high = matched == 1 ? lead.high : 0xBF;
      if (b < low || b > high) break;
      ++end;
      ++matched;
    }
    if (matched < lead.length) {
      replace(end, kReplacement);
      continue;
    }
    // U+FFFE and U+FFFF (EF BF BE, EF BF BF) are well-formed but no XML text may hold them.
    if (dropControls && c == 0xEF && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        static_cast<unsigned char>(text[i + 2]) >= 0xBE) {
      replace(end, kReplacement);
      continue;
    }
    i = end;
  }
  out.append(text.substr(run));
  return out;
}

void AppendUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace qor::os
