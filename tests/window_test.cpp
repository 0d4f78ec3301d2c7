// The per-stream window rule both ends of the link follow.
#include "lan/window.hpp"
#include "lan/outbox.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A window payload is exactly four bytes, an unsigned big-endian count. For any other length
// windowCount reports no count, so 3 or 5 zero bytes are never read as 0.
TEST(WindowFrame, CountRoundTripsAndOnlyFourBytesAreACount) {
  for (const std::uint32_t n : {0u, 1u, 255u, 256u, lan::kDefaultWindow, 0x80000000u, 0xFFFFFFFFu}) {
    const std::string payload = lan::windowPayload(n);
    ASSERT_EQ(payload.size(), 4u);
    EXPECT_EQ(lan::windowCount(payload), n);
  }
  EXPECT_EQ(lan::windowPayload(0x01020304), std::string("\x01\x02\x03\x04", 4)) << "big-endian";
  for (const std::string& bad : {std::string(), std::string(3, '\0'), std::string(5, '\0')}) {
    EXPECT_FALSE(lan::windowCount(bad)) << bad.size() << " bytes";
  }
}

// The window starts at 100. take hands out at most what remains, and grant adds to it. A grant
// that would raise the total past kMaxWindow, 2^31, is refused: after 0x7FFFFFFF the first 1-byte
// grant reaches 2^31 and the second is refused.
TEST(SendWindow, TakesWhatIsLeftAndGrantsAddUpToTheLimit) {
  lan::SendWindow window(100);
  EXPECT_EQ(window.take(60), 60u);
  EXPECT_EQ(window.take(60), 40u) << "only what is left";
  EXPECT_EQ(window.take(1), 0u) << "an empty window gives nothing: the sender stops reading";
  ASSERT_TRUE(window.grant(30));
  EXPECT_EQ(window.take(100), 30u) << "a grant resumes sending";
  ASSERT_TRUE(window.grant(0x7FFFFFFF));
  EXPECT_EQ(window.available(), 0x7FFFFFFFu);
  EXPECT_TRUE(window.grant(1)) << "exactly 2^31 is allowed";
  EXPECT_FALSE(window.grant(1)) << "past 2^31 the peer broke the rule";
  EXPECT_EQ(window.available(), lan::kMaxWindow) << "a refused grant changes nothing";
}

// The receiver counts bytes delivered since its last grant and returns a grant only once they
// reach half the window, granting all of them. Here 200 + 299 + 1 = 500 gives the first grant, and
// 300 + 200 = 500 gives the second.
TEST(ReceiveWindow, GrantsInBatchesOfHalfTheWindow) {
  struct Step {
    const char* what;
    std::size_t received;
    std::size_t delivered;
    std::optional<std::uint32_t> grant;
  };
  // Window 1000: grants are due once 500 bytes went out since the last one.
  const std::vector<Step> steps = {
      {"a little written out", 300, 200, std::nullopt},
      {"just under half", 0, 299, std::nullopt},
      {"half reached: everything owed", 0, 1, 500u},
      {"the rest of the first window", 700, 300, std::nullopt},
      {"half again", 0, 200, 500u},
      {"nothing written", 0, 0, std::nullopt},
  };
  lan::ReceiveWindow window(1000);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(window.receive(step.received));
    EXPECT_EQ(window.delivered(step.delivered), step.grant);
  }
}

// Receiving past the granted window fails: 1000 fills it and one more byte is refused. Delivering
// 600 then passes the half mark and returns a grant of 600, which reopens exactly 600 bytes.
TEST(ReceiveWindow, MoreThanGrantedEndsTheStream) {
  lan::ReceiveWindow window(1000);
  ASSERT_TRUE(window.receive(1000));
  EXPECT_FALSE(window.receive(1)) << "the whole window is in flight";
  ASSERT_EQ(window.delivered(600), 600u);
  EXPECT_TRUE(window.receive(600)) << "a grant allows exactly its bytes";
  EXPECT_FALSE(window.receive(1));
}

// The link writer's queue: what goes out in which order.
TEST(Outbox, ControlFirstThenStreamsTakeTurnsEachInItsOwnOrder) {
  // Payloads pushed without a stream id go first. Stream payloads then go round-robin, one per
  // stream per turn, each stream in its own order. A stream that gets a payload after emptying
  // joins the back of the rotation, which is why late follows bulk2.
  lan::Outbox outbox;
  for (int i = 1; i <= 4; ++i) outbox.push(1, "bulk" + std::to_string(i));
  outbox.push(1, "close1");
  outbox.push(2, "small");
  outbox.push(3, "a");
  outbox.push(3, "b");
  outbox.push("grant");
  // bytes sums the queued payload lengths: 4*5 for bulk, 6 for close1, 5 for small, 1 each for a
  // and b, and 5 for grant, 38 in all.
  EXPECT_EQ(outbox.bytes(), 4 * 5 + 6 + 5 + 1 + 1 + 5u);
  std::vector<std::string> order;
  while (!outbox.empty()) {
    // nextSize must equal the length of the payload that pop returns next.
    const std::size_t size = outbox.nextSize();
    order.push_back(outbox.pop());
    EXPECT_EQ(order.back().size(), size);
    if (order.size() == 3) outbox.push(2, "late");  // joins the back of the turns
  }
  const std::vector<std::string> expected = {"grant", "bulk1", "small", "a",     "bulk2",
                                             "late",  "b",     "bulk3", "bulk4", "close1"};
  EXPECT_EQ(order, expected);
  EXPECT_EQ(outbox.bytes(), 0u);
}

}  // namespace
