#pragma once
// Frames of the relay link: a 9-byte big-endian header (type, stream id,
// payload length) followed by the payload, back to back on the connection.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform {
class TcpConn;
}

namespace lan {

enum FrameType : std::uint8_t {
  kOpen = 1,
  kData = 2,
  kClose = 3,
  kPing = 4,
  kWindow = 5,
};

inline constexpr std::size_t kHeaderSize = 9;
/// The largest payload a received frame may declare (the bound itself is allowed).
inline constexpr std::uint32_t kMaxPayload = 1'048'576;
/// The most payload bytes the host puts into one DATA frame.
inline constexpr std::size_t kMaxDataChunk = 32'768;

inline constexpr std::string_view kFrameTooLarge = "帧过大";

struct FrameHeader {
  std::uint8_t type = 0;
  std::uint32_t streamId = 0;
  std::uint32_t length = 0;
};

struct Frame {
  std::uint8_t type = 0;
  std::uint32_t streamId = 0;
  std::string payload;
};

std::array<char, kHeaderSize> encodeHeader(std::uint8_t type, std::uint32_t streamId, std::uint32_t length);
FrameHeader decodeHeader(const char* bytes);

/// Turns relay bytes into frames without any socket: feed what arrived, then
/// take frames until it needs more. Used by readers that already hold bytes
/// and by the fuzz target; readFrame is the socket form of the same rules.
class FrameParser {
 public:
  enum class Status { Frame, NeedMore, TooLarge };

  /// Appends received bytes.
  void feed(std::string_view bytes);
  /// The next whole frame when there is one. TooLarge stops the parser for
  /// good; nothing of that frame's payload is consumed.
  Status next(Frame& out);

 private:
  std::string buffer_;
  std::size_t offset_ = 0;
  bool failed_ = false;
};

/// A frame whose payload lives in the reader's buffer: valid until the
/// reader reads from the connection again.
struct FrameView {
  std::uint8_t type = 0;
  std::uint32_t streamId = 0;
  std::string_view payload;
};

/// Reads frames from a connection through one large buffer: one system call
/// brings in many frames, and payloads are handed out in place rather than
/// copied. The serve loop reads the link with it; readFrame remains the
/// unbuffered form for the handshake, which must not read past its frames.
class FrameReader {
 public:
  explicit FrameReader(platform::TcpConn& conn, std::size_t bufferSize = 256 * 1024);

  /// The next frame. Views returned earlier stay valid only while
  /// frameBuffered() was true before this call; otherwise the buffer may be
  /// refilled. Errors as readFrame ("帧过大" for an over-long length).
  std::expected<FrameView, std::string> next();

  /// Whether the next frame is already whole in the buffer, so that next()
  /// will not read and will leave earlier views intact.
  bool frameBuffered() const;
  /// The header of the next frame; only while at least its header is buffered.
  std::optional<FrameHeader> peekHeader() const;

  /// From now on every read from the connection fails with "i/o timeout"
  /// when nothing at all arrives for this long, also in the middle of a
  /// frame. nullopt (the default) waits for ever.
  void setIdleLimit(std::optional<std::chrono::milliseconds> limit) { idleLimit_ = limit; }

 private:
  std::expected<void, std::string> fill(std::size_t need);
  std::expected<std::size_t, std::string> readSome(std::span<char> into);

  platform::TcpConn& conn_;
  std::string buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::string large_;  // a payload bigger than the buffer
  std::optional<std::chrono::milliseconds> idleLimit_;
};

/// Writes one frame, header and payload as one gathered write. With a lock,
/// the whole frame is written under it so frames of different threads never
/// interleave.
std::expected<void, std::string> writeFrame(platform::TcpConn& conn, std::mutex* lock, std::uint8_t type,
                                            std::uint32_t streamId, std::string_view payload);

/// Reads one frame. A declared length above kMaxPayload fails with "帧过大"
/// before any of the payload is read; end of stream inside a frame is an
/// error.
std::expected<Frame, std::string> readFrame(platform::TcpConn& conn);

/// The line the host sends right after connecting: compact JSON with
/// linkKey, roomId and token (the link key again), then a line feed.
std::string handshakeLine(std::string_view linkKey, std::string_view roomId);

}  // namespace lan
