#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "files.hpp"
#include "platform.hpp"
#include "removal_script.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace uninstaller::platform {
namespace {

constexpr std::string_view kClient = "Marlix";

std::optional<std::string> nonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // A closed pipe or a full disk: nothing sensible left to do.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<std::string> readSmallFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// A process as seen in /proc; the start time tells a reused process id apart.
struct Process {
  pid_t pid = 0;
  unsigned long long startTime = 0;
};

struct ProcessStat {
  std::string name;
  char state = '?';
  unsigned long long startTime = 0;
};

std::optional<ProcessStat> readStat(pid_t pid) {
  const std::optional<std::string> stat =
      readSmallFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // "pid (name) state ..."; the name itself may hold spaces and parentheses.
  const std::size_t open = stat->find('(');
  const std::size_t close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open ||
      close + 2 >= stat->size()) {
    return std::nullopt;
  }
  ProcessStat result;
  result.name = stat->substr(open + 1, close - open - 1);
  result.state = (*stat)[close + 2];
  // The start time is field 22; the state after the name is field 3.
  std::size_t position = close + 2;
  for (int field = 3; field < 22; ++field) {
    position = stat->find(' ', position);
    if (position == std::string::npos) return std::nullopt;
    ++position;
  }
  result.startTime = std::strtoull(stat->c_str() + position, nullptr, 10);
  return result;
}

bool ended(const ProcessStat& stat) { return stat.state == 'Z' || stat.state == 'X'; }

/// The executable's file name; a deleted executable shows as "name (deleted)".
std::string executableName(pid_t pid) {
  std::error_code error;
  const fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error) return {};
  std::string name = target.filename().string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  return name;
}

std::vector<Process> findClients() {
  std::vector<Process> clients;
  std::error_code error;
  fs::directory_iterator it("/proc", error);
  if (error) return clients;
  const pid_t self = ::getpid();
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    const std::string entry = it->path().filename().string();
    if (entry.empty() || entry.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(entry.c_str(), nullptr, 10));
    if (pid == self) continue;
    const std::optional<ProcessStat> stat = readStat(pid);
    if (!stat || ended(*stat)) continue;
    if (stat->name == kClient || executableName(pid) == kClient) {
      clients.push_back(Process{pid, stat->startTime});
    }
  }
  return clients;
}

bool stillRunning(const Process& process) {
  const std::optional<ProcessStat> stat = readStat(process.pid);
  return stat && stat->startTime == process.startTime && !ended(*stat);
}

/// Sends the signal to every process still running and waits up to the time
/// limit for them to end; keeps the ones that are left.
void signalAndWait(std::vector<Process>& processes, int signal, std::chrono::milliseconds limit) {
  std::erase_if(processes, [signal](const Process& process) {
    if (!stillRunning(process)) return true;
    // One that has gone meanwhile or may not be signalled is not waited for.
    return ::kill(process.pid, signal) != 0;
  });
  // Processes that are not our children cannot be waited for, so poll.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::erase_if(processes, [](const Process& process) { return !stillRunning(process); });
    if (processes.empty() || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

// The tray icon is written beside the client as a PNG here.
std::vector<std::string> shippedFileNames() { return {"icon.png", "marlix-cli"}; }

std::string_view clientExecutableName() { return kClient; }

std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return args;
}

fs::path executablePath() {
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : path;
}

std::optional<fs::path> roamingAppData() {
  if (auto appData = nonEmptyEnv("APPDATA")) return fs::path(*appData);
  if (auto config = nonEmptyEnv("XDG_CONFIG_HOME")) return fs::path(*config);
  if (auto home = nonEmptyEnv("HOME")) return fs::path(*home) / ".config";
  return std::nullopt;
}

bool isLink(const fs::path& path) {
  std::error_code error;
  return fs::is_symlink(fs::symlink_status(path, error));
}

void writeOut(std::string_view text) { writeAll(STDOUT_FILENO, text); }

void writeErr(std::string_view text) { writeAll(STDERR_FILENO, text); }

std::size_t readIn(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

bool clientRunning() { return !findClients().empty(); }

void stopClient() {
  std::vector<Process> clients = findClients();
  // A polite request first, so the client can leave its room.
  signalAndWait(clients, SIGTERM, std::chrono::seconds(3));
  signalAndWait(clients, SIGKILL, std::chrono::seconds(2));
}

bool startSelfRemoval(const fs::path& executable, const fs::path& folder) {
  const fs::path tempFolder = nonEmptyEnv("TMPDIR").value_or("/tmp");
  const fs::path script = tempFolder / "marlix-uninstall.sh";

  // The shell reads a script as it goes, so an older script that is still
  // running must keep its own file: write a new one and rename it into place.
  fs::path staging = script;
  staging += "." + std::to_string(::getpid());
  {
    std::ofstream file(staging, std::ios::binary | std::ios::trunc);
    file << shellScript(pathText(executable), pathText(folder));
    file.close();
    if (!file) {
      std::error_code ignored;
      fs::remove(staging, ignored);
      return false;
    }
  }
  std::error_code error;
  fs::rename(staging, script, error);
  if (error) {
    fs::remove(staging, error);
    return false;
  }

  // Its own session and no inherited output, so that neither the terminal
  // closing nor a reader waiting for the end of our output holds it up.
  posix_spawn_file_actions_t files;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&files);
  posix_spawnattr_init(&attributes);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  sigset_t noSignals;
  sigemptyset(&noSignals);
  posix_spawnattr_setsigmask(&attributes, &noSignals);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const std::string scriptText = script.string();
  char shell[] = "sh";
  std::vector<char> scriptArg(scriptText.begin(), scriptText.end());
  scriptArg.push_back('\0');
  char* argv[] = {shell, scriptArg.data(), nullptr};
  pid_t pid = 0;
  const int result = posix_spawn(&pid, "/bin/sh", &files, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) {
    fs::remove(script, error);
    return false;
  }
  return true;
}

}  // namespace uninstaller::platform
