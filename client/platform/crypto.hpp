#pragma once
// AES-256-GCM, SHA-256 and the system's secure random source. Byte strings are
// carried in std::string.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace platform::crypto {

using Digest = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

Digest sha256(std::string_view data);

/// n bytes from the operating system's cryptographically secure source.
std::expected<std::string, std::string> randomBytes(std::size_t n);

/// Encrypts with AES-256-GCM and no associated data; the result is the
/// ciphertext (as long as the plaintext) followed by the 16-byte tag.
std::expected<std::string, std::string> aesGcmSeal(const Digest& key, std::string_view nonce,
                                                   std::string_view plaintext);

/// The reverse of aesGcmSeal; fails when the tag does not authenticate.
std::expected<std::string, std::string> aesGcmOpen(const Digest& key, std::string_view nonce,
                                                   std::string_view sealed);

}  // namespace platform::crypto
