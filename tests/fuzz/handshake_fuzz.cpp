// Arbitrary relay answers to the host's handshake line: StartHost must accept
// exactly when a PING is among the first four frames, and whatever follows an
// acceptance goes through the serve loop. Nothing may crash, hang or leak,
// and StopHost must leave no engine thread or stream behind.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <thread>

#include "fuzz_support.hpp"
#include "lan/link.hpp"
#include "platform/system.hpp"

namespace {

using namespace std::chrono_literals;
constexpr const char* kTarget = "handshake_fuzz";
// How many frames the engine reads while waiting for the relay's PING.
constexpr std::size_t kHandshakeFrames = 4;

void check(bool ok, const char* what) {
  if (!ok) fuzz::fail(kTarget, what);
}

// The local game port of the link: bound without listening for the whole
// run, so the engine's connections to it are refused and nothing running
// beside the fuzzer can take it and receive fuzz bytes.
std::uint16_t boundClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fuzz::fail(kTarget, "cannot bind a loopback port");
  }
  return ntohs(address.sin_port);  // the socket stays open until the process ends
}

// A relay that reads the handshake line, answers with the input and closes.
void handshakeAgrees(std::string_view input, const fuzz::Parsed& parsed) {
  static const auto relay = fuzz::listenLoopback(kTarget);
  static const std::uint16_t refusedPort = boundClosedPort();

  std::thread relayThread([&] {
    auto link = relay->accept();
    if (!link) return;
    (*link)->setReadDeadline(std::chrono::steady_clock::now() + 5s);
    char c = 0;
    while (c != '\n') {
      if (!(*link)->readFull({&c, 1})) return;
    }
    (void)(*link)->writeAll(input);
    (*link)->shutdown();
  });
  auto started = lan::StartHost("127.0.0.1", relay->port(), "fuzz-key", "fuzz-room", refusedPort);
  relayThread.join();

  const auto first = parsed.frames.begin();
  const auto last = first + static_cast<std::ptrdiff_t>(std::min(kHandshakeFrames, parsed.frames.size()));
  const bool wantAccepted = std::any_of(first, last, [](const lan::Frame& f) { return f.type == lan::kPing; });
  check(started.has_value() == wantAccepted, "the handshake verdict differs from the frames");
  lan::StopHost();
  check(lan::waitForIdle(10s), "engine threads still running 10 s after StopHost");
  const auto stats = lan::linkStats();
  check(stats.threads == 0 && stats.streams == 0 && stats.pendingStreams == 0, "the engine kept state after StopHost");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::setEnv("DOVREL_DEBUG_LINK", std::nullopt);
  lan::linkTiming().handshake = 2s;
  lan::linkTiming().localConnect = 1s;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > fuzz::kSocketInputLimit) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  handshakeAgrees(input, fuzz::parseFrames(input, 0));
  return 0;
}
