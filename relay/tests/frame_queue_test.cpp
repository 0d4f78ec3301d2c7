// The order in which a relay link writes its queued frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "net/frame_queue.hpp"

namespace relay::net {
namespace {

struct Push {
  std::uint8_t type;
  std::uint32_t sid;
  std::size_t bytes = 0;
};

/// "D1" for DATA of stream 1, "C1" CLOSE, "O1" OPEN, "P0" PING, "W1" WINDOW.
std::string label(const OutFrame& frame) {
  const char* names = "?ODCPW";
  return std::string(1, names[frame.type <= lan::kWindow ? frame.type : 0]) + std::to_string(frame.sid);
}

/// Everything pushed, taken in writes as the link takes them.
std::vector<std::vector<std::string>> drain(FrameQueue& queue, std::size_t maxFrames, std::size_t maxBytes) {
  std::vector<std::vector<std::string>> writes;
  while (!queue.empty()) {
    std::vector<OutFrame> taken;
    queue.take(taken, maxFrames, maxBytes);
    writes.emplace_back();
    for (const OutFrame& frame : taken) writes.back().push_back(label(frame));
  }
  return writes;
}

std::string flat(const std::vector<std::vector<std::string>>& writes) {
  std::string out;
  for (const auto& write : writes) {
    for (const auto& frame : write) out += frame + " ";
  }
  return out;
}

TEST(FrameQueue, ControlFirstDataRoundRobinAndACloseBehindItsStreamsData) {
  struct Row {
    const char* what;
    std::vector<Push> pushes;
    std::string order;
  };
  const Row rows[] = {
      {"one stream keeps its order", {{lan::kData, 1, 1}, {lan::kData, 1, 2}, {lan::kData, 1, 3}}, "D1 D1 D1 "},
      {"streams take turns",
       {{lan::kData, 1, 1}, {lan::kData, 1, 1}, {lan::kData, 1, 1}, {lan::kData, 2, 1}, {lan::kData, 3, 1}},
       "D1 D2 D3 D1 D1 "},
      {"control frames go ahead of data",
       {{lan::kData, 1, 1}, {lan::kOpen, 2}, {lan::kPing, 7}, {lan::kWindow, 1, 4}},
       "O2 P7 W1 D1 "},
      {"a close waits for its stream's data",
       {{lan::kData, 1, 1}, {lan::kData, 1, 1}, {lan::kClose, 1}, {lan::kData, 2, 1}},
       "D1 D2 D1 C1 "},
      {"a close of a stream with nothing queued goes at once",
       {{lan::kData, 1, 1}, {lan::kClose, 2}},
       "C2 D1 "},
  };
  for (const Row& row : rows) {
    FrameQueue queue;
    for (const Push& push : row.pushes) queue.push(push.type, push.sid, std::string(push.bytes, 'x'));
    EXPECT_EQ(flat(drain(queue, 64, 256 * 1024)), row.order) << row.what;
  }
}

TEST(FrameQueue, ASmallPacketIsNotBehindAnotherStreamsBulk) {
  FrameQueue queue;
  // Two megabytes of one stream, queued before a few bytes of another.
  for (int i = 0; i < 64; ++i) queue.push(lan::kData, 1, std::string(lan::kMaxDataChunk, 'b'));
  queue.push(lan::kData, 2, "ping!");
  const auto writes = drain(queue, 64, 256 * 1024);
  ASSERT_GT(writes.size(), 1u);
  EXPECT_NE(std::find(writes.front().begin(), writes.front().end(), "D2"), writes.front().end())
      << "the small packet waited for " << flat(writes);
  // Writes stay within their byte bound: eight whole chunks at most.
  EXPECT_LE(writes.front().size(), 9u);
}

}  // namespace
}  // namespace relay::net
