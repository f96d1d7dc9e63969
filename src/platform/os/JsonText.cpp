#include "platform/os/JsonText.h"

#include <array>

namespace qor::os {

void AppendJsonEscaped(std::string_view text, std::string& out) {
  // Built at compile time: only bytes below 0x20, the quote and the backslash are flagged. Bytes
  // from 0x80 up are not, so UTF-8 sequences pass through untouched.
  static constexpr auto kEscape = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
    t['"'] = t['\\'] = true;
    return t;
  }();
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kEscape[c]) continue;
    // Flushes the clean run before this byte; `run` then points past it, so the byte itself is
    // never copied raw.
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  // The tail after the last escaped byte, or the whole text when nothing needed escaping.
  out.append(text.data() + run, text.size() - run);
}

}  // namespace qor::os
