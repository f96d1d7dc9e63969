// Salted, slow password hashes (PBKDF2-HMAC-SHA256) for the login secrets kept in settings files.
// Stateless; callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qor::os {

// For new hashes; a stored hash keeps the count it was made with and stays valid.
inline constexpr int kPasswordIterations = 600000;

// "pbkdf2-sha256$<iterations>$<salt, Base64>$<hash, Base64>" with a fresh 16-byte random salt.
std::string HashPassword(std::string_view password, int iterations = kPasswordIterations);

// True when the password matches a value made by HashPassword (constant-time comparison).
// A malformed stored value matches nothing. A password once verified against a stored value is
// remembered for the process's life as an HMAC under a per-process random key, so the next login
// with it costs microseconds; anything else (a wrong password, another stored value) pays the full
// derivation.
bool VerifyPassword(std::string_view password, std::string_view stored);

// Whether `stored` has the form HashPassword makes (so some password can match it).
bool IsPasswordHash(std::string_view stored);

// Full derivations VerifyPassword ran since the process started (the slow path).
std::uint64_t PasswordDerivations();

}  // namespace qor::os
