/*
 * Seals configuration text with AES-GCM under a SHA-256 key of the host name and user name, so
 * another host or user gives another key. encryptConfig writes a three-byte mark, a fresh random
 * nonce and the sealed bytes. decryptConfig checks the length and mark, recomputes the key and
 * opens the rest.
 */
#include <string>

#include "app/config.hpp"
#include "platform/crypto.hpp"
#include "platform/system.hpp"

namespace marlix {
namespace {

constexpr std::string_view kMark = "MX1";
// The header is the three mark bytes followed by the nonce. The sealed part starts right after it.
constexpr std::size_t kHeaderSize = 3 + platform::crypto::kGcmNonceSize;
// Both constants are part of the file format: changing either makes every
// existing "config.dat" unreadable.
constexpr std::string_view kSeedWord = "Lanrelay";
constexpr std::string_view kSeedTag = "cfg-v1";

}  // namespace

std::string machineSeed() {
  std::string seed(kSeedWord);
  seed += '|';
  seed += platform::hostName();
  seed += '|';
  // An unset USERNAME adds nothing, so the seed still keeps all its separators.
  seed += platform::getEnv("USERNAME").value_or("");
  seed += '|';
  seed += kSeedTag;
  return seed;
}

std::array<std::uint8_t, 32> configKey() { return platform::crypto::sha256(machineSeed()); }

Result<std::string> encryptConfig(std::string_view plain) {
  const auto key = configKey();
  auto nonce = platform::crypto::randomBytes(platform::crypto::kGcmNonceSize);
  if (!nonce) return fail(nonce.error());
  auto sealed = platform::crypto::aesGcmSeal(key, *nonce, plain);
  if (!sealed) return fail(sealed.error());
  std::string out;
  out.reserve(kHeaderSize + sealed->size());
  out += kMark;
  out += *nonce;
  out += *sealed;
  return out;
}

Result<std::string> decryptConfig(std::string_view data) {
  // Shorter input is refused before any slicing. Input exactly as long as the header passes an
  // empty sealed part on to aesGcmOpen.
  if (data.size() < kHeaderSize) return fail("配置格式不对");
  if (data.substr(0, kMark.size()) != kMark) return fail("不是加密配置");
  const auto key = configKey();
  return platform::crypto::aesGcmOpen(key, data.substr(kMark.size(), platform::crypto::kGcmNonceSize),
                                      data.substr(kHeaderSize));
}

}  // namespace marlix
