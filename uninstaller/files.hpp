#pragma once
// File-system helpers: presence, sizes and removal of whole trees. Errors
// never escape as exceptions; they come back as values.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace uninstaller {

/// A path as UTF-8 text, with the platform's separators.
std::string pathText(const std::filesystem::path& path);

/// A path from UTF-8 text.
std::filesystem::path toPath(std::string_view utf8);

/// Whether an entry that is itself a link stands for what it leads to, or
/// only for the link.
enum class Links { Follow, Own };

/// Whether the file system can report on the entry: on what it leads to, or
/// with Links::Own on the entry itself, so that a dangling link counts.
bool isPresent(const std::filesystem::path& path, Links links = Links::Follow);

/// Bytes held by the entry: a file's size, or for a folder the sizes of all
/// non-folder entries below it, without following links below it. With
/// Links::Own an entry that is a link counts with its own size. Whatever
/// cannot be read counts as 0.
std::uint64_t entrySize(const std::filesystem::path& path, Links links = Links::Follow);

/// Whether the entry itself, not following a link, is something other than a
/// folder.
bool isNonFolder(const std::filesystem::path& path);

/// "%.1f MB" of the size in mebibytes.
std::string formatSize(std::uint64_t bytes);

/// Removes the entry with everything below it, carrying on past failures so
/// that as much as possible goes. Returns the text of the first failure.
std::optional<std::string> removeTree(const std::filesystem::path& path);

/// Number of entries directly in the folder; nullopt when it cannot be read.
std::optional<std::size_t> countEntries(const std::filesystem::path& folder);

}  // namespace uninstaller
