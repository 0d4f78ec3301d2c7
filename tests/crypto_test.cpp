/*
 * Checks the platform crypto layer against fixed expectations. It compares SHA-256 digests with
 * known answers, and compares AES-GCM sealing under one key and nonce with vectors produced
 * outside this code. It then shows that opening fails whenever the key, nonce, ciphertext, tag or
 * length is wrong, and that randomBytes returns the requested length with differing output. The
 * hex helpers turn raw bytes into text so that failures print readably.
 */
#include "platform/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace crypto = platform::crypto;

namespace {

// Reads two hex digits per step, so "a0ff" gives the bytes 0xa0 and 0xff. A trailing odd digit is
// dropped because the loop needs both digits of a pair. A pair that does not begin with a hex
// digit makes std::stoi throw.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Writes the high nibble first, in lowercase. For example, byte 0xa5 gives kDigits[10] then
// kDigits[5], which is "a5".
std::string toHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Views the digest's bytes as chars so that the string_view overload can print a key or hash.
std::string toHex(const crypto::Digest& digest) {
  return toHex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Key 00 01 .. 1f and nonce a0 a1 .. ab; the expected outputs were computed
// with Python's `cryptography` (AESGCM), independently of this code.
crypto::Digest testKey() {
  crypto::Digest key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}
const std::string kNonce = fromHex("a0a1a2a3a4a5a6a7a8a9aaab");

struct GcmVector {
  const char* name;
  std::string plaintext;
  const char* sealedHex;  // ciphertext, then the 16-byte tag
};

// Each sealed value is as long as its plaintext plus 16 tag bytes. The empty plaintext therefore
// expects the tag alone, 32 hex digits.
const GcmVector kGcmVectors[] = {
    {"json text", R"({"token":"secret","name":"player one"})",
     "9d3a08422eae6c9d5847f4b66408a5aa52807b7ef3da274ea62c56ea1ed21073f219299a8d5f"
     "acbbd710a0c47443b1bd3c37414c9388"},
    {"empty plaintext", "", "5c699625af4b93a0f8220a2a6119c5d0"},
};

TEST(CryptoSha256, KnownAnswers) {
  const struct {
    std::string_view input;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toHex(crypto::sha256(c.input)), c.hex) << "input \"" << c.input << "\"";
  }
}

TEST(CryptoAesGcm, SealMatchesKnownVectorsAndOpens) {
  for (const auto& v : kGcmVectors) {
    SCOPED_TRACE(v.name);
    auto sealed = crypto::aesGcmSeal(testKey(), kNonce, v.plaintext);
    // ASSERT ends the whole test, so a failed seal skips the vectors after it.
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(toHex(*sealed), v.sealedHex);

    // Opens the expected bytes rather than *sealed, so opening is checked against independent data
    // even when sealing disagreed.
    auto opened = crypto::aesGcmOpen(testKey(), kNonce, fromHex(v.sealedHex));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, v.plaintext);
  }
}

TEST(CryptoAesGcm, OpenRejectsWhatDoesNotAuthenticate) {
  // The first vector has a non-empty ciphertext, so index 0 is a ciphertext byte and the last
  // index is a tag byte.
  const std::string good = fromHex(kGcmVectors[0].sealedHex);
  auto flipped = [&](std::size_t index) {
    std::string s = good;
    s[index] = static_cast<char>(s[index] ^ 0x01);
    return s;
  };
  crypto::Digest otherKey = testKey();
  // Changes the key in one bit only.
  otherKey[31] ^= 0x80;

  const struct {
    const char* name;
    crypto::Digest key;
    std::string nonce;
    std::string sealed;
  } cases[] = {
      {"flipped ciphertext bit", testKey(), kNonce, flipped(0)},
      {"flipped tag bit", testKey(), kNonce, flipped(good.size() - 1)},
      {"wrong key", otherKey, kNonce, good},
      {"other nonce", testKey(), fromHex("a0a1a2a3a4a5a6a7a8a9aaac"), good},
      {"shorter than the tag", testKey(), kNonce, good.substr(good.size() - 15)},
      {"nonce of 16 bytes", testKey(), kNonce + std::string(4, '\0'), good},
  };
  // Each case differs from the good input in exactly one respect. The 15-byte case is shorter than
  // a tag, and the 16-byte nonce is 12 bytes plus four zeros.
  for (const auto& c : cases) {
    EXPECT_FALSE(crypto::aesGcmOpen(c.key, c.nonce, c.sealed)) << c.name;
  }
  EXPECT_FALSE(crypto::aesGcmSeal(testKey(), kNonce.substr(0, 11), "text")) << "seal, 11-byte nonce";
}

TEST(CryptoRandom, GivesTheRequestedLengthAndFreshBytes) {
  // Covers an empty request and a large one as well as the key size.
  for (std::size_t n : {0u, 1u, 32u, 100000u}) {
    auto bytes = crypto::randomBytes(n);
    ASSERT_TRUE(bytes) << n << " bytes: " << bytes.error();
    EXPECT_EQ(bytes->size(), n);
  }
  auto a = crypto::randomBytes(32);
  auto b = crypto::randomBytes(32);
  ASSERT_TRUE(a && b);
  // Two separate 32-byte draws are expected to differ. Equal output would mean the generator
  // repeated itself.
  EXPECT_NE(*a, *b);
}

}  // namespace
