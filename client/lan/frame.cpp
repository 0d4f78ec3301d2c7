#include "lan/frame.hpp"

#include <nlohmann/json.hpp>

#include "platform/tcp.hpp"

namespace lan {
namespace {

void putU32(char* out, std::uint32_t value) {
  out[0] = static_cast<char>(value >> 24);
  out[1] = static_cast<char>(value >> 16);
  out[2] = static_cast<char>(value >> 8);
  out[3] = static_cast<char>(value);
}

std::uint32_t getU32(const char* in) {
  const auto* b = reinterpret_cast<const unsigned char*>(in);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

}  // namespace

std::array<char, kHeaderSize> encodeHeader(std::uint8_t type, std::uint32_t streamId, std::uint32_t length) {
  std::array<char, kHeaderSize> header{};
  header[0] = static_cast<char>(type);
  putU32(header.data() + 1, streamId);
  putU32(header.data() + 5, length);
  return header;
}

FrameHeader decodeHeader(const char* bytes) {
  return FrameHeader{static_cast<std::uint8_t>(bytes[0]), getU32(bytes + 1), getU32(bytes + 5)};
}

void FrameParser::feed(std::string_view bytes) {
  if (failed_) return;
  // Drop what was consumed before growing, so the buffer holds at most one
  // partial frame plus the new bytes.
  if (offset_ > 0) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  buffer_.append(bytes);
}

FrameParser::Status FrameParser::next(Frame& out) {
  if (failed_) return Status::TooLarge;
  const std::size_t available = buffer_.size() - offset_;
  if (available < kHeaderSize) return Status::NeedMore;
  const FrameHeader header = decodeHeader(buffer_.data() + offset_);
  if (header.length > kMaxPayload) {
    failed_ = true;
    return Status::TooLarge;
  }
  if (available - kHeaderSize < header.length) return Status::NeedMore;
  out.type = header.type;
  out.streamId = header.streamId;
  out.payload.assign(buffer_, offset_ + kHeaderSize, header.length);
  offset_ += kHeaderSize + header.length;
  return Status::Frame;
}

std::expected<void, std::string> writeFrame(platform::TcpConn& conn, std::mutex* lock, std::uint8_t type,
                                            std::uint32_t streamId, std::string_view payload) {
  const auto header = encodeHeader(type, streamId, static_cast<std::uint32_t>(payload.size()));
  // One gathered write: the bytes on the wire are the header then the
  // payload, and a small frame leaves in one segment.
  const std::string_view parts[2] = {{header.data(), header.size()}, payload};
  const std::span<const std::string_view> buffers(parts, payload.empty() ? 1 : 2);
  if (!lock) return conn.writeAll(buffers);
  std::lock_guard guard(*lock);
  return conn.writeAll(buffers);
}

std::expected<Frame, std::string> readFrame(platform::TcpConn& conn) {
  char header[kHeaderSize];
  if (auto read = conn.readFull(header); !read) return std::unexpected(read.error());
  const FrameHeader decoded = decodeHeader(header);
  if (decoded.length > kMaxPayload) return std::unexpected(std::string(kFrameTooLarge));
  Frame frame{decoded.type, decoded.streamId, {}};
  if (decoded.length > 0) {
    frame.payload.resize(decoded.length);
    if (auto read = conn.readFull(frame.payload); !read) return std::unexpected(read.error());
  }
  return frame;
}

std::string handshakeLine(std::string_view linkKey, std::string_view roomId) {
  nlohmann::ordered_json line;
  line["linkKey"] = linkKey;
  line["roomId"] = roomId;
  line["token"] = linkKey;
  return line.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace) + "\n";
}

}  // namespace lan
