/*
 * Implements the uninstaller's file-system helpers: UTF-8 path conversion, presence checks, size
 * measuring and formatting, tree removal and entry counting. Every call uses the error_code
 * overloads of std::filesystem, so failures turn into 0, false, nullopt or a message string rather
 * than exceptions. Links are recognised with platform::isLink. A link below a folder is measured
 * and removed as itself, never followed.
 */
#include "files.hpp"

#include <cstdio>
#include <system_error>
#include <vector>

#include "platform.hpp"

namespace fs = std::filesystem;

namespace uninstaller {
namespace {

// Builds the "<path>: <system message>" text used for every removal failure.
std::string failure(const fs::path& path, const std::error_code& error) {
  return pathText(path) + ": " + error.message();
}

/// A link counts with its own size, the length of what it points to.
std::uint64_t linkSize(const fs::path& path) {
  // An unreadable link counts as 0 bytes. Otherwise its size is the target's length in native path
  // characters, for example 5 for a target "a/b/c".
  std::error_code error;
  const fs::path target = fs::read_symlink(path, error);
  return error ? 0 : target.native().size();
}

}  // namespace

std::string pathText(const fs::path& path) {
  // u8string holds char8_t, and its bytes go unchanged into a plain std::string.
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

fs::path toPath(std::string_view utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

bool isPresent(const fs::path& path, Links links) {
  // With Links::Own a link is present even when it leads nowhere. Otherwise status follows the
  // link, and a dangling one fails or reads as not found.
  if (links == Links::Own && platform::isLink(path)) return true;
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  return !error && status.type() != fs::file_type::not_found;
}

bool isNonFolder(const fs::path& path) {
  // Every link counts as a non-folder, even one that leads to a folder.
  if (platform::isLink(path)) return true;
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  return !error && status.type() != fs::file_type::not_found && !fs::is_directory(status);
}

std::uint64_t entrySize(const fs::path& path, Links links) {
  if (links == Links::Own && platform::isLink(path)) return linkSize(path);
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error) return 0;
  if (!fs::is_directory(status)) {
    // file_size follows links, so with Links::Follow a link to a file counts with its target's
    // size.
    const std::uintmax_t size = fs::file_size(path, error);
    return error ? 0 : size;
  }

  // An explicit stack instead of recursive_directory_iterator: an unreadable
  // folder or entry is skipped on its own rather than ending the whole walk.
  std::uint64_t total = 0;
  std::vector<fs::path> folders{path};
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    fs::directory_iterator it(folder, error);
    // An unreadable folder adds nothing, but the walk goes on with the rest of the stack.
    if (error) continue;
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
      if (error) break;
      const fs::path& entry = it->path();
      std::error_code entryError;
      // Links below the folder count by their own size and are never descended into. A link to an
      // outside folder therefore cannot inflate the total or make the walk loop.
      if (platform::isLink(entry)) {
        total += linkSize(entry);
        continue;
      }
      // entryError is kept per entry, so one bad entry does not end the iteration that shares
      // error.
      const fs::file_status own = fs::status(entry, entryError);
      if (entryError) continue;
      if (fs::is_directory(own)) {
        folders.push_back(entry);
      } else {
        const std::uintmax_t size = fs::file_size(entry, entryError);
        if (!entryError) total += size;
      }
    }
  }
  return total;
}

std::string formatSize(std::uint64_t bytes) {
  char text[64];
  // Divides by 1048576, so 1572864 bytes prints "1.5 MB" and 0 prints "0.0 MB".
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
  return text;
}

std::optional<std::string> removeTree(const fs::path& path) {
  std::error_code error;
  // symlink_status looks at the entry itself. An error with type not_found means there is nothing
  // to remove, which is not a failure.
  const fs::file_status own = fs::symlink_status(path, error);
  if (error) {
    if (own.type() == fs::file_type::not_found) return std::nullopt;
    return failure(path, error);
  }

  // A link goes by itself; what it leads to is not ours to delete.
  std::optional<std::string> first;
  if (fs::is_directory(own) && !platform::isLink(path)) {
    // Collect the children first: an iterator may skip or repeat entries
    // when its folder changes under it.
    std::vector<fs::path> children;
    fs::directory_iterator it(path, error);
    // A listing failure is recorded, but removal still goes on with the children collected so far
    // and then the folder itself.
    if (error) {
      first = failure(path, error);
    } else {
      for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        children.push_back(it->path());
      }
      if (error) first = failure(path, error);
    }
    for (const fs::path& child : children) {
      // Recursion goes one level per folder depth. Only the first failure in visiting order is
      // kept, and later ones are dropped.
      std::optional<std::string> childFailure = removeTree(child);
      if (childFailure && !first) first = std::move(childFailure);
    }
  }

  // fs::remove deletes a file, a link or an empty folder. It fails on a folder that still holds
  // anything a child removal left behind.
  fs::remove(path, error);
  if (error && !first) first = failure(path, error);
  return first;
}

std::optional<std::size_t> countEntries(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return std::nullopt;
  std::size_t count = 0;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    // A failure partway through gives nullopt rather than a partial count.
    if (error) return std::nullopt;
    ++count;
  }
  return count;
}

}  // namespace uninstaller
