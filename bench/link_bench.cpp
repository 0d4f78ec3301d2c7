// Loopback benchmark of the host link engine. Every figure is taken twice in
// the same run: with the player connected straight to the game server, and
// through a minimal relay in this process that carries the player's
// connection as frames over the real engine's link (player -> relay -> link
// -> engine -> game and back), so the second path has three TCP hops each
// way. relay_bench takes the same figures through marlix-relay and
// `marlix-cli host` as processes.
//
//   link_bench [--quick] [--json FILE] [--no-window]
//
// The relay announces a per-stream window as marlix-relay does; with
// --no-window it speaks the link as a relay without windows does.
//
// The figures go to standard output as a table and to FILE (default
// link_bench.json). The full mode exits 1 when the path misses one of the
// targets; the quick mode (a smoke run for CI) only fails when the
// benchmark itself cannot run.

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_core.hpp"
#include "lan/frame.hpp"
#include "lan/link.hpp"
#include "lan/window.hpp"

namespace {

using namespace bench;

std::unique_ptr<platform::TcpListener> listenLoopback() {
  auto listener = platform::TcpListener::listen("127.0.0.1", 0);
  if (!listener) die("listen: " + listener.error());
  return std::move(*listener);
}

/// The relay side, cut down to what the benchmark needs: it accepts the
/// engine's link, accepts it with a PING, and carries each player connection
/// on its join port as one stream.
class BenchRelay {
 public:
  explicit BenchRelay(bool windowed)
      : windowed_(windowed), linkListener_(listenLoopback()), joinListener_(listenLoopback()) {
    linkThread_ = std::thread([this] { serveLink(); });
    acceptThread_ = std::thread([this] { acceptPlayers(); });
  }

  ~BenchRelay() {
    linkListener_->shutdown();
    joinListener_->shutdown();
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      if (link_) link_->shutdown();
      for (auto& [sid, player] : players_) player->conn->shutdown();
      linkReady_.notify_all();
      granted_.notify_all();
    }
    linkThread_.join();
    acceptThread_.join();  // after this no pump is added
    for (auto& thread : pumps_) thread.join();
  }

  std::uint16_t linkPort() const { return linkListener_->port(); }
  std::uint16_t joinPort() const { return joinListener_->port(); }

 private:
  /// One player: its connection and, on a windowed link, its windows.
  struct Player {
    ConnPtr conn;
    std::optional<lan::SendWindow> send;
    std::optional<lan::ReceiveWindow> receive;
  };

  void serveLink() {
    auto accepted = linkListener_->accept();
    if (!accepted) return;
    ConnPtr link = *accepted;
    std::string line;
    char c;
    while (line.empty() || line.back() != '\n') {
      if (!link->readFull({&c, 1})) return;
      line.push_back(c);
    }
    if (windowed_) (void)lan::writeFrame(*link, &writeMu_, lan::kWindow, 0, lan::windowPayload(lan::kDefaultWindow));
    (void)lan::writeFrame(*link, &writeMu_, lan::kPing, 0, {});
    // Read through the same buffered reader as the engine, so that this side
    // does not dominate the figures for the host's own path.
    lan::FrameReader reader(*link);
    if (windowed_) {
      // The host's answer comes first; players are opened only after it.
      auto answer = reader.next();
      if (!answer) return;  // stopped before the engine answered
      if (answer->type != lan::kWindow || answer->streamId != 0) die("the engine did not take the window");
    }
    {
      std::lock_guard lock(mu_);
      link_ = link;
      if (stopping_) link->shutdown();
      linkReady_.notify_all();
    }
    for (;;) {
      auto frame = reader.next();
      if (!frame) return;
      std::shared_ptr<Player> player;
      {
        std::lock_guard lock(mu_);
        if (auto it = players_.find(frame->streamId); it != players_.end()) player = it->second;
      }
      if (!player) continue;
      if (frame->type == lan::kData) {
        std::vector<std::string_view> batch{frame->payload};
        std::size_t bytes = frame->payload.size();
        while (reader.frameBuffered()) {
          const auto header = reader.peekHeader();
          if (header->type != lan::kData || header->streamId != frame->streamId) break;
          batch.push_back(reader.next()->payload);
          bytes += batch.back().size();
        }
        if (player->receive && !player->receive->receive(bytes)) die("the engine sent more than its window");
        if (!player->conn->writeAll(batch)) {
          player->conn->shutdown();
          continue;
        }
        if (player->receive) {
          if (const auto grant = player->receive->delivered(bytes)) {
            (void)lan::writeFrame(*link, &writeMu_, lan::kWindow, frame->streamId, lan::windowPayload(*grant));
          }
        }
      } else if (frame->type == lan::kWindow) {
        std::lock_guard lock(mu_);
        if (player->send) player->send->grant(lan::windowCount(frame->payload).value_or(0));
        granted_.notify_all();
      } else if (frame->type == lan::kClose) {
        player->conn->shutdown();
      }
    }
  }

