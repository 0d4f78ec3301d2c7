#pragma once
// Small text helpers. Text is UTF-8; "characters" are Unicode code points.

#include <cstddef>
#include <string>
#include <string_view>

namespace marlix {

/// Removes Unicode white space (ASCII blanks, NBSP, the ideographic space
/// U+3000 and the other Zs/line separators) from both ends.
std::string trimSpace(std::string_view text);

/// Number of code points; every byte that does not start a valid UTF-8
/// sequence counts as one.
std::size_t codePointCount(std::string_view text);

/// The first n code points of text (all of it when it is shorter).
std::string firstCodePoints(std::string_view text, std::size_t n);

/// Encodes a value for a URL query: unreserved bytes stay, space becomes
/// "+", everything else "%XX".
std::string queryEscape(std::string_view value);

/// ASCII lower case; other bytes unchanged.
std::string asciiLower(std::string_view text);

}  // namespace marlix
