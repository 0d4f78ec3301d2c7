#pragma once
// Small text helpers: UTF-8 checks, trimming, hex and base64.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

/// Whether the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool validUtf8(std::string_view text);
/// Number of code points of well-formed UTF-8 text.
std::size_t codePoints(std::string_view text);
/// Whether the text holds a C0 control character or DEL.
bool hasControl(std::string_view text);
/// Without ASCII white space at both ends.
std::string trim(std::string_view text);
std::string asciiLower(std::string_view text);
std::string asciiUpper(std::string_view text);

std::string hexEncode(std::string_view bytes);
std::string base64Encode(std::string_view bytes);
/// Strict standard base64 (padding required where due); nullopt on any other
/// character.
std::optional<std::string> base64Decode(std::string_view text);

/// "::ffff:1.2.3.4" as "1.2.3.4", so one player has one address whichever
/// socket family saw them.
std::string normalizeAddress(std::string_view address);

}  // namespace relay
