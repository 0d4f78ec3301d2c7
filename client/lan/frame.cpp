#include "lan/frame.hpp"

#include <algorithm>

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

namespace {

// A clean end of the link can only come between frames: once a header has
// been read, the end of the stream cuts a frame short.
std::string insideFrame(std::string error) { return error == "EOF" ? "unexpected EOF" : error; }

}  // namespace

std::expected<Frame, std::string> readFrame(platform::TcpConn& conn) {
  char header[kHeaderSize];
  if (auto read = conn.readFull(header); !read) return std::unexpected(read.error());
  const FrameHeader decoded = decodeHeader(header);
  if (decoded.length > kMaxPayload) return std::unexpected(std::string(kFrameTooLarge));
  Frame frame{decoded.type, decoded.streamId, {}};
  if (decoded.length > 0) {
    frame.payload.resize(decoded.length);
    if (auto read = conn.readFull(frame.payload); !read) return std::unexpected(insideFrame(read.error()));
  }
  return frame;
}

FrameReader::FrameReader(platform::TcpConn& conn, std::size_t bufferSize)
    : conn_(conn), buffer_(std::max(bufferSize, kHeaderSize), '\0') {}

std::expected<void, std::string> FrameReader::fill(std::size_t need) {
  if (end_ - begin_ >= need) return {};
  if (buffer_.size() - begin_ < need) {
    // Move the partial frame to the front to make room behind it.
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_), buffer_.begin() + static_cast<std::ptrdiff_t>(end_),
              buffer_.begin());
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ - begin_ < need) {
    auto got = readSome({buffer_.data() + end_, buffer_.size() - end_});
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(std::string(end_ == begin_ ? "EOF" : "unexpected EOF"));
    end_ += *got;
  }
  return {};
}

std::expected<FrameView, std::string> FrameReader::next() {
  if (auto filled = fill(kHeaderSize); !filled) return std::unexpected(filled.error());
  const FrameHeader header = decodeHeader(buffer_.data() + begin_);
  if (header.length > kMaxPayload) return std::unexpected(std::string(kFrameTooLarge));

  if (kHeaderSize + header.length <= buffer_.size()) {
    if (auto filled = fill(kHeaderSize + header.length); !filled) return std::unexpected(filled.error());
    FrameView frame{header.type, header.streamId, {buffer_.data() + begin_ + kHeaderSize, header.length}};
    begin_ += kHeaderSize + header.length;
    return frame;
  }

  // Larger than the whole buffer: take what is buffered, read the rest directly.
  begin_ += kHeaderSize;
  const std::size_t buffered = std::min<std::size_t>(end_ - begin_, header.length);
  large_.assign(buffer_, begin_, buffered);
  begin_ += buffered;
  large_.resize(header.length);
  for (std::size_t have = buffered; have < header.length;) {
    auto got = readSome({large_.data() + have, header.length - have});
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(std::string("unexpected EOF"));
    have += *got;
  }
  return FrameView{header.type, header.streamId, large_};
}

std::expected<std::size_t, std::string> FrameReader::readSome(std::span<char> into) {
  // The deadline moves with every read, so it limits silence, not the time a
  // frame takes as a whole.
  if (idleLimit_) conn_.setReadDeadline(platform::TcpConn::Clock::now() + *idleLimit_);
  return conn_.readSome(into);
}

bool FrameReader::frameBuffered() const {
  const auto header = peekHeader();
  return header && header->length <= kMaxPayload && end_ - begin_ - kHeaderSize >= header->length;
}

std::optional<FrameHeader> FrameReader::peekHeader() const {
  if (end_ - begin_ < kHeaderSize) return std::nullopt;
  return decodeHeader(buffer_.data() + begin_);
}

std::string handshakeLine(std::string_view linkKey, std::string_view roomId) {
  nlohmann::ordered_json line;
  line["linkKey"] = linkKey;
  line["roomId"] = roomId;
  line["token"] = linkKey;
  return line.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace) + "\n";
}

}  // namespace lan
