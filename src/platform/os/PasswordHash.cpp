#include "platform/os/PasswordHash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <stdexcept>
#include <vector>

#include "platform/os/Base64.h"

namespace qor::os {
namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr int kHashBytes = 32;
constexpr int kMaxIterations = 10000000;  // a stored value cannot make a login spin for ever

std::string Derive(std::string_view password, std::string_view salt, int iterations) {
  std::string out(kHashBytes, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        iterations, EVP_sha256(), kHashBytes, reinterpret_cast<unsigned char*>(out.data())) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return out;
}

}  // namespace

std::string HashPassword(std::string_view password, int iterations) {
  unsigned char salt[16];
  if (RAND_bytes(salt, sizeof salt) != 1) throw std::runtime_error("no random bytes for a password salt");
  const std::string_view saltView(reinterpret_cast<const char*>(salt), sizeof salt);
  return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + Base64Encode(saltView) + "$" +
         Base64Encode(Derive(password, saltView, iterations));
}

bool VerifyPassword(std::string_view password, std::string_view stored) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto at = stored.find('$', start);
    parts.push_back(stored.substr(start, at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  if (parts.size() != 4 || parts[0] != kScheme) return false;
  int iterations = 0;
  auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
  if (ec != std::errc() || end != parts[1].data() + parts[1].size() || iterations < 1 || iterations > kMaxIterations)
    return false;
  const auto salt = Base64Decode(parts[2]);
  const auto hash = Base64Decode(parts[3]);
  if (!salt || !hash || hash->size() != kHashBytes) return false;
  const std::string candidate = Derive(password, *salt, iterations);
  return CRYPTO_memcmp(candidate.data(), hash->data(), kHashBytes) == 0;
}

}  // namespace qor::os
