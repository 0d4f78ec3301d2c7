#include "platform/system.hpp"
#include "platform/utf16_windows.hpp"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <limits>

namespace platform {
namespace {

/// The console of the program that started this one, for a GUI program run
/// from a console window: it has no standard handles of its own, and its
/// fatal messages should still be seen there. INVALID_HANDLE_VALUE when
/// there is none.
HANDLE parentConsole() {
  static const HANDLE console = [] {
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return INVALID_HANDLE_VALUE;
    return CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
  }();
  return console;
}

void writeTo(DWORD which, FILE* crtStream, const std::string& text) {
  if (text.empty()) return;
  // Keep the order with anything the C runtime still buffers for the same stream.
  std::fflush(crtStream);
  HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) handle = parentConsole();
  if (handle == INVALID_HANDLE_VALUE) return;

  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode)) {
    const std::wstring wide = widen(text);
    // Older consoles reject single writes above roughly 64 KiB, so write in
    // slices, never splitting a surrogate pair.
    constexpr std::size_t kSlice = 8192;
    std::size_t offset = 0;
    while (offset < wide.size()) {
      std::size_t count = std::min(kSlice, wide.size() - offset);
      if (offset + count < wide.size() && IS_HIGH_SURROGATE(wide[offset + count - 1])) --count;
      DWORD written = 0;
      if (!WriteConsoleW(handle, wide.data() + offset, static_cast<DWORD>(count), &written,
                         nullptr) ||
          written == 0) {
        return;
      }
      offset += written;
    }
    return;
  }

  std::size_t offset = 0;
  while (offset < text.size()) {
    const DWORD count = static_cast<DWORD>(
        std::min<std::size_t>(text.size() - offset, std::numeric_limits<DWORD>::max()));
    DWORD written = 0;
    if (!WriteFile(handle, text.data() + offset, count, &written, nullptr) || written == 0) return;
    offset += written;
  }
}

}  // namespace

std::string executablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  // Long paths can exceed MAX_PATH; the call truncates silently and returns
  // the buffer size, so grow until the result fits.
  while (buffer.size() <= 32768 * 2) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) return narrow({buffer.data(), length});
    buffer.resize(buffer.size() * 2);
  }
  return {};
}

std::expected<std::string, std::string> roamingAppData() {
  std::optional<std::string> appData = getEnv("APPDATA");
  if (!appData || appData->empty()) {
    return std::unexpected(std::string("the APPDATA environment variable is not set"));
  }
  return *appData;
}

std::string tempDir() {
  wchar_t buffer[MAX_PATH + 2] = {};
  const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  if (length == 0 || length > MAX_PATH + 1) return {};
  std::wstring path(buffer, length);
  // "C:\" must keep its backslash: "C:" would name the drive's current folder.
  while (path.size() > 1 && (path.back() == L'\\' || path.back() == L'/') &&
         !(path.size() == 3 && path[1] == L':')) {
    path.pop_back();
  }
  return narrow(path);
}

std::string hostName() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return {};
  std::wstring name(size, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) return {};
  name.resize(size);
  return narrow(name);
}

std::optional<std::string> getEnv(const std::string& name) {
  const std::wstring wideName = widen(name);
  if (wideName.empty()) return std::nullopt;
  std::wstring value(256, L'\0');
  for (;;) {
    // A variable that is set but empty also yields 0, with the last error left
    // untouched; clearing it first tells the two apart.
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) return narrow({value.data(), length});
    // Too small: length is the size needed, terminator included.
    value.resize(length);
  }
}

void setEnv(const std::string& name, const std::optional<std::string>& value) {
  const std::wstring wideName = widen(name);
  if (wideName.empty()) return;
  if (!value) {
    _wputenv_s(wideName.c_str(), L"");
    SetEnvironmentVariableW(wideName.c_str(), nullptr);
    return;
  }
  const std::wstring wideValue = widen(*value);
  // The C runtime keeps its own copy of the environment for getenv(). Its
  // _wputenv_s treats an empty value as removal (also of the process
  // variable), so it goes first and SetEnvironmentVariableW has the last word.
  _wputenv_s(wideName.c_str(), wideValue.c_str());
  SetEnvironmentVariableW(wideName.c_str(), wideValue.c_str());
}

std::vector<std::string> commandLineArgs(int /*argc*/, char** /*argv*/) {
  // argv holds the arguments in the ANSI code page; the wide command line is
  // the only lossless source.
  int count = 0;
  LPWSTR* wideArgs = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wideArgs == nullptr) return {};
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    args.push_back(narrow(wideArgs[i]));
  }
  LocalFree(wideArgs);
  return args;
}

void writeStdout(const std::string& text) { writeTo(STD_OUTPUT_HANDLE, stdout, text); }

void writeStderr(const std::string& text) { writeTo(STD_ERROR_HANDLE, stderr, text); }

std::tm localTime(std::time_t t) {
  std::tm out{};
  localtime_s(&out, &t);
  return out;
}

}  // namespace platform
