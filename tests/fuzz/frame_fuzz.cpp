// Arbitrary relay bytes against every reader of frames: the pure parser fed
// in pieces of several sizes, readFrame over a loopback connection, and the
// engine's handshake and serve loop behind StartHost. The three must agree
// on where frames begin and end, and none may crash, hang or leak.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lan/frame.hpp"
#include "lan/link.hpp"
#include "platform/system.hpp"
#include "platform/tcp.hpp"

namespace {

using namespace std::chrono_literals;
using Status = lan::FrameParser::Status;

// Inputs beyond this are only parsed: the socket paths write them without a
// reader, which loopback buffers always take up to this size.
constexpr std::size_t kSocketInputLimit = 64 * 1024;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "frame_fuzz: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

struct Parsed {
  std::vector<lan::Frame> frames;
  Status end = Status::NeedMore;
};

// piece 0 feeds everything at once.
Parsed parse(std::string_view input, std::size_t piece) {
  lan::FrameParser parser;
  Parsed out;
  lan::Frame frame;
  std::size_t at = 0;
  do {
    const std::size_t n = piece == 0 ? input.size() : std::min(piece, input.size() - at);
    parser.feed(input.substr(at, n));
    at += n;
    while ((out.end = parser.next(frame)) == Status::Frame) out.frames.push_back(frame);
  } while (at < input.size() && out.end != Status::TooLarge);
  return out;
}

bool same(const lan::Frame& a, const lan::Frame& b) {
  return a.type == b.type && a.streamId == b.streamId && a.payload == b.payload;
}

bool same(const std::vector<lan::Frame>& a, const std::vector<lan::Frame>& b) {
  return std::ranges::equal(a, b, [](const lan::Frame& x, const lan::Frame& y) { return same(x, y); });
}

// The frames must be the input's prefix, and what follows must be what the
// end status claims: a header declaring too much, or an incomplete frame.
void checkAgainstInput(std::string_view input, const Parsed& parsed) {
  std::size_t at = 0;
  for (const auto& frame : parsed.frames) {
    const auto header = lan::encodeHeader(frame.type, frame.streamId, static_cast<std::uint32_t>(frame.payload.size()));
    check(frame.payload.size() <= lan::kMaxPayload, "a frame above the payload bound");
    check(input.substr(at, lan::kHeaderSize) == std::string_view(header.data(), header.size()),
          "a frame whose header is not the input's");
    at += lan::kHeaderSize;
    check(input.substr(at, frame.payload.size()) == frame.payload, "a payload that is not the input's");
    at += frame.payload.size();
  }
  const std::string_view rest = input.substr(at);
  if (parsed.end == Status::TooLarge) {
    check(rest.size() >= lan::kHeaderSize && lan::decodeHeader(rest.data()).length > lan::kMaxPayload,
          "TooLarge without an oversized header");
  } else {
    check(rest.size() < lan::kHeaderSize ||
              (lan::decodeHeader(rest.data()).length <= lan::kMaxPayload &&
               rest.size() - lan::kHeaderSize < lan::decodeHeader(rest.data()).length),
          "NeedMore although a whole frame or an oversized header is there");
  }
}

std::unique_ptr<platform::TcpListener> listenLoopback() {
  auto listener = platform::TcpListener::listen("127.0.0.1", 0);
  if (!listener) fail("cannot listen on loopback");
  return std::move(*listener);
}

// The accepting end writes and closes first, so the time-wait states stay
// on the listener's port rather than using up ephemeral ports.
void readFrameAgrees(std::string_view input, const Parsed& parsed) {
  static const auto listener = listenLoopback();
  auto reader = platform::TcpConn::connect("127.0.0.1", listener->port(), 5s);
  if (!reader) fail("cannot connect on loopback");
  auto writer = listener->accept();
  if (!writer) fail("cannot accept on loopback");
  (void)(*writer)->writeAll(input);
  (*writer)->shutdown();
  writer->reset();

  std::vector<lan::Frame> frames;
  for (;;) {
    auto frame = lan::readFrame(**reader);
    if (!frame) {
      const bool tooLarge = frame.error().find(lan::kFrameTooLarge) != std::string::npos;
      check(tooLarge == (parsed.end == Status::TooLarge), "readFrame and the parser disagree on the end");
      break;
    }
    frames.push_back(std::move(*frame));
  }
  check(same(frames, parsed.frames), "readFrame and the parser disagree on the frames");
}

// A relay that reads the handshake line, answers with the input and closes.
// The engine must accept exactly when a PING is among the first four frames.
void handshakeAgrees(std::string_view input, const Parsed& parsed) {
  static const auto relay = listenLoopback();
  static const std::uint16_t refusedPort = [] {
    auto listener = listenLoopback();
    return listener->port();  // closed again when this returns
  }();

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

  bool wantAccepted = false;
  for (std::size_t i = 0; i < std::min<std::size_t>(4, parsed.frames.size()); ++i) {
    if (parsed.frames[i].type == lan::kPing) {
      wantAccepted = true;
      break;
    }
  }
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
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Parsed whole = parse(input, 0);
  checkAgainstInput(input, whole);
  for (std::size_t piece : {std::size_t{1}, std::size_t{8}, std::size_t{9} + size % 23}) {
    const Parsed pieces = parse(input, piece);
    check(same(pieces.frames, whole.frames) && pieces.end == whole.end, "the parser depends on how bytes arrive");
  }
  if (size <= kSocketInputLimit) {
    readFrameAgrees(input, whole);
    handshakeAgrees(input, whole);
  }
  return 0;
}
