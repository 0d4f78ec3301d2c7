/*
 * Works on UTF-8 text code point by code point through decodeAt, which never reports a length of
 * zero, so every loop here advances by at least one byte. trimSpace, codePointCount and
 * firstCodePoints treat each invalid byte as one character; queryEscape and asciiLower work on raw
 * bytes.
 */
#include "app/text.hpp"

#include <cstdint>

namespace marlix {
namespace {

// Decodes one code point at text[i]; len is the number of bytes it takes.
// An invalid sequence decodes as one byte with the value 0xFFFD.
char32_t decodeAt(std::string_view text, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<std::uint8_t>(text[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t need = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte's pattern gives the number of continuation bytes and the smallest code point
  // that length may encode, so overlong forms are rejected below.
  if ((b0 & 0xE0) == 0xC0) { need = 1; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { need = 2; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { need = 3; cp = b0 & 0x07; min = 0x10000; }
  else return 0xFFFD;
  if (i + need >= text.size()) return 0xFFFD;  // truncated sequence
  for (std::size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<std::uint8_t>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Surrogates and values above U+10FFFF are invalid too, and they also decode as one byte.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  len = need + 1;
  return cp;
}

bool isSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string trimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    if (!isSpace(decodeAt(text, begin, len)) || len == 0) break;
    begin += len;
  }
  // Walk forward once more to find where the trailing white space starts.
  std::size_t end = begin;
  // end marks the byte just past the last non-space, so for two spaces, "ab" and a U+3000 it stops
  // at byte 4, dropping the three-byte ideographic space.
  for (std::size_t i = begin; i < text.size();) {
    std::size_t len = 0;
    const char32_t c = decodeAt(text, i, len);
    i += len;
    if (!isSpace(c)) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

std::size_t codePointCount(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    std::size_t len = 0;
    decodeAt(text, i, len);
    i += len;
  }
  return n;
}

std::string firstCodePoints(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  // Stops after n code points or at the end of text, never inside a valid multi-byte sequence.
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    std::size_t len = 0;
    decodeAt(text, i, len);
    i += len;
  }
  return std::string(text.substr(0, i));
}

std::string queryEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      // For example "a b/" becomes "a+b%2F".
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 sequences are never in A–Z, so they pass unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace marlix
