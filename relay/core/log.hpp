#pragma once
// The service's diagnostics: one line on standard error, prefixed with the
// local date and time. Nothing secret (passwords, tokens, codes, link keys)
// is ever passed here.

#include <string_view>

namespace relay {

void logLine(std::string_view line) noexcept;

}  // namespace relay
