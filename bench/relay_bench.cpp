// Loopback benchmark of the whole relay path with real processes: a
// marlix-relay, and `marlix-cli host` signed in to it and hosting a room for
// the benchmark's game server. Every figure is taken twice in the same run:
// with the player connected straight to the game, and through the room's
// join port (player -> marlix-relay -> link -> marlix-cli host -> game).
//
//   relay_bench [--quick] [--json FILE] [--relay PATH] [--cli PATH]
//               [--keep-relay-log FILE]
//
// PATHs default to the build's own marlix-relay and marlix-cli beside this
// program's folder. The relay is started with a per-address connection limit
// high enough for the many-streams case; a streams-per-room option is passed
// when the relay offers one. Exit status as link_bench's.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bench_core.hpp"

extern char** environ;

namespace {

using namespace bench;
namespace fs = std::filesystem;

/// What a benchmark that gives up (die() exits at once, without unwinding)
/// must not leave behind: its child processes and its scratch folder.
struct Leftovers {
  std::mutex mu;
  std::vector<pid_t> children;
  fs::path folder;

  static Leftovers& get() {
    static Leftovers* leftovers = new Leftovers;  // used from an exit handler
    return *leftovers;
  }
  static void clear() {
    Leftovers& l = get();
    std::lock_guard lock(l.mu);
    for (const pid_t pid : l.children) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    l.children.clear();
    if (!l.folder.empty()) {
      std::error_code ignored;
      fs::remove_all(l.folder, ignored);
      l.folder.clear();
    }
  }
  void add(pid_t pid) {
    std::lock_guard lock(mu);
    children.push_back(pid);
  }
  void remove(pid_t pid) {
    std::lock_guard lock(mu);
    std::erase(children, pid);
  }
};

/// A child process whose standard output is a pipe read line by line and
/// whose standard error goes to a file.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& errorLog) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) die("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errorLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) die("cannot start " + args[0] + ": " + std::strerror(rc));
    Leftovers::get().add(pid_);
    out_ = pipeFds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      Leftovers::get().remove(pid_);
    }
    if (out_ >= 0) ::close(out_);
  }

  pid_t pid() const { return pid_; }

  /// Whether the process has ended (it is reaped then).
  bool exited() {
    int status = 0;
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    Leftovers::get().remove(pid_);
    pid_ = 0;
    return true;
  }

  /// The next line of output; nothing at its end or when timeout passed.
  std::optional<std::string> line(Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string out = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  /// Lines until one matches; its groups, or nothing.
  std::optional<std::smatch> waitFor(const std::regex& pattern, Clock::duration timeout, std::string& seen) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto got = line(deadline - Clock::now());
      if (!got) return std::nullopt;
      seen += *got + "\n";
      held_ = *got;
      std::smatch match;
      if (std::regex_search(held_, match, pattern)) return match;
    }
    return std::nullopt;
  }

  /// Sends sig and waits up to timeout for the exit; the exit status, or -1.
  int end(int sig, Clock::duration timeout) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        Leftovers::get().remove(pid_);
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = 0;
  int out_ = -1;
  std::string buffer_;
  std::string held_;  // the line a match refers to
};

