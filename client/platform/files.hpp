#pragma once
// Files opened the careful way: created new and owner-only without following
// links, read with a bound, and locked against other processes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

/// An open file (a descriptor on POSIX, a HANDLE on Windows); closed, and
/// its lock released, when the object goes. Errors are the system's reason,
/// without the path.
class File {
 public:
  File() noexcept = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  /// Creates path for writing, readable and writable by its owner only
  /// (mode 0600 on POSIX; on Windows the folder's inherited access rights).
  /// Fails when anything exists at path, a link included: a link is never
  /// followed.
  static std::expected<File, std::string> createNew(const std::filesystem::path& path) noexcept;

  /// Opens an existing regular file for reading. Others may rename over it
  /// or delete it meanwhile; other kinds of file (pipes, devices) are refused.
  static std::expected<File, std::string> openRead(const std::filesystem::path& path) noexcept;

  /// Opens path as a lock file, creating it owner-only when missing; a link
  /// there is not followed.
  static std::expected<File, std::string> openLock(const std::filesystem::path& path) noexcept;

  /// The file's current size in bytes.
  std::expected<std::uint64_t, std::string> size() const noexcept;

  /// Up to count bytes from the current position; fewer only at the end.
  std::expected<std::string, std::string> read(std::size_t count) noexcept;

  std::expected<void, std::string> write(std::string_view bytes) noexcept;

  /// Waits until what was written is on the disk.
  std::expected<void, std::string> sync() noexcept;

  /// Takes an exclusive advisory lock on the whole file without waiting:
  /// true when taken, false when another open file holds it (in this
  /// process or any other).
  std::expected<bool, std::string> tryLock() noexcept;

  /// Releases the lock and closes, reporting a failure to close (which can
  /// be the first report of a failed write).
  std::expected<void, std::string> close() noexcept;

 private:
  explicit File(std::intptr_t handle) noexcept : handle_(handle) {}

  std::intptr_t handle_ = -1;
  bool locked_ = false;
};

/// The identifier of the running process.
unsigned long processId() noexcept;

}  // namespace platform
