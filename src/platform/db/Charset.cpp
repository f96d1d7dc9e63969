#include "platform/db/Charset.h"

#include <cstdint>

namespace qor::db {
namespace {

// Code points of WIN1252 0x80..0x9F. The five unassigned bytes map to the C1 controls of the same
// value, as Windows does, so that every byte survives a round trip.
constexpr char32_t kHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  //
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  //
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  //
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

void AppendCodePoint(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

char NarrowCodePoint(char32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<char>(cp);
  for (unsigned i = 0; i < 32; ++i)
    if (kHigh[i] == cp) return static_cast<char>(0x80 + i);
  return '?';
}

}  // namespace

void AppendWin1252AsUtf8(std::string_view in, std::string& out) {
  // Most database text is plain ASCII: copy runs of it in one go.
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t run = i;
    while (run < in.size() && static_cast<unsigned char>(in[run]) < 0x80) ++run;
    out.append(in.data() + i, run - i);
    if (run == in.size()) break;
    auto b = static_cast<unsigned char>(in[run]);
    AppendCodePoint(b < 0xA0 ? kHigh[b - 0x80] : b, out);
    i = run + 1;
  }
}

std::string Win1252ToUtf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  AppendWin1252AsUtf8(in, out);
  return out;
}

void AppendUtf8AsWin1252(std::string_view in, std::string& out) {
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Decode one sequence; anything malformed (bad lead byte, cut short, overlong, surrogate)
    // becomes one '?' and decoding resumes after its continuation bytes.
    std::size_t extra = b >= 0xC2 && b <= 0xDF ? 1 : b >= 0xE0 && b <= 0xEF ? 2 : b >= 0xF0 && b <= 0xF4 ? 3 : 0;
    char32_t cp = extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    bool ok = extra > 0 && i + extra < n;
    for (std::size_t k = 1; ok && k <= extra; ++k) {
      auto c = static_cast<unsigned char>(in[i + k]);
      ok = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (ok && extra == 2) ok = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
    if (ok && extra == 3) ok = cp >= 0x10000 && cp <= 0x10FFFF;
    if (!ok) {
      out.push_back('?');
      ++i;
      while (i < n && (static_cast<unsigned char>(in[i]) & 0xC0) == 0x80) ++i;
      continue;
    }
    out.push_back(NarrowCodePoint(cp));
    i += extra + 1;
  }
}

std::string Utf8ToWin1252(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  AppendUtf8AsWin1252(in, out);
  return out;
}

}  // namespace qor::db