  void acceptPlayers() {
    for (std::uint32_t sid = 1;; ++sid) {
      auto accepted = joinListener_->accept();
      if (!accepted) return;
      auto player = std::make_shared<Player>();
      player->conn = *accepted;
      if (windowed_) {
        player->send.emplace(lan::kDefaultWindow);
        player->receive.emplace(lan::kDefaultWindow);
      }
      ConnPtr link;
      {
        std::unique_lock lock(mu_);
        linkReady_.wait(lock, [&] { return link_ || stopping_; });
        if (stopping_) return;
        link = link_;
        players_[sid] = player;
      }
      (void)lan::writeFrame(*link, &writeMu_, lan::kOpen, sid, {});
      std::lock_guard lock(mu_);
      pumps_.emplace_back([this, link, player, sid] { pumpPlayer(*link, *player, sid); });
    }
  }

  void pumpPlayer(TcpConn& link, Player& player, std::uint32_t sid) {
    std::vector<char> buffer(lan::kMaxDataChunk);
    for (;;) {
      std::size_t allowed = buffer.size();
      if (player.send) {
        // No more than the engine has granted: the player is not read
        // until it grants more.
        std::unique_lock lock(mu_);
        granted_.wait(lock, [&] { return stopping_ || player.send->available() > 0; });
        if (stopping_) return;
        allowed = std::min<std::size_t>(allowed, player.send->available());
      }
      auto n = player.conn->readSome({buffer.data(), allowed});
      if (!n || *n == 0) break;
      if (player.send) {
        std::lock_guard lock(mu_);
        player.send->take(*n);
      }
      if (!lan::writeFrame(link, &writeMu_, lan::kData, sid, {buffer.data(), *n})) return;
    }
    (void)lan::writeFrame(link, &writeMu_, lan::kClose, sid, {});
  }

  const bool windowed_;
  std::unique_ptr<platform::TcpListener> linkListener_;
  std::unique_ptr<platform::TcpListener> joinListener_;
  std::mutex writeMu_;  // keeps frames whole on the link
  std::mutex mu_;       // guards the fields below and the players' windows
  std::condition_variable linkReady_;
  std::condition_variable granted_;
  ConnPtr link_;
  std::map<std::uint32_t, std::shared_ptr<Player>> players_;
  bool stopping_ = false;
  std::vector<std::thread> pumps_;
  std::thread linkThread_;
  std::thread acceptThread_;
};

/// The engine against the relay above; each case gets a new relay and link,
/// so a case that wrecks the link (a stalled game does today) leaves the
/// next one unharmed.
class EngineRig final : public Rig {
 public:
  EngineRig(std::uint16_t gamePort, bool windowed) : gamePort_(gamePort), windowed_(windowed) {}
  ~EngineRig() override { stop(); }

  std::expected<ConnPtr, std::string> dialVia() override {
    if (!relay_) return std::unexpected(std::string("no link"));
    return TcpConn::connect("127.0.0.1", relay_->joinPort(), 10s);
  }

  void freshen() override {
    stop();
    relay_ = std::make_unique<BenchRelay>(windowed_);
    auto started = lan::StartHost("127.0.0.1", relay_->linkPort(), "bench", "bench-room", gamePort_);
    if (!started) die("StartHost: " + started.error());
  }

  ProcStatus hostStatus() override { return procStatus("self"); }
  std::string hostLabel() override { return "this process (the engine, and the benchmark's players and game)"; }
  bool hostAlone() override { return false; }

 private:
  void stop() {
    if (!relay_) return;
    lan::StopHost();
    relay_.reset();
    if (!lan::waitForIdle(10s)) std::fprintf(stderr, "link_bench: engine threads did not end\n");
  }

  std::uint16_t gamePort_;
  bool windowed_;
  std::unique_ptr<BenchRelay> relay_;
};

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  bool windowed = true;
  std::string json = "link_bench.json";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--json") == 0 && i + 1 < argc) {
      json = argv[++i];
    } else if (std::strcmp(argv[i], "--no-window") == 0) {
      windowed = false;
    } else {
      std::fprintf(stderr, "usage: link_bench [--quick] [--json FILE] [--no-window]\n");
      return 2;
    }
  }
  raiseFileLimit();
  GameServer game;
  EngineRig rig(game.port(), windowed);
  Report report("link_bench", "via engine", quick);
  const bool met = runSuite(report, rig, game, suiteOptions(quick));
  if (!report.write(json, {{"path", "player -> in-process relay -> link -> engine -> game"},
                           {"windows", windowed ? "yes" : "no"}})) {
    std::fprintf(stderr, "link_bench: cannot write %s\n", json.c_str());
    return 2;
  }
  std::printf("figures written to %s; targets %s\n", json.c_str(), met ? "met" : "MISSED");
  return met || quick ? 0 : 1;
}
