#pragma once
// File helpers over UTF-8 path texts.

#include <filesystem>
#include <string>
#include <string_view>

#include "app/result.hpp"

namespace marlix {

/// A filesystem path from UTF-8 text (also on Windows, where narrow strings
/// would otherwise be read in the ANSI code page).
std::filesystem::path toPath(std::string_view utf8);

/// UTF-8 text of a path.
std::string pathText(const std::filesystem::path& path);

Result<std::string> readFile(const std::filesystem::path& path);

/// Creates or truncates path and writes bytes to it (permission bits 0644).
Status writeFile(const std::filesystem::path& path, std::string_view bytes);

/// Replaces path whole: the bytes go to a temporary file in the same folder
/// which is then renamed over path, so a crash or a full disk half way never
/// leaves a truncated file behind.
Status replaceFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace marlix
