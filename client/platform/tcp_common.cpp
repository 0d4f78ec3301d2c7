// The parts of TcpConn that are the same on every platform.

#include "platform/tcp.hpp"

namespace platform {

std::expected<void, std::string> TcpConn::readFull(std::span<char> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    auto n = readSome(buffer.subspan(got));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return std::unexpected(std::string(got == 0 ? "EOF" : "unexpected EOF"));
    got += *n;
  }
  return {};
}

void TcpConn::setReadDeadline(std::optional<Clock::time_point> deadline) {
  readDeadline_ = deadline;
}

}  // namespace platform
