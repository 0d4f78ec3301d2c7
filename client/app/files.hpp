#pragma once
// File helpers over UTF-8 path texts.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/result.hpp"

namespace marlix {

/// How long replaceFile waits for another process's replacement of the same
/// file before it gives up.
inline constexpr std::chrono::milliseconds kReplaceLockWait{5000};

/// A filesystem path from UTF-8 text (also on Windows, where narrow strings
/// would otherwise be read in the ANSI code page).
std::filesystem::path toPath(std::string_view utf8);

/// UTF-8 text of a path.
std::string pathText(const std::filesystem::path& path);

/// The whole of a regular file of at most maxBytes bytes; a larger file is
/// refused before any of it is read.
Result<std::string> readFile(const std::filesystem::path& path, std::uintmax_t maxBytes);

/// Creates or truncates path and writes bytes to it (permission bits 0644).
Status writeFile(const std::filesystem::path& path, std::string_view bytes);

/// Writes bytes to path only when nothing exists there yet, not even a link:
/// the file is created owner-only, and removed again when the write fails.
Status createFile(const std::filesystem::path& path, std::string_view bytes);

/// A new name for a temporary file beside path, "<path>.tmp-<process>-<n>":
/// never the same twice in any two processes running together, and always
/// starting with "<path>.tmp", the names that replaceFile (and the
/// uninstaller) clean up.
std::filesystem::path temporaryPathFor(const std::filesystem::path& path);

/// Replaces path whole, owner-only: the bytes go to a new temporary file
/// "<path>.tmp-<process>-<n>" that is then renamed over path, so a crash or a
/// full disk half way never leaves a truncated file behind. Replacements of
/// one path by any number of processes take turns through the lock file
/// "<path>.lock" (left in place), waiting up to lockWait for it; whoever holds
/// it also removes the temporary files "<path>.tmp*" that a crashed writer
/// left behind.
Status replaceFile(const std::filesystem::path& path, std::string_view bytes,
                   std::chrono::milliseconds lockWait = kReplaceLockWait);

}  // namespace marlix
