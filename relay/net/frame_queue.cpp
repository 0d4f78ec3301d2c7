/*
 * Holds a link's outgoing frames in two tiers: one FIFO for control frames, and per-stream DATA
 * queues served in rotation through turns_. take always empties control before giving any stream a
 * turn.
 */
#include "net/frame_queue.hpp"

#include <utility>

namespace relay::net {

void FrameQueue::push(std::uint8_t type, std::uint32_t sid, std::string payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  OutFrame frame{lan::encodeHeader(type, sid, length), std::move(payload), type, sid};
  const auto stream = streams_.find(sid);
  // A CLOSE joins its stream's queue only when that stream still has frames queued. Otherwise it
  // goes out as control at once.
  const bool behindData = type == lan::kClose && stream != streams_.end();
  if (type != lan::kData && !behindData) {
    control_.push_back(std::move(frame));
    return;
  }
  auto& queue = streams_[sid];
  // An id enters turns_ only when its queue was empty, so each stream has at most one pending
  // turn.
  if (queue.empty()) turns_.push_back(sid);
  queue.push_back(std::move(frame));
}

void FrameQueue::take(std::vector<OutFrame>& into, std::size_t maxFrames, std::size_t maxBytes) {
  std::size_t bytes = 0;
  // The room check runs before each frame, so the last frame taken may carry the total past
  // maxBytes by up to its own size.
  const auto room = [&] { return into.size() < maxFrames && bytes < maxBytes; };
  const auto add = [&](OutFrame&& frame) {
    bytes += lan::kHeaderSize + frame.payload.size();
    into.push_back(std::move(frame));
  };
  while (!control_.empty() && room()) {
    add(std::move(control_.front()));
    control_.pop_front();
  }
  while (!turns_.empty() && room()) {
    const std::uint32_t sid = turns_.front();
    turns_.pop_front();
    const auto stream = streams_.find(sid);
    add(std::move(stream->second.front()));
    stream->second.pop_front();
    // Erasing an emptied queue lets a later lone CLOSE for that stream go to control instead of
    // waiting.
    if (stream->second.empty()) {
      streams_.erase(stream);
    } else {
      turns_.push_back(sid);
    }
  }
}

void FrameQueue::clear() {
  control_.clear();
  streams_.clear();
  turns_.clear();
}

}  // namespace relay::net
