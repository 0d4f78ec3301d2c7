/*
 * Packs WINDOW counts into 4 big-endian bytes and back, and tracks per-stream credit: SendWindow
 * spends it in take and regains it in grant, while ReceiveWindow charges arriving DATA in receive
 * and turns delivered bytes into batched grants.
 */
#include "lan/window.hpp"

#include <algorithm>

namespace lan {

std::string windowPayload(std::uint32_t bytes) {
  return std::string{static_cast<char>(bytes >> 24), static_cast<char>(bytes >> 16), static_cast<char>(bytes >> 8),
                     static_cast<char>(bytes)};
}

std::optional<std::uint32_t> windowCount(std::string_view payload) {
  if (payload.size() != 4) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(payload[i])); };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

std::size_t SendWindow::take(std::size_t want) {
  const auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(want, available_));
  available_ -= taken;
  return taken;
}

bool SendWindow::grant(std::uint32_t bytes) {
  if (available_ + bytes > kMaxWindow) return false;
  available_ += bytes;
  return true;
}

bool ReceiveWindow::receive(std::size_t n) {
  if (n > allowed_) return false;
  allowed_ -= n;
  return true;
}

std::optional<std::uint32_t> ReceiveWindow::delivered(std::size_t n) {
  owed_ += n;
  // A grant is due once owed reaches half the window, at least 1 byte: with 1 MiB that is 524288
  // bytes, and a window of 0 or 1 gives a threshold of 1.
  if (owed_ == 0 || owed_ < std::max<std::uint32_t>(window_ / 2, 1)) return std::nullopt;
  const auto grant = static_cast<std::uint32_t>(std::min<std::uint64_t>(owed_, kMaxWindow - 1));
  owed_ -= grant;
  allowed_ += grant;
  return grant;
}

}  // namespace lan
