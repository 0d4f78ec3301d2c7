#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace platform {
namespace {

constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;

std::string reason(int error) { return std::generic_category().message(error); }

std::unexpected<std::string> lastError() { return std::unexpected(reason(errno)); }

int fd(std::intptr_t handle) { return static_cast<int>(handle); }

// Whether an open descriptor is a regular file (not a pipe, device or folder).
std::expected<void, std::string> regularFile(int opened) {
  struct stat info {};
  if (::fstat(opened, &info) != 0) return lastError();
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a regular file"));
  return {};
}

}  // namespace


std::expected<File, std::string> File::createNew(const std::filesystem::path& path) noexcept {
  // O_EXCL already refuses any existing name, a dangling link included;
  // O_NOFOLLOW states the intent once more.
  const int opened = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOwnerOnly);
  if (opened < 0) return lastError();
  return File(opened);
}

std::expected<File, std::string> File::openRead(const std::filesystem::path& path) noexcept {
  // Without O_NONBLOCK, opening a pipe would wait for a writer forever.
  const int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (opened < 0) return lastError();
  File file(opened);  // closes the descriptor on every failure below
  if (auto regular = regularFile(opened); !regular) return std::unexpected(regular.error());
  return file;
}

std::expected<File, std::string> File::openLock(const std::filesystem::path& path) noexcept {
  const int opened = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, kOwnerOnly);
  if (opened < 0) return lastError();
  File file(opened);  // closes the descriptor on every failure below
  if (auto regular = regularFile(opened); !regular) return std::unexpected(regular.error());
  return file;
}

std::expected<std::uint64_t, std::string> File::size() const noexcept {
  struct stat info {};
  if (::fstat(fd(handle_), &info) != 0) return lastError();
  return static_cast<std::uint64_t>(info.st_size);
}

std::expected<std::string, std::string> File::read(std::size_t count) noexcept {
  try {
    std::string bytes(count, '\0');
    std::size_t got = 0;
    while (got < count) {
      const ssize_t n = ::read(fd(handle_), bytes.data() + got, count - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return lastError();
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
  }
}

std::expected<void, std::string> File::write(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd(handle_), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> File::sync() noexcept {
  if (::fsync(fd(handle_)) != 0) return lastError();
  return {};
}

std::expected<bool, std::string> File::tryLock() noexcept {
  // flock locks belong to the open file, so two opens of the lock file in
  // one process exclude each other just as two processes do.
  while (::flock(fd(handle_), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return lastError();
  }
  locked_ = true;
  return true;
}

std::expected<void, std::string> File::close() noexcept {
  if (handle_ < 0) return {};
  if (locked_) (void)::flock(fd(handle_), LOCK_UN);
  locked_ = false;
  // The descriptor is gone after close() whatever it reports; never retry.
  const int result = ::close(fd(std::exchange(handle_, -1)));
  if (result != 0 && errno != EINTR) return lastError();
  return {};
}

unsigned long processId() noexcept { return static_cast<unsigned long>(::getpid()); }

}  // namespace platform
