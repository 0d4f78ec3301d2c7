// Arbitrary sequences of what a link does with windows and its outbox: takes
// and grants on a send window, arrivals and deliveries on a receive window,
// frames queued and written. Each step is checked against a plain model: a
// window never passes 2^31, a receiver never holds more than its window, a
// grant is owed once half the window went out and never before, and the
// outbox gives grants first and keeps every stream's frames in their order.

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "lan/outbox.hpp"
#include "lan/window.hpp"

namespace {

constexpr const char* kTarget = "window_fuzz";

void check(bool ok, const char* what) {
  if (!ok) fuzz::fail(kTarget, what);
}

/// Reads the input as a sequence of small numbers.
class Input {
 public:
  explicit Input(std::string_view bytes) : bytes_(bytes) {}
  bool done() const { return at_ >= bytes_.size(); }
  std::uint8_t byte() { return done() ? 0 : static_cast<std::uint8_t>(bytes_[at_++]); }
  std::uint32_t word() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | byte();
    return value;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in({reinterpret_cast<const char*>(data), size});
  const std::uint32_t window = std::max<std::uint32_t>(in.word() % (1u << 24), 1);

  lan::SendWindow send(window);
  std::uint64_t sendModel = window;

  lan::ReceiveWindow receive(window);
  std::uint64_t allowed = window;  // what the peer may still send
  std::uint64_t held = 0;          // arrived, not yet written out
  std::uint64_t owed = 0;          // written out, not yet granted

  lan::Outbox outbox;
  std::deque<std::string> control;
  std::map<std::uint32_t, std::deque<std::string>> streams;
  std::size_t queuedBytes = 0;
  std::uint32_t serial = 0;

  while (!in.done()) {
    switch (in.byte() % 7) {
      case 0: {
        const std::uint32_t want = in.word() % (1u << 20);
        const std::size_t taken = send.take(want);
        check(taken == std::min<std::uint64_t>(want, sendModel), "take gave another amount than was left");
        sendModel -= taken;
        break;
      }
      case 1: {
        const std::uint32_t grant = in.word();
        const bool fits = sendModel + grant <= lan::kMaxWindow;
        check(send.grant(grant) == fits, "a grant was judged against another limit");
        if (fits) sendModel += grant;
        check(send.available() == sendModel && send.available() <= lan::kMaxWindow, "the send window drifted");
        break;
      }
      case 2: {
        const std::uint32_t n = in.word() % (2 * window + 1);
        const bool fits = n <= allowed;
        check(receive.receive(n) == fits, "an arrival was judged against another allowance");
        if (fits) {
          allowed -= n;
          held += n;
        }
        check(held <= window, "the receiver holds more than its window");
        break;
      }
      case 3: {
        const std::uint64_t n = held == 0 ? 0 : in.word() % (held + 1);
        held -= n;
        owed += n;
        const auto grant = receive.delivered(static_cast<std::size_t>(n));
        const bool due = owed > 0 && owed >= std::max<std::uint32_t>(window / 2, 1);
        check(grant.has_value() == due, "a grant came early, or not when due");
        if (grant) {
          check(*grant == owed, "a grant gave back another amount than was written out");
          allowed += *grant;
          owed = 0;
        }
        break;
      }
      case 4: {
        std::string frame = "g" + std::to_string(serial++);
        queuedBytes += frame.size();
        control.push_back(frame);
        outbox.push(std::move(frame));
        break;
      }
      case 5: {
        const std::uint32_t sid = in.byte() % 5;
        std::string frame = std::to_string(sid) + ":" + std::to_string(serial++);
        queuedBytes += frame.size();
        streams[sid].push_back(frame);
        outbox.push(sid, std::move(frame));
        break;
      }
      default: {
        check(outbox.empty() == (control.empty() && streams.empty()), "the outbox lost or made up frames");
        if (outbox.empty()) break;
        const std::size_t size = outbox.nextSize();
        const std::string frame = outbox.pop();
        check(frame.size() == size, "nextSize announced another frame");
        queuedBytes -= frame.size();
        if (!control.empty()) {
          check(frame == control.front(), "a grant was not written first");
          control.pop_front();
        } else {
          const auto sid = static_cast<std::uint32_t>(std::stoul(frame.substr(0, frame.find(':'))));
          auto it = streams.find(sid);
          check(it != streams.end() && it->second.front() == frame, "a stream's frames left out of order");
          it->second.pop_front();
          if (it->second.empty()) streams.erase(it);
        }
        break;
      }
    }
    check(outbox.bytes() == queuedBytes, "the outbox miscounts its bytes");
  }
  return 0;
}
