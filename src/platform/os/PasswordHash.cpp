/*
 * Makes and checks PBKDF2-HMAC-SHA256 password hashes stored as four '$'-separated fields.
 * HashPassword draws a random salt, derives 32 bytes and joins scheme, count, salt and hash.
 * VerifyPassword first asks a process-wide cache of verified passwords, and only on a miss parses
 * the stored value and derives again. A match found that way is added to the cache, and each
 * derivation run is counted in an atomic read by PasswordDerivations. The cache guards its map
 * with a mutex and creates its key once under std::call_once.
 */
#include "platform/os/PasswordHash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/os/Base64.h"

namespace qor::os {
namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr int kHashBytes = 32;
constexpr int kMaxIterations = 10000000;  // a stored value cannot make a login spin for ever

// The output length is fixed at kHashBytes. A return other than 1 from OpenSSL throws rather than
// handing back the zero-filled buffer.
std::string Derive(std::string_view password, std::string_view salt, int iterations) {
  std::string out(kHashBytes, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        iterations, EVP_sha256(), kHashBytes, reinterpret_cast<unsigned char*>(out.data())) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return out;
}

// Passwords already verified, per stored value: an HMAC of the password under a key drawn once per
// process, never the password itself. A changed stored value is a new key here, so the old
// password is never taken for it. Bounded: the suite keeps two stored values.
class VerifiedPasswords {
 public:
  // The MAC is computed before locking, so the lock covers only the lookup. std::less<> lets find
  // take the string_view without building a string.
  bool Contains(std::string_view stored, std::string_view password) {
    const std::string mac = Mac(password);
    std::lock_guard lock(mutex_);
    const auto it = macs_.find(stored);
    return it != macs_.end() && CRYPTO_memcmp(it->second.data(), mac.data(), kMacBytes) == 0;
  }

  void Add(std::string_view stored, std::string_view password) {
    std::string mac = Mac(password);
    std::lock_guard lock(mutex_);
    // When full, the whole map is dropped, so each stored value costs one derivation again at its
    // next login.
    if (macs_.size() >= kMaxEntries) macs_.clear();
    macs_.insert_or_assign(std::string(stored), std::move(mac));
  }

 private:
  static constexpr std::size_t kMacBytes = 32;
  static constexpr std::size_t kMaxEntries = 64;

  std::string Mac(std::string_view password) {
    // If RAND_bytes fails, the exception leaves the once_flag unset, so a later call tries to draw
    // the key again.
    std::call_once(keyed_, [this] {
      if (RAND_bytes(key_, sizeof key_) != 1) throw std::runtime_error("no random bytes for the password cache key");
    });
    std::string out(kMacBytes, '\0');
    unsigned length = 0;
    if (HMAC(EVP_sha256(), key_, sizeof key_, reinterpret_cast<const unsigned char*>(password.data()), password.size(),
             reinterpret_cast<unsigned char*>(out.data()), &length) == nullptr ||
        length != kMacBytes)
      throw std::runtime_error("HMAC failed");
    return out;
  }

  std::once_flag keyed_;
  unsigned char key_[32] = {};
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> macs_;
};

// Relaxed order suffices: it is only a count and orders no other memory.
std::atomic<std::uint64_t> g_derivations{0};

VerifiedPasswords& Verified() {
  static VerifiedPasswords verified;
  return verified;
}

// Defined in the later anonymous block, after ParseStored; declared here so VerifyPassword can
// call it.
bool VerifyWithDerivation(std::string_view password, std::string_view stored);

}  // namespace

// With 600000 iterations this gives "pbkdf2-sha256$600000$<salt>$<hash>", with both byte fields
// Base64-encoded.
std::string HashPassword(std::string_view password, int iterations) {
  unsigned char salt[16];
  if (RAND_bytes(salt, sizeof salt) != 1) throw std::runtime_error("no random bytes for a password salt");
  const std::string_view saltView(reinterpret_cast<const char*>(salt), sizeof salt);
  return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + Base64Encode(saltView) + "$" +
         Base64Encode(Derive(password, saltView, iterations));
}

std::uint64_t PasswordDerivations() { return g_derivations.load(std::memory_order_relaxed); }

bool VerifyPassword(std::string_view password, std::string_view stored) {
  // Only a successful derivation adds to the cache, so a wrong password always takes the slow
  // path.
  if (Verified().Contains(stored, password)) return true;
  if (!VerifyWithDerivation(password, stored)) return false;
  Verified().Add(stored, password);
  return true;
}

namespace {

struct StoredHash {
  int iterations = 0;
  std::string salt;
  std::string hash;
};

std::optional<StoredHash> ParseStored(std::string_view stored) {
  std::vector<std::string_view> parts;
  // Each '$' ends a part and the text after the last one is the final part. "a$b$c$d" gives four
  // parts; a '$' inside a field gives five and is rejected below.
  for (std::size_t start = 0;;) {
    const auto at = stored.find('$', start);
    parts.push_back(stored.substr(start, at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  if (parts.size() != 4 || parts[0] != kScheme) return std::nullopt;
  StoredHash out;
  // from_chars fails on a value beyond int, and the end check rejects trailing characters such as
  // "600000x". The bounds then keep the count within 1..kMaxIterations.
  auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), out.iterations);
  if (ec != std::errc() || end != parts[1].data() + parts[1].size() || out.iterations < 1 ||
      out.iterations > kMaxIterations)
    return std::nullopt;
  auto salt = Base64Decode(parts[2]);
  auto hash = Base64Decode(parts[3]);
  // Only the hash length is fixed; the salt may be whatever length decoding yields.
  if (!salt || !hash || hash->size() != kHashBytes) return std::nullopt;
  out.salt = std::move(*salt);
  out.hash = std::move(*hash);
  return out;
}

bool VerifyWithDerivation(std::string_view password, std::string_view stored) {
  const auto parsed = ParseStored(stored);
  if (!parsed) return false;
  // Counted only after the format is accepted, so malformed stored values never add to it.
  g_derivations.fetch_add(1, std::memory_order_relaxed);
  const std::string candidate = Derive(password, parsed->salt, parsed->iterations);
  // Constant-time comparison over the fixed 32 bytes.
  return CRYPTO_memcmp(candidate.data(), parsed->hash.data(), kHashBytes) == 0;
}

}  // namespace

bool IsPasswordHash(std::string_view stored) { return ParseStored(stored).has_value(); }

}  // namespace qor::os
