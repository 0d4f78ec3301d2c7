#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <initializer_list>
#include <cwchar>
#include <limits>

#include "files.hpp"
#include "platform.hpp"
#include "removal_script.hpp"

namespace fs = std::filesystem;

namespace uninstaller::platform {
namespace {

constexpr std::string_view kClient = "Marlix.exe";

std::wstring widen(std::string_view text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return {};
  }
  const int size = static_cast<int>(text.size());
  const int needed = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  if (needed <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), needed);
  return wide;
}

std::string narrow(const wchar_t* text, std::size_t length) {
  if (length == 0 || length > static_cast<std::size_t>(std::numeric_limits<int>::max())) return {};
  const int size = static_cast<int>(length);
  const int needed = WideCharToMultiByte(CP_UTF8, 0, text, size, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return {};
  std::string utf8(static_cast<std::size_t>(needed), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, size, utf8.data(), needed, nullptr, nullptr);
  return utf8;
}

/// Closes the handle it owns.
class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset() {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_;
};

bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

void writeTo(DWORD which, std::string_view text) {
  if (text.empty()) return;
  HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;

  if (isConsole(handle)) {
    const std::wstring wide = widen(text);
    // Older consoles reject very large single writes, so write in slices,
    // never splitting a surrogate pair.
    constexpr std::size_t kSlice = 8192;
    std::size_t offset = 0;
    while (offset < wide.size()) {
      std::size_t count = std::min(kSlice, wide.size() - offset);
      if (offset + count < wide.size() && IS_HIGH_SURROGATE(wide[offset + count - 1])) --count;
      DWORD written = 0;
      if (!WriteConsoleW(handle, wide.data() + offset, static_cast<DWORD>(count), &written, nullptr) ||
          written == 0) {
        return;
      }
      offset += written;
    }
    return;
  }

  while (!text.empty()) {
    const DWORD count = static_cast<DWORD>(
        std::min<std::size_t>(text.size(), std::numeric_limits<DWORD>::max()));
    DWORD written = 0;
    if (!WriteFile(handle, text.data(), count, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

/// Console input already converted to UTF-8 but not yet handed out, and a
/// high surrogate whose partner has not been read yet.
struct ConsoleInput {
  std::string pending;
  wchar_t highSurrogate = 0;
};

ConsoleInput& consoleInput() {
  static ConsoleInput input;
  return input;
}

/// Refills the pending console text; false at the end of input.
bool readConsole(HANDLE handle, ConsoleInput& input) {
  wchar_t wide[1025];
  std::size_t start = 0;
  if (input.highSurrogate != 0) {
    wide[0] = input.highSurrogate;
    input.highSurrogate = 0;
    start = 1;
  }
  DWORD got = 0;
  if (!ReadConsoleW(handle, wide + start, static_cast<DWORD>(1024), &got, nullptr) || got == 0) {
    return false;
  }
  // Ctrl+Z typed at the start of a line is how a console ends its input.
  if (wide[start] == 0x1A) return false;
  std::size_t length = start + got;
  if (IS_HIGH_SURROGATE(wide[length - 1])) input.highSurrogate = wide[--length];
  input.pending += narrow(wide, length);
  return true;
}

std::wstring quoteArgument(std::wstring_view argument) {
  if (argument.empty()) return L"\"\"";
  if (argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(argument);
  // The rules of CommandLineToArgvW: backslashes are literal except before a
  // double quote, where they must be doubled and the quote escaped.
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  quoted += L'"';
  return quoted;
}

/// Full path of a program in the system folder. A bare name would be looked
/// up in the application's and the current folder first, where anything
/// could be planted under that name.
std::wstring systemProgram(std::wstring_view name) {
  wchar_t folder[MAX_PATH + 1] = {};
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) return {};
  return std::wstring(folder, length) + L"\\" + std::wstring(name);
}

std::wstring commandLine(const std::wstring& program, std::initializer_list<std::wstring_view> args) {
  std::wstring line = quoteArgument(program);
  for (std::wstring_view arg : args) line += L" " + quoteArgument(arg);
  return line;
}

enum class Output { Capture, Discard };

struct Finished {
  DWORD exitCode = 1;
  std::string output;
};

/// Runs a system program to its end, its input and error output empty.
std::optional<Finished> runProgram(std::wstring_view name, std::initializer_list<std::wstring_view> args,
                                   Output output) {
  const std::wstring program = systemProgram(name);
  if (program.empty()) return std::nullopt;
  std::wstring line = commandLine(program, args);

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!nul) return std::nullopt;
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (output == Output::Capture && !CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) return std::nullopt;
  Handle reader(readEnd);
  Handle writer(writeEnd);
  if (reader) SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul.get();
  startup.hStdOutput = writer ? writer.get() : nul.get();
  startup.hStdError = nul.get();
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &info)) {
    return std::nullopt;
  }
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  // Only the child may hold the writing end, or the pipe never reports its end.
  writer.reset();
  nul.reset();

  Finished finished;
  if (reader) {
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(reader.get(), chunk, sizeof chunk, &got, nullptr) && got > 0) {
      finished.output.append(chunk, got);
    }
  }
  WaitForSingleObject(process.get(), INFINITE);
  if (!GetExitCodeProcess(process.get(), &finished.exitCode)) finished.exitCode = 1;
  return finished;
}

std::wstring tempFolder() {
  wchar_t buffer[MAX_PATH + 2] = {};
  const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  if (length == 0 || length > MAX_PATH + 1) return {};
  return std::wstring(buffer, length);
}

bool writeWholeFile(const fs::path& path, std::string_view bytes) {
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                          nullptr));
  if (!file) return false;
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written == 0) {
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace

std::vector<std::string> shippedFileNames() { return {"WebView2Loader.dll", "marlix-cli.exe"}; }

std::string_view clientExecutableName() { return kClient; }

std::vector<std::string> arguments(int, char**) {
  // The C runtime's argv is in the ANSI code page; the wide command line is not.
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(narrow(wide[i], wcslen(wide[i])));
  LocalFree(wide);
  return args;
}

fs::path executablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  // A path longer than the buffer is cut off silently, so grow until it fits.
  while (buffer.size() <= 32768 * 2) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) return fs::path(buffer.substr(0, length));
    buffer.resize(buffer.size() * 2);
  }
  return {};
}

