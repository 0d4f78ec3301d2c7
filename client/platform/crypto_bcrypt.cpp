/*
 * Implements the crypto interface with Windows CNG. The SHA-256 provider and the AES provider in
 * GCM mode are each opened once, on first use, and shared. Each seal or open builds a fresh key
 * object from the 32-byte digest through makeKey, which also checks the nonce length, and the Key
 * wrapper destroys it when the call returns. Sealed data is the ciphertext followed by the 16-byte
 * tag, and failures come back as text naming the step and its NTSTATUS.
 */
#include "platform/crypto.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace platform::crypto {
namespace {

// Not in MinGW-w64's ntstatus.h.
constexpr NTSTATUS kStatusAuthTagMismatch = static_cast<NTSTATUS>(0xC000A002L);

// NTSTATUS values below zero are errors; zero and positive informational codes count as success.
bool succeeded(NTSTATUS status) { return status >= 0; }

// Formats "<what> failed (NTSTATUS 0x...)" with eight hex digits; snprintf cuts off anything past
// 95 characters.
std::string statusText(const char* what, NTSTATUS status) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%s failed (NTSTATUS 0x%08lX)", what,
                static_cast<unsigned long>(status));
  return buffer;
}

PUCHAR bytes(std::string_view data) {
  // CNG's input parameters are not const-qualified but are only read.
  return reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
}

// Algorithm providers are expensive to open and safe to share between threads,
// so each is opened once for the life of the process.
struct Provider {
  BCRYPT_ALG_HANDLE handle = nullptr;
  NTSTATUS status = 0;
};

// The lambda runs once, on first use, under thread-safe static initialization; a failed open stays
// in status and is reported to every later caller rather than retried.
const Provider& sha256Provider() {
  static const Provider provider = [] {
    Provider p;
    p.status = BCryptOpenAlgorithmProvider(&p.handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    return p;
  }();
  return provider;
}

const Provider& aesGcmProvider() {
  static const Provider provider = [] {
    Provider p;
    p.status = BCryptOpenAlgorithmProvider(&p.handle, BCRYPT_AES_ALGORITHM, nullptr, 0);
    if (!succeeded(p.status)) return p;
    // The size passed includes the wide string's terminating null, which the property value
    // carries.
    p.status =
        BCryptSetProperty(p.handle, BCRYPT_CHAINING_MODE,
                          reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                          static_cast<ULONG>(sizeof(BCRYPT_CHAIN_MODE_GCM)), 0);
    // On failure the half-set-up handle is closed, so no provider stays open in a mode other than
    // GCM; status keeps the error.
    if (!succeeded(p.status)) {
      BCryptCloseAlgorithmProvider(p.handle, 0);
      p.handle = nullptr;
    }
    return p;
  }();
  return provider;
}

// Owns one key handle and destroys it on scope exit; copying is deleted so the handle is destroyed
// exactly once.
class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (handle_ != nullptr) BCryptDestroyKey(handle_);
  }
  BCRYPT_KEY_HANDLE* out() { return &handle_; }
  BCRYPT_KEY_HANDLE get() const { return handle_; }

 private:
  BCRYPT_KEY_HANDLE handle_ = nullptr;
};

// The nonce plays no part in making the key; it is checked here so both seal and open refuse a
// wrong length before any CNG work.
std::expected<void, std::string> makeKey(const Digest& key, std::string_view nonce, Key& out) {
  if (nonce.size() != kGcmNonceSize) {
    return std::unexpected(std::string("AES-GCM nonce must be 12 bytes"));
  }
  const Provider& provider = aesGcmProvider();
  if (!succeeded(provider.status)) {
    return std::unexpected(statusText("opening AES-GCM", provider.status));
  }
  const NTSTATUS status =
      BCryptGenerateSymmetricKey(provider.handle, out.out(), nullptr, 0,
                                 const_cast<PUCHAR>(key.data()), static_cast<ULONG>(key.size()), 0);
  if (!succeeded(status)) return std::unexpected(statusText("creating the AES key", status));
  return {};
}

}  // namespace

Digest sha256(std::string_view data) {
  Digest digest{};
  const Provider& provider = sha256Provider();
  // Failures are not reported separately: each failure path returns a digest filled with zeros.
  if (!succeeded(provider.status)) return digest;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!succeeded(BCryptCreateHash(provider.handle, &hash, nullptr, 0, nullptr, 0, 0))) {
    return digest;
  }
  bool ok = true;
  // BCryptHashData takes a 32-bit length.
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  // Hashes in 1 GiB slices so each length fits the call's ULONG: 3 GiB takes three calls, and
  // empty input takes none before the hash is finished.
  for (std::size_t offset = 0; ok && offset < data.size(); offset += kChunk) {
    const std::string_view part = data.substr(offset, kChunk);
    ok = succeeded(BCryptHashData(hash, bytes(part), static_cast<ULONG>(part.size()), 0));
  }
  if (!ok ||
      !succeeded(BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0))) {
    digest.fill(0);
  }
  BCryptDestroyHash(hash);
  return digest;
}

