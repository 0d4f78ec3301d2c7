#pragma once
// The whole service: storage, the HTTP API, the TCP relay and the sweeper
// that drops silent members, started and stopped together.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "core/clock.hpp"
#include "service/accounts.hpp"
#include "service/mailer.hpp"

namespace relay {

struct Options {
  /// Address every listener binds to; loopback unless the operator says so.
  std::string bindHost = "127.0.0.1";
  /// 0 picks a free port (tests); the chosen one is reported.
  std::uint16_t httpPort = 9100;
  std::uint16_t linkPort = 9102;
  /// Join ports; 0–0 lets the system pick each room's port.
  std::uint16_t joinFirst = 30000;
  std::uint16_t joinLast = 30199;
  /// The host name players and links reach the relay by; defaults to
  /// bindHost unless that is a wildcard address.
  std::string publicHost;
  std::string database = "marlix-relay.db";
  std::string releases = "releases";
  /// Codes are mailed when smtp.url is set, else handed back in the reply.
  SmtpSettings smtp;
  std::size_t maxConnectionsPerAddress = 32;
  std::size_t maxStreamsPerRoom = 256;
  std::size_t httpThreads = 16;
  std::chrono::milliseconds memberTimeout{30'000};
  std::chrono::milliseconds pingInterval{15'000};
  std::chrono::milliseconds linkTimeout{45'000};
  std::chrono::milliseconds handshakeTimeout{4'000};
  AccountOptions accounts;
};

/// Replacements for tests; null members mean the real thing.
struct Hooks {
  Clock* clock = nullptr;
  Mailer* mailer = nullptr;
};

class Relay {
 public:
  /// Opens the database, binds every listener and starts serving.
  static std::expected<std::unique_ptr<Relay>, std::string> start(Options options, Hooks hooks = {});
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::uint16_t httpPort() const;
  std::uint16_t linkPort() const;
  const std::string& publicHost() const;

  /// Runs the member sweep and the purge of expired tokens and codes now
  /// instead of at their next turn.
  void sweep();
  /// Stops serving: dissolves every room and closes every listener.
  void stop() noexcept;

  struct Parts;

 private:
  explicit Relay(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace relay