std::optional<fs::path> roamingAppData() {
  wchar_t small[MAX_PATH + 1] = {};
  DWORD length = GetEnvironmentVariableW(L"APPDATA", small, MAX_PATH + 1);
  if (length == 0) return std::nullopt;
  if (length <= MAX_PATH) return fs::path(std::wstring(small, length));
  std::wstring value(length, L'\0');
  length = GetEnvironmentVariableW(L"APPDATA", value.data(), length);
  if (length == 0 || length >= value.size()) return std::nullopt;
  value.resize(length);
  return fs::path(value);
}

bool isLink(const fs::path& path) {
  // The C++ library's symlink_status follows links on this platform, so ask
  // for the reparse tag. Other reparse points, such as cloud-file
  // placeholders, hold their own content and count as ordinary entries.
  WIN32_FIND_DATAW data{};
  HANDLE found = FindFirstFileW(path.c_str(), &data);
  if (found == INVALID_HANDLE_VALUE) return false;
  FindClose(found);
  return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (data.dwReserved0 == IO_REPARSE_TAG_SYMLINK || data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
}

void writeOut(std::string_view text) { writeTo(STD_OUTPUT_HANDLE, text); }

void writeErr(std::string_view text) { writeTo(STD_ERROR_HANDLE, text); }

std::size_t readIn(char* buffer, std::size_t size) {
  HANDLE handle = GetStdHandle(STD_INPUT_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || size == 0) return 0;

  ConsoleInput& input = consoleInput();
  if (input.pending.empty() && isConsole(handle)) {
    // A line may convert to nothing (a lone surrogate), so read until there is text.
    while (input.pending.empty()) {
      if (!readConsole(handle, input)) return 0;
    }
  }
  if (!input.pending.empty()) {
    const std::size_t count = std::min(size, input.pending.size());
    std::copy_n(input.pending.data(), count, buffer);
    input.pending.erase(0, count);
    return count;
  }

  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, std::numeric_limits<DWORD>::max()));
  // A pipe whose writer has gone fails with ERROR_BROKEN_PIPE: the end of input.
  if (!ReadFile(handle, buffer, want, &got, nullptr)) return 0;
  return got;
}

bool clientRunning() {
  const std::wstring filter = L"IMAGENAME eq " + widen(kClient);
  const std::optional<Finished> listed = runProgram(L"tasklist.exe", {L"/FI", filter, L"/NH"}, Output::Capture);
  return listed && listed->exitCode == 0 && listed->output.find(kClient) != std::string::npos;
}

void stopClient() { runProgram(L"taskkill.exe", {L"/IM", widen(kClient), L"/F"}, Output::Discard); }

bool startSelfRemoval(const fs::path& executable, const fs::path& folder) {
  const std::wstring temp = tempFolder();
  if (temp.empty()) return false;
  const fs::path script = fs::path(temp) / L"marlix-uninstall.bat";
  const BatchRemoval removal = batchScript(pathText(executable), pathText(folder));
  if (!writeWholeFile(script, removal.script)) return false;
  // cmd and the script it starts inherit our environment; we end right after.
  for (const auto& [name, value] : removal.environment) {
    if (!SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str())) return false;
  }

  const std::wstring cmd = systemProgram(L"cmd.exe");
  if (cmd.empty()) return false;
  std::wstring line = commandLine(cmd, {L"/C", L"start", L"/b", L"", script.native()});
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // The script shares our console but no handles, and runs in the temporary
  // folder: a process whose current folder is the installation folder would
  // keep it from being removed.
  if (!CreateProcessW(cmd.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, temp.c_str(), &startup,
                      &info)) {
    return false;
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return true;
}

}  // namespace uninstaller::platform
