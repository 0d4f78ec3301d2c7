/*
 * Linux versions of the process and machine queries. Folders come from environment variables with
 * fixed fallbacks, the executable path from /proc/self/exe, and the host name from gethostname.
 * Output goes through the C streams as raw bytes, since text is already UTF-8.
 */
#include "platform/system.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace platform {
namespace {

// Environment values that are set but empty count as unset for folder lookups.
std::optional<std::string> nonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Loops because fwrite may take fewer bytes than asked. A short write that failed with EINTR is
// retried once the stream's error flag is cleared; any other stop drops the rest. The flush at the
// end makes the bytes leave now.
void writeAll(std::FILE* stream, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    std::size_t n = std::fwrite(text.data() + done, 1, text.size() - done, stream);
    if (n == 0) {
      if (std::ferror(stream) && errno == EINTR) {
        std::clearerr(stream);
        continue;
      }
      break;  // A closed pipe or a full disk: nothing sensible left to do.
    }
    done += n;
  }
  std::fflush(stream);
}

}  // namespace

std::string executablePath() {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    // readlink truncates silently, so a full buffer may mean a longer path.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    // Doubles from 256: a 300-byte path fills all 256 bytes, so the buffer grows to 512 and the
    // next try fits.
    buffer.resize(buffer.size() * 2);
  }
}

std::expected<std::string, std::string> roamingAppData() {
  if (auto appData = nonEmptyEnv("APPDATA")) return *appData;
  if (auto config = nonEmptyEnv("XDG_CONFIG_HOME")) return *config;
  if (auto home = nonEmptyEnv("HOME")) return *home + "/.config";
  return std::unexpected("no application-data folder: neither APPDATA, XDG_CONFIG_HOME nor HOME is set");
}

std::string tempDir() {
  if (auto dir = nonEmptyEnv("TMPDIR")) return *dir;
  return "/tmp";
}

std::string hostName() {
  char name[256] = {};
  // One byte is held back so the zeroed array stays terminated even when the name is cut short.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::optional<std::string> getEnv(const std::string& name) {
  // Unlike nonEmptyEnv, a set but empty variable gives "" here.
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void setEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  std::vector<std::string> args;
  // A negative argc reserves nothing, and the loop below runs zero times.
  args.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
  // Null entries become empty strings, so the vector always has argc elements.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return args;
}

void writeStdout(const std::string& text) { writeAll(stdout, text); }

void writeStderr(const std::string& text) { writeAll(stderr, text); }

std::tm localTime(std::time_t t) {
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

}  // namespace platform
