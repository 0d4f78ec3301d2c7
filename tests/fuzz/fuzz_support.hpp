#pragma once
// What the fuzz targets share: failing loudly on a broken property, and a
// loopback connection that holds a given input for a reader to take.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "lan/frame.hpp"
#include "platform/tcp.hpp"

namespace fuzz {

using namespace std::chrono_literals;

/// Inputs beyond this are not sent over a socket: the writer sends them
/// before anyone reads, which loopback buffers always take up to this size.
inline constexpr std::size_t kSocketInputLimit = 64 * 1024;

[[noreturn]] inline void fail(const char* target, const char* what) {
  std::fprintf(stderr, "%s: %s\n", target, what);
  std::abort();
}

inline std::unique_ptr<platform::TcpListener> listenLoopback(const char* target) {
  auto listener = platform::TcpListener::listen("127.0.0.1", 0);
  if (!listener) fail(target, "cannot listen on loopback");
  return std::move(*listener);
}

/// A connection from which exactly input can be read, then end of stream.
/// The accepting end writes and closes first, so the time-wait states stay on
/// the listener's port rather than using up ephemeral ports.
inline std::shared_ptr<platform::TcpConn> connectionHolding(const char* target, platform::TcpListener& listener,
                                                            std::string_view input) {
  auto reader = platform::TcpConn::connect("127.0.0.1", listener.port(), 5s);
  if (!reader) fail(target, "cannot connect on loopback");
  auto writer = listener.accept();
  if (!writer) fail(target, "cannot accept on loopback");
  if (!(*writer)->writeAll(input)) fail(target, "cannot write the input on loopback");
  (*writer)->shutdown();
  return std::move(*reader);
}

/// The frames of input by the pure parser, and how it ended: the reference
/// every socket reader is held to.
struct Parsed {
  std::vector<lan::Frame> frames;
  lan::FrameParser::Status end = lan::FrameParser::Status::NeedMore;
};

/// piece 0 feeds everything at once.
inline Parsed parseFrames(std::string_view input, std::size_t piece) {
  using Status = lan::FrameParser::Status;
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

inline bool sameFrame(std::uint8_t type, std::uint32_t streamId, std::string_view payload, const lan::Frame& b) {
  return type == b.type && streamId == b.streamId && payload == b.payload;
}

}  // namespace fuzz
