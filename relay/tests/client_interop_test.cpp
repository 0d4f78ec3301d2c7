// The client's own room code (App, and its host link engine) against the
// relay in one process: the parts of the kick flow that only the hosting
// client does, which the console client cannot show from outside.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "app/app.hpp"
#include "lan/link.hpp"
#include "platform/system.hpp"
#include "support.hpp"

namespace relay::test {
namespace {

/// Echoes every byte on 127.0.0.1 and a free port, one thread per peer.
class EchoGame {
 public:
  EchoGame() {
    auto listener = platform::TcpListener::listen("127.0.0.1", 0);
    if (!listener) throw std::runtime_error(listener.error());
    listener_ = std::move(*listener);
    acceptor_ = std::thread([this] {
      while (auto conn = listener_->accept()) {
        peers_.emplace_back([peer = *conn] {
          char buffer[65536];
          while (auto got = peer->readSome(buffer)) {
            if (*got == 0 || !peer->writeAll(std::string_view(buffer, *got))) break;
          }
        });
      }
    });
  }
  ~EchoGame() {
    listener_->shutdown();
    acceptor_.join();
    for (auto& peer : peers_) peer.detach();  // each ends when its player hangs up
  }
  std::uint16_t port() const { return listener_->port(); }

 private:
  std::unique_ptr<platform::TcpListener> listener_;
  std::thread acceptor_;
  std::vector<std::thread> peers_;
};

std::string echoThrough(std::uint16_t port, const std::string& text) {
  auto player = dial(port);
  if (!player->writeAll(text)) return "";
  return readExactly(*player, text.size());
}

class ClientInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("relay-interop-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(folder_);
    platform::setEnv("DOVREL_RELAY", relay.baseUrl());
    platform::setEnv("USERNAME", "interop");
    app = marlix::NewApp(marlix::ConfigPlaces{folder_.string(), folder_.string()});
    app->linkPort = relay.linkPort();
  }
  void TearDown() override {
    (void)app->LeaveRoom();
    // The engine's threads end on their own after the link stops; the next
    // test, or the end of the process, must not find them still running.
    EXPECT_TRUE(lan::waitForIdle(std::chrono::seconds(10)));
    platform::setEnv("DOVREL_RELAY", std::nullopt);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  TestRelay relay;
  std::unique_ptr<marlix::App> app;

 private:
  std::filesystem::path folder_;
};

TEST_F(ClientInterop, KickRepublishesTheLinkAndALaterDropRelinksWithTheFirstKey) {
  auto code = app->SendEmailCode("host@example.com");
  ASSERT_TRUE(code) << code.error();
  ASSERT_TRUE(app->Register("host", "host@example.com", "secret1", code->DevCode));
  ASSERT_TRUE(app->Login("host", "secret1", true));
  ASSERT_TRUE(app->Bootstrap().LoggedIn);

  EchoGame game;
  auto created = app->CreateRoom("interop", "generic", false, game.port(), 0);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->Note, "") << "the link or the game port failed";
  EXPECT_EQ(echoThrough(static_cast<std::uint16_t>(created->JoinPort), "before"), "before");

  const std::string guest = relay.signUp("guest");
  ASSERT_EQ(relay.post("/v1/room/join", {{"roomId", created->ID}, {"name", "客人"}, {"token", guest}}).status, 200);

  // The hosting client restarts its link with the key the kick handed out;
  // its own old link is gone, so only the new one can carry the new port.
  auto kicked = app->KickMember(created->ID, "guest");
  ASSERT_TRUE(kicked) << kicked.error();
  ASSERT_NE(kicked->JoinPort, created->JoinPort);
  EXPECT_TRUE(lan::HostRunning());
  EXPECT_EQ(kicked->VirtualAddress, "127.0.0.1:" + std::to_string(kicked->JoinPort));
  const auto newPort = static_cast<std::uint16_t>(kicked->JoinPort);
  EXPECT_EQ(echoThrough(newPort, "after the kick"), "after the kick");

  // A dropped link is restarted by the heartbeat with the key from creation.
  lan::StopHost();
  auto state = app->RoomState();
  ASSERT_TRUE(state) << state.error();
  EXPECT_TRUE(lan::HostRunning()) << "the relay refused the creation key after the kick";
  EXPECT_EQ(echoThrough(newPort, "relinked"), "relinked");

  ASSERT_TRUE(app->LeaveRoom());
  EXPECT_FALSE(listeningHere(newPort));
}

}  // namespace
}  // namespace relay::test
