#pragma once
// Errors are values: an operation's error is the sentence the user reads.

#include <expected>
#include <string>

namespace marlix {

template <class T>
using Result = std::expected<T, std::string>;

/// Success or the error's text.
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace marlix