std::expected<std::string, std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  constexpr std::size_t kChunk = std::numeric_limits<ULONG>::max();
  for (std::size_t offset = 0; offset < n; offset += kChunk) {
    const ULONG count = static_cast<ULONG>(std::min(kChunk, n - offset));
    // A null algorithm handle with BCRYPT_USE_SYSTEM_PREFERRED_RNG uses the system's default
    // generator; n of 0 skips the loop and returns an empty string.
    const NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + offset),
                                            count, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!succeeded(status)) return std::unexpected(statusText("BCryptGenRandom", status));
  }
  return out;
}

std::expected<std::string, std::string> aesGcmSeal(const Digest& key, std::string_view nonce,
                                                   std::string_view plaintext) {
  // Ensures the plaintext plus the 16-byte tag still fits in a ULONG, the width of the lengths CNG
  // takes.
  if (plaintext.size() > std::numeric_limits<ULONG>::max() - kGcmTagSize) {
    return std::unexpected(std::string("plaintext too large"));
  }
  Key aesKey;
  if (auto made = makeKey(key, nonce, aesKey); !made) return std::unexpected(made.error());

  std::string sealed(plaintext.size() + kGcmTagSize, '\0');
  auto* output = reinterpret_cast<PUCHAR>(sealed.data());
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = bytes(nonce);
  info.cbNonce = static_cast<ULONG>(nonce.size());
  // The tag pointer aims into sealed itself, so CNG writes the tag straight after the ciphertext
  // with no copy.
  info.pbTag = output + plaintext.size();
  info.cbTag = static_cast<ULONG>(kGcmTagSize);

  ULONG written = 0;
  // Empty plaintext passes null buffers with length 0; GCM still produces a tag over no data.
  const NTSTATUS status = BCryptEncrypt(
      aesKey.get(), plaintext.empty() ? nullptr : bytes(plaintext),
      static_cast<ULONG>(plaintext.size()), &info, nullptr, 0, plaintext.empty() ? nullptr : output,
      static_cast<ULONG>(plaintext.size()), &written, 0);
  if (!succeeded(status)) return std::unexpected(statusText("AES-GCM encryption", status));
  if (written != plaintext.size()) {
    return std::unexpected(std::string("AES-GCM encryption was short"));
  }
  return sealed;
}

std::expected<std::string, std::string> aesGcmOpen(const Digest& key, std::string_view nonce,
                                                   std::string_view sealed) {
  if (sealed.size() < kGcmTagSize) {
    return std::unexpected(std::string("sealed data is shorter than the tag"));
  }
  if (sealed.size() > std::numeric_limits<ULONG>::max()) {
    return std::unexpected(std::string("sealed data too large"));
  }
  Key aesKey;
  if (auto made = makeKey(key, nonce, aesKey); !made) return std::unexpected(made.error());

  // Splits off the last 16 bytes as the tag: 20 sealed bytes give 4 of ciphertext, and exactly 16
  // give an empty ciphertext.
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - kGcmTagSize);
  const std::string_view tag = sealed.substr(ciphertext.size());
  std::string plaintext(ciphertext.size(), '\0');
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = bytes(nonce);
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbTag = bytes(tag);
  info.cbTag = static_cast<ULONG>(tag.size());

  ULONG written = 0;
  const NTSTATUS status =
      BCryptDecrypt(aesKey.get(), ciphertext.empty() ? nullptr : bytes(ciphertext),
                    static_cast<ULONG>(ciphertext.size()), &info, nullptr, 0,
                    ciphertext.empty() ? nullptr : reinterpret_cast<PUCHAR>(plaintext.data()),
                    static_cast<ULONG>(plaintext.size()), &written, 0);
  // Checked before the general failure test so a mismatched tag gets its own message instead of a
  // raw status.
  if (status == kStatusAuthTagMismatch) {
    return std::unexpected(std::string("AES-GCM authentication failed"));
  }
  if (!succeeded(status)) return std::unexpected(statusText("AES-GCM decryption", status));
  if (written != plaintext.size()) {
    return std::unexpected(std::string("AES-GCM decryption was short"));
  }
  return plaintext;
}

}  // namespace platform::crypto
