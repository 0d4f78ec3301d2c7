#pragma once
// UTF-8 ⇄ UTF-16 for the Windows implementations (Windows interfaces take
// UTF-16; everything else in the program is UTF-8).

#include <string>
#include <string_view>

namespace platform {

/// UTF-16 of UTF-8 text; empty for empty or unconvertible text.
std::wstring widen(std::string_view text);

/// UTF-8 of UTF-16 text; empty for empty or unconvertible text.
std::string narrow(std::wstring_view text);

}  // namespace platform
