#pragma once
// Passwords, tokens, codes and keys, all from OpenSSL.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace relay {

inline constexpr int kPasswordIterations = 600'000;

/// n bytes from OpenSSL's CSPRNG.
std::expected<std::string, std::string> randomBytes(std::size_t n);

/// A uniformly chosen integer in [0, bound).
std::expected<std::uint32_t, std::string> randomBelow(std::uint32_t bound);

/// "pbkdf2-sha256$<iterations>$<salt base64>$<hash base64>" with a fresh
/// 16-byte salt.
std::expected<std::string, std::string> hashPassword(std::string_view password, int iterations);

/// Whether password matches a stored hash; a malformed hash never matches.
bool verifyPassword(std::string_view password, std::string_view stored);

/// The 32 bytes of SHA-256.
std::string sha256(std::string_view data);

/// Comparison whose time does not depend on where the texts differ.
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace relay
