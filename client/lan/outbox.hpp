#pragma once
// The queue of frames for the relay link.

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

namespace lan {

/// Frames waiting for the link writer. Grants and PING answers go first; the
/// streams' frames take turns, one frame each, so a small packet of one
/// stream never waits behind the bulk of another. A stream's own frames keep
/// their order, so its CLOSE never overtakes its data.
class Outbox {
 public:
  void push(std::string frame) {
    bytes_ += frame.size();
    control_.push_back(std::move(frame));
  }
  void push(std::uint32_t sid, std::string frame) {
    bytes_ += frame.size();
    auto& queue = streams_[sid];
    if (queue.empty()) turns_.push_back(sid);
    queue.push_back(std::move(frame));
  }
  /// The next frame to write; empty() must be false.
  std::string pop() {
    std::string frame;
    if (!control_.empty()) {
      frame = std::move(control_.front());
      control_.pop_front();
    } else {
      const std::uint32_t sid = turns_.front();
      turns_.pop_front();
      auto it = streams_.find(sid);
      frame = std::move(it->second.front());
      it->second.pop_front();
      if (it->second.empty()) {
        streams_.erase(it);
      } else {
        turns_.push_back(sid);
      }
    }
    bytes_ -= frame.size();
    return frame;
  }
  /// The size of the frame pop() would return; empty() must be false.
  std::size_t nextSize() const {
    return control_.empty() ? streams_.at(turns_.front()).front().size() : control_.front().size();
  }
  bool empty() const { return control_.empty() && turns_.empty(); }
  std::size_t bytes() const { return bytes_; }
  void clear() { *this = Outbox{}; }

 private:
  std::deque<std::string> control_;
  std::unordered_map<std::uint32_t, std::deque<std::string>> streams_;
  std::deque<std::uint32_t> turns_;
  std::size_t bytes_ = 0;
};

}  // namespace lan
