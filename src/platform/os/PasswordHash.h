// Salted, slow password hashes (PBKDF2-HMAC-SHA256) for the login secrets kept in settings files.
// Stateless; callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qor::os {

inline constexpr int kPasswordIterations = 100000;

// "pbkdf2-sha256$<iterations>$<salt, Base64>$<hash, Base64>" with a fresh 16-byte random salt.
std::string HashPassword(std::string_view password, int iterations = kPasswordIterations);

// True when the password matches a value made by HashPassword (constant-time comparison).
// A malformed stored value matches nothing.
bool VerifyPassword(std::string_view password, std::string_view stored);

}  // namespace qor::os