/// Runs a program to its end; its standard output, or why it failed.
std::expected<std::string, std::string> run(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                            const fs::path& errorLog) {
  Child child(args, env, errorLog);
  std::string out;
  while (auto line = child.line(60s)) out += *line + "\n";
  const int status = child.end(0, 60s);
  if (status != 0) {
    std::string command;
    for (std::size_t i = 1; i < args.size() && i < 3; ++i) command += " " + args[i];
    return std::unexpected(fs::path(args[0]).filename().string() + command + " exited with " + std::to_string(status));
  }
  return out;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

/// The relay, a signed-in host and its room.
class RelayRig final : public Rig {
 public:
  RelayRig(const fs::path& relayPath, const fs::path& cliPath, std::uint16_t gamePort, std::string keepLog)
      : keepLog_(std::move(keepLog)) {
    char folder[] = "/tmp/marlix-relay-bench-XXXXXX";
    if (!::mkdtemp(folder)) die("mkdtemp failed");
    work_ = folder;
    {
      std::lock_guard lock(Leftovers::get().mu);
      Leftovers::get().folder = work_;
    }

    // The relay's own options: the many-streams case needs far more than 32
    // connections from 127.0.0.1, and as many streams in one room as the
    // relay can be told to allow.
    std::vector<std::string> args = {relayPath.string(), "--http-port", "0", "--link-port", "0", "--join-ports", "0"};
    args.insert(args.end(), {"--db", (work_ / "relay.db").string(), "--releases", (work_ / "releases").string()});
    args.insert(args.end(), {"--max-conns-per-ip", "4096"});
    const auto help = run({relayPath.string(), "--help"}, environment({}), work_ / "relay-help.log");
    if (!help) die("marlix-relay --help: " + help.error());
    std::smatch flag;
    if (std::regex_search(*help, flag, std::regex(R"((--[a-z-]*streams[a-z-]*))"))) {
      streamsFlag_ = flag[1];
      args.insert(args.end(), {streamsFlag_, "4096"});
    }
    relay_ = std::make_unique<Child>(args, environment({}), work_ / "relay.log");
    std::string seen;
    auto ready = relay_->waitFor(std::regex(R"(http=127\.0\.0\.1:(\d+) link=127\.0\.0\.1:(\d+))"), 30s, seen);
    if (!ready) die("marlix-relay did not start: " + seen + relayLog());
    const std::string httpPort = (*ready)[1];
    linkPort_ = (*ready)[2];

    // The host: a copy of marlix-cli in a folder of its own (its sign-in is
    // kept beside it), registered with the code the relay shows.
    fs::create_directories(work_ / "host");
    cli_ = work_ / "host" / "marlix-cli";
    fs::copy_file(cliPath, cli_);
    env_ = environment({"DOVREL_RELAY=http://127.0.0.1:" + httpPort, "USERNAME=bench"});
    const auto call = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {cli_.string(), "call"});
      auto out = run(args, env_, work_ / "cli.log");
      if (!out) die(out.error() + relayLog());
      return *out;
    };
    const std::string codeReply = call({"SendEmailCode", quoted("bench@example.com")});
    std::smatch code;
    if (!std::regex_search(codeReply, code, std::regex(R"re("devCode"\s*:\s*"(\d{6})")re"))) {
      die("no e-mail code in " + codeReply);
    }
    call({"Register", quoted("bench"), quoted("bench@example.com"), quoted("secret1"), quoted(code[1])});
    call({"Login", quoted("bench"), quoted("secret1"), "true"});

    host_ =
        std::make_unique<Child>(std::vector<std::string>{cli_.string(), "host", "--game-port", std::to_string(gamePort),
                                                         "--link-port", linkPort_, "--name", "bench"},
                                env_, work_ / "host.log");
    seen.clear();
    auto address = host_->waitFor(std::regex(R"(127\.0\.0\.1:(\d+))"), 30s, seen);
    if (!address) die("marlix-cli host printed no address: " + seen + relayLog());
    joinPort_ = static_cast<std::uint16_t>(std::stoi((*address)[1]));
    if (!host_->waitFor(std::regex("Ctrl\\+C"), 30s, seen)) die("marlix-cli host did not get ready: " + seen);
  }

  ~RelayRig() override {
    if (host_) host_->end(SIGINT, 10s);
    if (relay_) relay_->end(SIGTERM, 10s);
    if (!keepLog_.empty()) {
      std::error_code ignored;
      fs::copy_file(work_ / "relay.log", keepLog_, fs::copy_options::overwrite_existing, ignored);
    }
    host_.reset();
    relay_.reset();
    Leftovers::clear();
  }

  std::expected<ConnPtr, std::string> dialVia() override { return TcpConn::connect("127.0.0.1", joinPort_, 10s); }

  /// A case that broke the link leaves the host to restart it at its next
  /// heartbeat; the next case waits until a stream gets through again.
  void freshen() override {
    if (hostExited()) die("marlix-cli host exited; its log:\n" + readFile(work_ / "host.log"));
    const auto deadline = Clock::now() + 60s;
    std::string last;
    while (Clock::now() < deadline) {
      auto probe = openStream([this] { return dialVia(); }, kEcho, 0, 2s);
      if (probe) {
        (*probe)->shutdown();
        return;
      }
      last = probe.error();
      std::this_thread::sleep_for(200ms);
    }
    die("no stream gets through the relay any more: " + last + relayLog());
  }

  ProcStatus hostStatus() override { return procStatus(std::to_string(host_->pid())); }
  std::string hostLabel() override { return "the marlix-cli host process"; }
  std::uint16_t joinPort() const { return joinPort_; }
  const std::string& linkPort() const { return linkPort_; }
  const std::string& streamsFlag() const { return streamsFlag_; }

  /// The relay's diagnostics so far, counted by kind.
  std::map<std::string, int> relayDiagnostics() const {
    std::map<std::string, int> counts;
    std::istringstream log(readFile(work_ / "relay.log"));
    std::string line;
    const std::regex stream(R"(stream \d+ closed: (.*))");
    while (std::getline(log, line)) {
      std::smatch m;
      if (std::regex_search(line, m, stream)) {
        ++counts["stream closed: " + m[1].str()];
      } else if (line.find("link closed") != std::string::npos || line.find("link refused") != std::string::npos) {
        ++counts[line.substr(line.find("link"))];
      }
    }
    return counts;
  }

 private:
  static std::vector<std::string> environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (entry.starts_with("DOVREL_") || entry.starts_with("MARLIX_RELAY_") || entry.starts_with("USERNAME=")) {
        continue;
      }
      env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  static std::string readFile(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  std::string relayLog() const { return "\n--- marlix-relay's log ---\n" + readFile(work_ / "relay.log"); }

  bool hostExited() { return host_->exited(); }

  fs::path work_;
  fs::path cli_;
  std::string keepLog_;
  std::vector<std::string> env_;
  std::string linkPort_;
  std::string streamsFlag_;
  std::uint16_t joinPort_ = 0;
  std::unique_ptr<Child> relay_;
  std::unique_ptr<Child> host_;
};

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::string json = "relay_bench.json";
  std::string keepLog;
  const fs::path build = fs::canonical("/proc/self/exe").parent_path().parent_path();
  fs::path relayPath = build / "relay" / "marlix-relay";
  fs::path cliPath = build / "client" / "marlix-cli";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--quick") {
      quick = true;
    } else if (arg == "--json" && hasValue) {
      json = argv[++i];
    } else if (arg == "--relay" && hasValue) {
      relayPath = argv[++i];
    } else if (arg == "--cli" && hasValue) {
      cliPath = argv[++i];
    } else if (arg == "--keep-relay-log" && hasValue) {
      keepLog = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: relay_bench [--quick] [--json FILE] [--relay PATH] [--cli PATH] [--keep-relay-log FILE]\n");
      return 2;
    }
  }
  // A thousand streams take four descriptors each in this process and the
  // children (which inherit the limit).
  raiseFileLimit();
  ::signal(SIGPIPE, SIG_IGN);
  std::atexit(Leftovers::clear);

  GameServer game;
  bool met = false;
  std::map<std::string, std::string> context;
  {
    RelayRig rig(relayPath, cliPath, game.port(), keepLog);
    Report report("relay_bench", "via relay", quick);
    context["path"] = "player -> marlix-relay join port -> link -> marlix-cli host -> game";
    context["relayStreamsFlag"] = rig.streamsFlag().empty() ? "none offered" : rig.streamsFlag() + " 4096";
    if (rig.streamsFlag().empty()) {
      report.text("marlix-relay offers no streams-per-room option: at most 256 streams per room");
    }
    met = runSuite(report, rig, game, suiteOptions(quick));
    for (const auto& [what, count] : rig.relayDiagnostics()) {
      report.text("marlix-relay logged " + std::to_string(count) + " x \"" + what + "\"");
    }
    if (!report.write(json, context)) {
      std::fprintf(stderr, "relay_bench: cannot write %s\n", json.c_str());
      return 2;
    }
  }
  std::printf("figures written to %s; targets %s\n", json.c_str(), met ? "met" : "MISSED");
  return met || quick ? 0 : 1;
}
