/*
 * Wraps OpenSSL for random bytes, uniform random integers, PBKDF2-SHA256 password hashes and
 * constant-time comparison. hashPassword draws a salt, derives a 32-byte hash and joins scheme,
 * iteration count, salt and hash with "$". verifyPassword splits that text apart, checks every
 * field, derives again with the stored parameters and compares the two hashes with sameSecret.
 */
#include "service/secrets.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <charconv>
#include <limits>
#include <vector>

#include "core/text.hpp"

namespace relay {
namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kHashSize = 32;
// Bounds what a forged stored hash could make verification cost.
constexpr int kMaxIterations = 10'000'000;

std::expected<std::string, std::string> derive(std::string_view password, std::string_view salt, int iterations) {
  // The output is always kHashSize bytes; PBKDF2 fills exactly the length requested.
  std::string out(kHashSize, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                        EVP_sha256(), static_cast<int>(out.size()), reinterpret_cast<unsigned char*>(out.data())) != 1) {
    return std::unexpected(std::string("PBKDF2 failed"));
  }
  return out;
}

// Empty fields are kept, so "a$$b" gives three parts and text without a separator gives one part.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

std::expected<std::string, std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  // A request for zero bytes returns an empty string without calling RAND_bytes.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return std::unexpected(std::string("RAND_bytes failed"));
  }
  return out;
}

std::expected<std::uint32_t, std::string> randomBelow(std::uint32_t bound) {
  if (bound == 0) return 0u;
  // Rejection sampling: drop the top values that would make some results
  // more likely than others.
  const std::uint32_t limit = std::numeric_limits<std::uint32_t>::max() / bound * bound;
  for (;;) {
    auto bytes = randomBytes(4);
    if (!bytes) return std::unexpected(bytes.error());
    std::uint32_t v = 0;
    // The four bytes are read big-endian into v.
    for (char c : *bytes) v = (v << 8) | static_cast<unsigned char>(c);
    if (v < limit) return v % bound;
  }
}

std::expected<std::string, std::string> hashPassword(std::string_view password, int iterations) {
  auto salt = randomBytes(kSaltSize);
  if (!salt) return salt;
  auto hash = derive(password, *salt, iterations);
  if (!hash) return hash;
  return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + base64Encode(*salt) + "$" +
         base64Encode(*hash);
}

bool verifyPassword(std::string_view password, std::string_view stored) {
  const auto parts = split(stored, '$');
  if (parts.size() != 4 || parts[0] != kScheme) return false;
  int iterations = 0;
  const auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
  // The count must use the whole field, with no sign or trailing text, and lie between 1 and
  // kMaxIterations.
  if (ec != std::errc{} || end != parts[1].data() + parts[1].size() || iterations < 1 || iterations > kMaxIterations) {
    return false;
  }
  const auto salt = base64Decode(parts[2]);
  const auto expected = base64Decode(parts[3]);
  // A decoded hash of any length but 32 bytes could never equal a derived one, so it is refused
  // before PBKDF2 runs.
  if (!salt || !expected || expected->size() != kHashSize) return false;
  const auto actual = derive(password, *salt, iterations);
  return actual && sameSecret(*actual, *expected);
}

std::string sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace relay
