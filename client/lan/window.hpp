#pragma once
// Per-stream flow control on the relay link, the one rule both ends follow.
//
// A WINDOW frame (type 5) carries a 4-byte big-endian count. On stream 0 it
// is the relay's announcement, sent right after it accepts a link: the
// initial window of every stream, in both directions. A host that knows the
// rule answers with WINDOW on stream 0 before any other frame; a host that
// does not drops the unknown frame and answers the PING that follows, and
// the link goes on exactly as before the rule existed (the relay sends its
// OPENs only once it knows which of the two it serves).
//
// On a windowed link each end may have at most the window's worth of DATA of
// a stream sent and not yet granted back. The receiving end grants bytes
// back with WINDOW on the stream once it has handed them to its local socket,
// in batches of at least half the window. A sender with no window left stops
// reading its local socket, so TCP holds the game or the player back; nothing
// is dropped and no other stream waits. DATA beyond what was granted ends the
// stream; a grant that takes a stream's window past 2^31 ends the link, as a
// frame over the size limit does.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lan {

/// The window our relay announces. With 256 KiB one stream carried half of
/// what it does with 1 MiB (link_bench, loopback): the grants' round trip
/// through both ends' threads, not the wire, bounds a stream.
inline constexpr std::uint32_t kDefaultWindow = 1024 * 1024;
/// The smallest announcement a host takes; smaller ones are answered with
/// nothing, and the link stays unwindowed.
inline constexpr std::uint32_t kMinWindow = 4 * 1024;
/// A stream's window may never exceed this.
inline constexpr std::uint64_t kMaxWindow = std::uint64_t{1} << 31;

/// The 4-byte payload of a WINDOW frame.
std::string windowPayload(std::uint32_t bytes);
/// The count a WINDOW payload carries; nullopt unless it is exactly 4 bytes.
std::optional<std::uint32_t> windowCount(std::string_view payload);

/// What one end may still send on one stream.
class SendWindow {
 public:
  explicit SendWindow(std::uint32_t initial) : available_(initial) {}

  std::uint64_t available() const { return available_; }
  /// Takes up to want bytes of the window; returns how many were taken.
  std::size_t take(std::size_t want);
  /// Adds a grant. False when the window would pass kMaxWindow: the peer
  /// broke the rule and the link ends.
  bool grant(std::uint32_t bytes);

 private:
  std::uint64_t available_;
};

/// What one end has allowed the other to send on one stream, and the grants
/// it owes as data leaves for the local socket.
class ReceiveWindow {
 public:
  explicit ReceiveWindow(std::uint32_t window) : window_(window), allowed_(window) {}

  /// DATA of n bytes arrived. False when it is more than was granted: the
  /// stream ends.
  bool receive(std::size_t n);
  /// n bytes were handed to the local socket. Returns the grant to send now,
  /// if one is due (at least half the window written out since the last).
  std::optional<std::uint32_t> delivered(std::size_t n);

 private:
  std::uint32_t window_;
  /// Bytes the peer may still send.
  std::uint64_t allowed_;
  /// Bytes written out and not yet granted back.
  std::uint64_t owed_ = 0;
};

}  // namespace lan
