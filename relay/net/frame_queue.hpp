#pragma once
// The frames a relay link has yet to write, in the order they go out.
//
// Control frames (OPEN, CLOSE, PING, WINDOW) go first: they are small and
// others wait on them. DATA goes round robin by stream, one frame per stream
// per turn, so a stream with a long queue of bulk data cannot hold back a
// small packet of another. A stream's CLOSE waits behind that stream's own
// queued data, so the peer never sees the close before the last bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "lan/frame.hpp"

namespace relay::net {

struct OutFrame {
  std::array<char, lan::kHeaderSize> header;
  std::string payload;
  std::uint8_t type;
  std::uint32_t sid;
};

class FrameQueue {
 public:
  void push(std::uint8_t type, std::uint32_t sid, std::string payload);
  bool empty() const { return control_.empty() && turns_.empty(); }
  /// Moves the next frames for one write into `into`: at most maxFrames, and
  /// no further frame once maxBytes (headers included) are reached.
  void take(std::vector<OutFrame>& into, std::size_t maxFrames, std::size_t maxBytes);
  void clear();

 private:
  std::deque<OutFrame> control_;
  /// Each stream's queued DATA (and a CLOSE behind it).
  std::map<std::uint32_t, std::deque<OutFrame>> streams_;
  /// Streams with queued frames, in the order of their next turn.
  std::deque<std::uint32_t> turns_;
};

}  // namespace relay::net
