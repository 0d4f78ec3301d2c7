#include "platform/files.hpp"
#include "platform/utf16_windows.hpp"

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <new>
#include <utility>

namespace platform {
namespace {

// Every file here lets others read, write, rename over and delete it while it
// is open: a reader must never make a save's rename fail.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The largest single ReadFile or WriteFile; longer transfers loop.
constexpr std::size_t kChunk = 1u << 20;

std::unexpected<std::string> lastError() {
  const DWORD error = GetLastError();
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      error, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::wstring text = buffer != nullptr ? std::wstring(buffer, length) : std::wstring();
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (std::iswspace(text.back()) || text.back() == L'.' || text.back() == L'\x3002')) {
    text.pop_back();
  }
  const std::string number = "Windows error " + std::to_string(error);
  const std::string message = narrow(text);
  return std::unexpected(message.empty() ? number : message + " (" + number + ")");
}

HANDLE native(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

std::intptr_t stored(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

}  // namespace

std::expected<File, std::string> File::createNew(const std::filesystem::path& path) noexcept {
  // CREATE_NEW refuses any existing name; with FILE_FLAG_OPEN_REPARSE_POINT a
  // symbolic link or junction there is never resolved. The file gets the
  // access rights the folder passes on.
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return lastError();
  return File(stored(handle));
}

std::expected<File, std::string> File::openRead(const std::filesystem::path& path) noexcept {
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return lastError();
  File file(stored(handle));
  if (GetFileType(handle) != FILE_TYPE_DISK) return std::unexpected(std::string("not a regular file"));
  return file;
}

std::expected<File, std::string> File::openLock(const std::filesystem::path& path) noexcept {
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return lastError();
  File file(stored(handle));
  if (GetFileType(handle) != FILE_TYPE_DISK) return std::unexpected(std::string("not a regular file"));
  return file;
}

std::expected<std::uint64_t, std::string> File::size() const noexcept {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(native(handle_), &size)) return lastError();
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::expected<std::string, std::string> File::read(std::size_t count) noexcept {
  try {
    std::string bytes(count, '\0');
    std::size_t got = 0;
    while (got < count) {
      const DWORD want = static_cast<DWORD>(std::min(count - got, kChunk));
      DWORD n = 0;
      if (!ReadFile(native(handle_), bytes.data() + got, want, &n, nullptr)) return lastError();
      if (n == 0) break;
      got += n;
    }
    bytes.resize(got);
    return bytes;
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
  }
}

std::expected<void, std::string> File::write(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const DWORD want = static_cast<DWORD>(std::min(bytes.size(), kChunk));
    DWORD n = 0;
    if (!WriteFile(native(handle_), bytes.data(), want, &n, nullptr)) return lastError();
    if (n == 0) return std::unexpected(std::string("nothing written"));
    bytes.remove_prefix(n);
  }
  return {};
}

std::expected<void, std::string> File::sync() noexcept {
  if (!FlushFileBuffers(native(handle_))) return lastError();
  return {};
}

std::expected<bool, std::string> File::tryLock() noexcept {
  // Byte-range locks belong to the handle, so two opens of the lock file in
  // one process exclude each other just as two processes do.
  OVERLAPPED at{};
  if (!LockFileEx(native(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                  &at)) {
    if (GetLastError() == ERROR_LOCK_VIOLATION) return false;
    return lastError();
  }
  locked_ = true;
  return true;
}

std::expected<void, std::string> File::close() noexcept {
  if (handle_ == -1) return {};
  HANDLE handle = native(std::exchange(handle_, -1));
  // The system frees the locks of a closed handle only eventually, so unlock
  // first: the next saver should not have to wait for it.
  if (std::exchange(locked_, false)) {
    OVERLAPPED at{};
    (void)UnlockFileEx(handle, 0, MAXDWORD, MAXDWORD, &at);
  }
  if (!CloseHandle(handle)) return lastError();
  return {};
}

unsigned long processId() noexcept { return GetCurrentProcessId(); }

}  // namespace platform
