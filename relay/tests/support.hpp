#pragma once
// What the relay tests share: a relay started in-process on loopback with
// an in-memory database and a clock the test moves, a JSON client for its
// API, and small socket helpers.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/relay.hpp"
#include "lan/frame.hpp"
#include "platform/tcp.hpp"

namespace relay::test {

using Json = nlohmann::json;
using namespace std::chrono_literals;

/// Time that moves only when the test says so.
class FakeClock final : public Clock {
 public:
  std::int64_t unixSeconds() override {
    return kStart + std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds(offset_.load())).count();
  }
  Monotonic monotonic() override { return base_ + std::chrono::nanoseconds(offset_.load()); }
  void advance(std::chrono::nanoseconds by) { offset_ += by.count(); }

 private:
  static constexpr std::int64_t kStart = 1'800'000'000;
  const Monotonic base_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_{0};
};

struct Answer {
  int status = 0;
  Json body;
};

/// Options for a test relay: loopback, ephemeral ports, nothing on disk,
/// cheap password hashing.
Options testOptions();

/// A relay on loopback for one test.
class TestRelay {
 public:
  explicit TestRelay(Options options = testOptions(), Mailer* mailer = nullptr);
  ~TestRelay();

  Relay& relay() { return *relay_; }
  FakeClock& clock() { return clock_; }
  std::uint16_t httpPort() const { return relay_->httpPort(); }
  std::uint16_t linkPort() const { return relay_->linkPort(); }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(httpPort()); }

  Answer post(const std::string& path, const Json& body);
  Answer postRaw(const std::string& path, const std::string& body, const std::string& contentType = "application/json");
  Answer get(const std::string& path);

  /// Registers name (e-mail name@example.com, password "secret1") through
  /// the code flow and returns its token.
  std::string signUp(const std::string& name);
  /// Creates a room hosted by token; returns the whole reply body.
  Json createRoom(const std::string& token, const Json& extra = Json::object());

 private:
  FakeClock clock_;
  std::unique_ptr<Relay> relay_;
};

/// A loopback connection with a read deadline of a few seconds, so that a
/// fault fails the test instead of hanging it.
std::shared_ptr<platform::TcpConn> dial(std::uint16_t port);
/// Whether this process has a socket listening on the port. Asked of the
/// kernel's socket tables rather than by connecting, because tests running
/// beside this one may bind a port the relay has just given up.
bool listeningHere(std::uint16_t port);
/// Reads exactly n bytes, or fewer when the peer ends the stream.
std::string readExactly(platform::TcpConn& conn, std::size_t n);
/// Connects a host link for the room and returns it once the relay accepted
/// it; null when the relay closed it instead. The host is one without the
/// window rule: it ignores the relay's WINDOW and answers its PING.
std::shared_ptr<platform::TcpConn> openLink(std::uint16_t linkPort, const std::string& roomId,
                                            const std::string& linkKey);
/// Reads until the peer closes; true when it did within the deadline
/// (anything read meanwhile is discarded).
bool closedByPeer(platform::TcpConn& conn);

/// A frame to the relay on a raw link.
bool send(platform::TcpConn& link, std::uint8_t type, std::uint32_t sid, std::string_view payload = {});
/// The next frame from the relay that is not a keep-alive PING.
std::expected<lan::Frame, std::string> nextFrame(platform::TcpConn& link);
/// n bytes of a pattern that does not repeat within 251 bytes.
std::string pattern(std::size_t n, char seed);

}  // namespace relay::test
