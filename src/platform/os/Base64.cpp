// Base64 over OpenSSL's block functions, which work on whole 3-byte / 4-character groups.
#include "platform/os/Base64.h"

#include <openssl/evp.h>

namespace qor::os {
namespace {

// Chunks keep lengths within OpenSSL's int parameters; a multiple of 3 (and of 4 for decoding)
// so no padding appears between chunks.
constexpr std::size_t kEncodeChunk = 3 * (1u << 20);
constexpr std::size_t kDecodeChunk = 4 * (1u << 20);

bool IsAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t offset = 0; offset < bytes.size(); offset += kEncodeChunk) {
    const std::string_view chunk = bytes.substr(offset, kEncodeChunk);
    const std::size_t start = out.size();
    out.resize(start + (chunk.size() + 2) / 3 * 4 + 1);  // EVP_EncodeBlock writes a final NUL
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                                        reinterpret_cast<const unsigned char*>(chunk.data()),
                                        static_cast<int>(chunk.size()));
    out.resize(start + static_cast<std::size_t>(written));
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock skips blanks and decodes padding as zero bytes, so the text is checked here
  // and the padding bytes are cut from its result.
  std::size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with('=')) {
    padding = 1;
  }
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (!IsAlphabet(text[i])) return std::nullopt;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t offset = 0; offset < text.size(); offset += kDecodeChunk) {
    const std::string_view chunk = text.substr(offset, kDecodeChunk);
    const std::size_t start = out.size();
    out.resize(start + chunk.size() / 4 * 3);
    const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                                        reinterpret_cast<const unsigned char*>(chunk.data()),
                                        static_cast<int>(chunk.size()));
    if (written < 0) return std::nullopt;
    out.resize(start + static_cast<std::size_t>(written));
  }
  out.resize(out.size() - padding);
  return out;
}

}  // namespace qor::os
