// Headless hosting: create a room for a local game server, keep it alive the
// way the window does, and leave it on Ctrl+C.

#include "cli/host.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <map>
#include <thread>

#include "app/app.hpp"
#include "platform/http.hpp"
#include "platform/interrupt.hpp"
#include "platform/system.hpp"

namespace {

constexpr std::chrono::seconds kHeartbeat{4};
/// Leaving on Ctrl+C is best effort: one attempt, this long at most.
constexpr std::chrono::seconds kLeaveLimit{3};

/// Ends the service request in flight as soon as Ctrl+C arrives, so the
/// command never waits for a slow service before it leaves. It keeps ending
/// new ones (a retry may start just after an abort) until the owner stops it.
class InterruptWatcher {
 public:
  InterruptWatcher()
      : thread_([this] {
          while (!stopped_.load()) {
            if (platform::waitForInterrupt(std::chrono::milliseconds(200))) {
              platform::httpAbortInFlight();
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
          }
        }) {}
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;
  ~InterruptWatcher() { stop(); }

  void stop() {
    stopped_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

constexpr const char* kHostUsage =
    "usage: marlix-cli host --game-port N [--name TEXT] [--kind mc|generic] [--private] [--link-port N]\n"
    "  Hosts a room for the game server listening on 127.0.0.1:N, using the stored sign-in\n"
    "  (marlix-cli call Login '\"account\"' '\"password\"' true). Ctrl+C leaves the room.\n";

struct HostOptions {
  std::int64_t gamePort = -1;
  std::string name;
  std::string kind = "generic";
  bool isPrivate = false;
  std::int64_t linkPort = lan::kRelayLinkPort;
};

bool parseInt(const std::string& text, std::int64_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

/// Options of the host command, or the reason they cannot be used.
marlix::Result<HostOptions> parseOptions(const std::vector<std::string>& args) {
  HostOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool hasValue = i + 1 < args.size();
    if (arg == "--private") {
      options.isPrivate = true;
    } else if ((arg == "--game-port" || arg == "--link-port") && hasValue) {
      std::int64_t& target = arg == "--game-port" ? options.gamePort : options.linkPort;
      if (!parseInt(args[++i], target) || target < 1 || target > 65535) {
        return marlix::fail(arg + " takes a port number from 1 to 65535");
      }
    } else if (arg == "--name" && hasValue) {
      options.name = args[++i];
    } else if (arg == "--kind" && hasValue) {
      options.kind = args[++i];
      if (options.kind != "mc" && options.kind != "generic") return marlix::fail("--kind is mc or generic");
    } else {
      return marlix::fail("unknown or incomplete option: " + arg);
    }
  }
  if (options.gamePort < 0) return marlix::fail("--game-port is required");
  return options;
}

void say(const std::string& line) { platform::writeStdout(line + "\n"); }

/// Prints who joined and who left since the last view.
void reportMembers(const marlix::RoomView& before, const marlix::RoomView& after) {
  std::map<std::string, std::string> old, now;
  for (const auto& m : before.Members) old[m.User] = m.Name;
  for (const auto& m : after.Members) now[m.User] = m.Name;
  for (const auto& [user, name] : now) {
    if (!old.contains(user)) say("成员加入：" + name + "（" + user + "）");
  }
  for (const auto& [user, name] : old) {
    if (!now.contains(user)) say("成员离开：" + name + "（" + user + "）");
  }
}

}  // namespace

int hostCommand(const std::vector<std::string>& args) {
  auto options = parseOptions(args);
  if (!options) {
    platform::writeStderr(options.error() + "\n" + kHostUsage);
    return 2;
  }
  platform::catchInterrupts();
  InterruptWatcher watcher;
  const auto interrupted = [] { return platform::waitForInterrupt(std::chrono::milliseconds(0)); };

  auto app = marlix::NewApp();
  app->linkPort = options->linkPort;
  const marlix::BootView boot = app->Bootstrap();
  if (interrupted()) return 1;
  if (!boot.Online) {
    platform::writeStderr("连不上联机服务端（" + app->relayURL() + "）\n");
    return 1;
  }
  if (!boot.LoggedIn) {
    platform::writeStderr("还没有登录：先运行 marlix-cli call Login '\"账号\"' '\"密码\"' true\n");
    return 1;
  }
  const std::string name = options->name.empty() ? boot.Nickname + "的房间" : options->name;

  auto created = app->CreateRoom(name, options->kind, options->isPrivate, options->gamePort, 0);
  if (!created && interrupted()) return 1;
  if (!created) {
    platform::writeStderr(created.error() + "\n");
    return 1;
  }
  say("房间号：" + created->ID);
  say("联机地址：" + created->VirtualAddress + "（让朋友在游戏里连接这个地址）");
  say("本机游戏端口：" + std::to_string(created->GamePort));
  if (!created->Note.empty()) say("提示：" + created->Note);
  say("按 Ctrl+C 离开并解散房间");

  marlix::RoomView last = *created;
  int exitCode = 0;
  while (!platform::waitForInterrupt(kHeartbeat)) {
    auto state = app->RoomState();
    if (interrupted()) break;
    if (!state) {
      platform::writeStderr(state.error() + "\n");
      if (state.error() == "房间已解散") {
        exitCode = 1;
        break;
      }
      continue;  // the service may be back at the next heartbeat
    }
    reportMembers(last, *state);
    last = std::move(*state);
  }
  watcher.stop();
  app->timing.requestLimit = kLeaveLimit;
  app->timing.postAttempts = 1;
  (void)app->LeaveRoom();
  say("已离开房间");
  return exitCode;
}
