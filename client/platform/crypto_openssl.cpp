/*
 * Implements the same crypto interface with OpenSSL's EVP calls. Seal and open each build a fresh
 * cipher context through gcmContext, then run the data through gcmTransform in slices small enough
 * for OpenSSL's int lengths. To finish, sealing fetches the tag into the last 16 bytes of the
 * output, and opening installs the received tag so the final step can verify it. The context is
 * freed by its unique_ptr on every return path.
 */
#include "platform/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace platform::crypto {
namespace {

// Lets unique_ptr free a cipher context with OpenSSL's own function on every path.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// OpenSSL counts bytes in int; larger inputs go through in slices.
constexpr std::size_t kMaxSlice = std::size_t{1} << 30;

// The mutable overload gives write pointers into a string's buffer; the string_view one only
// reads.
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

enum class Direction { Encrypt, Decrypt };

// Runs AES-256-GCM over `input` into `output` (already sized like `input`).
bool gcmTransform(EVP_CIPHER_CTX* ctx, Direction direction, std::string_view input,
                  std::string& output) {
  std::size_t done = 0;
  while (done < input.size()) {
    // Works in 1 GiB slices: a 2.5 GiB input runs as 1, 1 and 0.5 GiB, each of which fits in an
    // int.
    const std::size_t slice = std::min(kMaxSlice, input.size() - done);
    int written = 0;
    const int ok =
        direction == Direction::Encrypt
            ? EVP_EncryptUpdate(ctx, bytes(output) + done, &written, bytes(input) + done,
                                static_cast<int>(slice))
            : EVP_DecryptUpdate(ctx, bytes(output) + done, &written, bytes(input) + done,
                                static_cast<int>(slice));
    // GCM is a stream mode: every byte in comes straight out.
    if (ok != 1 || static_cast<std::size_t>(written) != slice) return false;
    done += slice;
  }
  return true;
}

CipherCtx gcmContext(Direction direction, const Digest& key, std::string_view nonce) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  // Init runs twice: first with only the cipher so the IV length can be set, then with the key and
  // nonce under that length.
  auto init = direction == Direction::Encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  if (init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      init(ctx.get(), nullptr, nullptr, key.data(), bytes(nonce)) != 1) {
    return nullptr;
  }
  return ctx;
}

}  // namespace

// EVP_Digest's return value is not checked; digest starts zeroed before the call.
Digest sha256(std::string_view data) {
  Digest digest{};
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

std::expected<std::string, std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t done = 0; done < n;) {
    const std::size_t slice = std::min(kMaxSlice, n - done);
    if (RAND_bytes(bytes(out) + done, static_cast<int>(slice)) != 1) {
      return std::unexpected("the secure random source failed");
    }
    done += slice;
  }
  return out;
}

std::expected<std::string, std::string> aesGcmSeal(const Digest& key, std::string_view nonce,
                                                   std::string_view plaintext) {
  // Checked before setup because gcmContext sets the IV length from the nonce's size.
  if (nonce.size() != kGcmNonceSize) return std::unexpected("the nonce must be 12 bytes");
  CipherCtx ctx = gcmContext(Direction::Encrypt, key, nonce);
  if (!ctx) return std::unexpected("AES-GCM could not be set up");

  std::string sealed(plaintext.size() + kGcmTagSize, '\0');
  int tail = 0;
  // GCM's final step emits no bytes, so tail must be 0; the tag is then read into the 16 bytes
  // left after the ciphertext.
  if (!gcmTransform(ctx.get(), Direction::Encrypt, plaintext, sealed) ||
      EVP_EncryptFinal_ex(ctx.get(), bytes(sealed) + plaintext.size(), &tail) != 1 || tail != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                          bytes(sealed) + plaintext.size()) != 1) {
    return std::unexpected("AES-GCM encryption failed");
  }
  return sealed;
}

std::expected<std::string, std::string> aesGcmOpen(const Digest& key, std::string_view nonce,
                                                   std::string_view sealed) {
  if (nonce.size() != kGcmNonceSize) return std::unexpected("the nonce must be 12 bytes");
  if (sealed.size() < kGcmTagSize) return std::unexpected("the sealed data is shorter than its tag");
  CipherCtx ctx = gcmContext(Direction::Decrypt, key, nonce);
  if (!ctx) return std::unexpected("AES-GCM could not be set up");

  const std::string_view ciphertext = sealed.substr(0, sealed.size() - kGcmTagSize);
  // The tag is copied into an owned string because the tag-setting call takes a non-const pointer.
  std::string tag(sealed.substr(ciphertext.size()));
  std::string plaintext(ciphertext.size(), '\0');
  int tail = 0;
  // The expected tag must be set before the final step, which is where OpenSSL compares it.
  if (!gcmTransform(ctx.get(), Direction::Decrypt, ciphertext, plaintext) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                          bytes(tag)) != 1) {
    return std::unexpected("AES-GCM decryption failed");
  }
  // Final emits no bytes for GCM, so pointing at the buffer's end is enough; any return other than
  // 1 means the tag did not verify.
  if (EVP_DecryptFinal_ex(ctx.get(), bytes(plaintext) + plaintext.size(), &tail) != 1) {
    // Whatever was decrypted is unauthenticated and must not linger.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return std::unexpected("the data does not authenticate (wrong key or damaged)");
  }
  return plaintext;
}

}  // namespace platform::crypto
