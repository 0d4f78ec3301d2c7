/*
 * Tests shell::Bridge, which takes messages from the page and runs each call through a handler off
 * the UI thread. It settles a call by evaluating a window.__marlixSettle(id, ok, literal) script
 * on the UI thread, and emits events the same way. FakeWindow runs its own thread as the UI
 * thread: posted work runs there in order, every script and window action is recorded, and
 * anything done off that thread fails the test. parseSettle and settledOf index the recorded
 * settlements by call id, so tests can wait for a count and then check each result.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/bindings.hpp"
#include "shell/bridge.hpp"
#include "support/app_fixture.hpp"

using namespace std::chrono_literals;
using marlix::CallResult;
using marlix::Json;

namespace {

/// A window whose "UI thread" is a thread of the test: posted work runs
/// there in order, and every script the bridge evaluates is recorded.
class FakeWindow : public shell::Window {
 public:
  // ui_ is declared last, so the mutex, queue and flag are built before run() starts on the new
  // thread.
  FakeWindow() : ui_([this] { run(); }) {}
  // run() returns only once the queue is empty, so work already posted still runs before the join.
  ~FakeWindow() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    ui_.join();
  }

  void post(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
    }
    changed_.notify_all();
  }
  void evaluate(const std::string& script) override { record(script); }
  void minimize() override { record("<minimize>"); }
  void show() override { record("<show>"); }
  void hide() override { record("<hide>"); }
  void setKeepAbove(bool above) override { record(above ? "<above>" : "<not above>"); }
  void close() override { record("<close>"); }
  void startDrag() override { record("<drag>"); }

  /// Runs fn on the UI thread and waits for it.
  void onUi(std::function<void()> fn) {
    std::promise<void> done;
    post([&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  /// Waits until pred holds for the recorded scripts.
  bool waitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
               std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(scripts_); });
  }
  std::vector<std::string> scripts() {
    std::lock_guard lock(mutex_);
    return scripts_;
  }
  bool onUiThread() const { return std::this_thread::get_id() == ui_.get_id(); }

 private:
  void record(std::string script) {
    // Any window call made off the UI thread is flagged here, which is how the tests check the
    // bridge's threading.
    EXPECT_TRUE(onUiThread()) << "window used off the UI thread: " << script;
    {
      std::lock_guard lock(mutex_);
      scripts_.push_back(std::move(script));
    }
    changed_.notify_all();
  }
  void run() {
    // Runs the queued functions one at a time in posting order.
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      // The lock is released while fn runs, so fn can post or record without deadlocking on
      // mutex_.
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::string> scripts_;
  bool stopping_ = false;
  std::thread ui_;
};

/// The settlement a script carries: id, whether resolved, and the text.
struct Settled {
  std::uint64_t id = 0;
  bool ok = false;
  std::string text;
};

std::optional<Settled> parseSettle(const std::string& script) {
  const std::string head = "window.__marlixSettle(";
  // "window.__marlixSettle(3,false,\"x\");" gives the inner text 3,false,"x", which parses as the
  // array [3,false,"x"].
  if (!script.starts_with(head) || !script.ends_with(");")) return std::nullopt;
  const std::string inner = script.substr(head.size(), script.size() - head.size() - 2);
  // "id,true,<literal>": the literal is JSON, so it parses as a JSON array.
  const Json parts = Json::parse("[" + inner + "]", nullptr, false);
  if (!parts.is_array() || parts.size() != 3) return std::nullopt;
  return Settled{parts[0].get<std::uint64_t>(), parts[1].get<bool>(), parts[2].get<std::string>()};
}

std::map<std::uint64_t, Settled> settledOf(const std::vector<std::string>& scripts) {
  std::map<std::uint64_t, Settled> out;
  for (const auto& s : scripts) {
    // Keyed by id, so a later settlement with the same id replaces the earlier one.
    if (auto settled = parseSettle(s)) out[settled->id] = *settled;
  }
  return out;
}

// Builds a call message as the page would send it: id, operation name and an argument array.
std::string callMessage(std::uint64_t id, const std::string& name, const Json& args) {
  return Json{{"id", id}, {"name", name}, {"args", args}}.dump();
}

class BridgeTest : public testing_support::AppTest {
 protected:
  FakeWindow window_;
};

// The Bindings table rejects an unknown name, a wrong argument type, extra arguments and a missing
// argument list, all before any operation runs. A nullptr error means any rejection text is
// accepted.
TEST_F(BridgeTest, TheTableRejectsBeforeTheOperationRuns) {
  shell::Bridge bridge(window_, [this](std::string_view name, const Json& args) {
    return marlix::Bindings::instance().call(*app_, name, args);
  });
  const struct {
    const char* name;
    std::string message;
    const char* error;
  } cases[] = {
      {"unknown name", callMessage(1, "FormatDisk", Json::array()), "未知的操作：FormatDisk"},
      {"number for text", callMessage(2, "SetNickname", Json::array({42})), nullptr},
      {"too many arguments", callMessage(3, "SetNickname", Json::array({"a", "b"})), nullptr},
      {"no argument list", R"({"id":4,"name":"SetNickname"})", "调用格式不对"},
  };
  for (const auto& c : cases) window_.onUi([&] { bridge.receive(c.message); });
  ASSERT_TRUE(window_.waitFor([](const auto& s) { return settledOf(s).size() == 4; }));
  const auto settled = settledOf(window_.scripts());
  for (std::uint64_t id = 1; id <= 4; ++id) {
    const auto& c = cases[id - 1];
    ASSERT_TRUE(settled.contains(id)) << c.name;
    EXPECT_FALSE(settled.at(id).ok) << c.name;
    if (c.error) {
      EXPECT_EQ(settled.at(id).text, c.error) << c.name;
    }
  }
  std::lock_guard lock(app_->mu);
  // The nickname stays empty, which shows that none of the rejected SetNickname calls ran.
  EXPECT_EQ(app_->cfg.Nickname, "") << "a rejected call ran";
}

// Each hostile string is returned twice: at an odd i as a failure's raw text, at an even i as an
// Ok JSON literal. The settle scripts must hold no '<' and no raw non-ASCII byte, so both kinds of
// result are escaped as data.
TEST_F(BridgeTest, ResultsArriveAsDataWhateverTheyHold) {
  const std::vector<std::string> hostile = {
      "</script><script>alert(1)</script>", "'); alert(1)//", "\"); alert(1)//", "\u2028\u2029 line breaks",
      "\\u0022 backslash", "中文与 emoji 🎮", std::string("nul\0byte", 8),
  };
  shell::Bridge bridge(window_, [&](std::string_view, const Json& args) {
    const std::size_t i = args.at(0).get<std::size_t>();
    if (i % 2) return CallResult{CallResult::Kind::Failed, hostile[i / 2]};
    return CallResult{CallResult::Kind::Ok, Json(hostile[i / 2]).dump()};
  });
  for (std::size_t i = 0; i < hostile.size() * 2; ++i) {
    window_.onUi([&] { bridge.receive(callMessage(i + 1, "Echo", Json::array({i}))); });
  }
  ASSERT_TRUE(window_.waitFor([&](const auto& s) { return settledOf(s).size() == hostile.size() * 2; }));
  const auto settled = settledOf(window_.scripts());
  for (std::size_t i = 0; i < hostile.size() * 2; ++i) {
    const Settled& s = settled.at(i + 1);
    EXPECT_EQ(s.ok, i % 2 == 0) << i;
    EXPECT_EQ(s.ok ? Json::parse(s.text).get<std::string>() : s.text, hostile[i / 2]) << i;
  }
  for (const auto& script : window_.scripts()) {
    EXPECT_EQ(script.find('<'), std::string::npos) << script;
    for (const unsigned char c : script) EXPECT_LT(c, 0x80) << "raw non-ASCII byte in " << script;
  }
}

TEST_F(BridgeTest, ConcurrentCallsSettleWithTheirOwnResults) {
  constexpr int kCalls = 50;
  // running counts calls currently inside the handler, and most keeps the highest value it
  // reached, raised by the compare-and-swap loop.
  std::atomic<int> running{0}, most{0};
  std::promise<void> allStarted;
  auto started = allStarted.get_future().share();
  shell::Bridge bridge(window_, [&](std::string_view name, const Json& args) {
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    if (now == kCalls) allStarted.set_value();
    // Each call blocks until the 50th has started, so the test completes only if every call runs
    // on a thread of its own; the 10s bound keeps a failure from hanging.
    started.wait_for(10s);  // every call is running at once
    --running;
    return CallResult{CallResult::Kind::Ok, Json{{"name", name}, {"args", args}}.dump()};
  });
  for (int i = 1; i <= kCalls; ++i) {
    window_.onUi([&] { bridge.receive(callMessage(i, "Op" + std::to_string(i), Json::array({i, "x"}))); });
  }
  ASSERT_TRUE(window_.waitFor([](const auto& s) { return settledOf(s).size() == kCalls; }, 20s));
  EXPECT_EQ(most.load(), kCalls) << "calls did not run on threads of their own";
  const auto settled = settledOf(window_.scripts());
  for (int i = 1; i <= kCalls; ++i) {
    const Json result = Json::parse(settled.at(i).text);
    // Each result, looked up by id, echoes its own name and arguments, so results did not cross
    // between calls.
    EXPECT_EQ(result, (Json{{"name", "Op" + std::to_string(i)}, {"args", {i, "x"}}})) << i;
  }
}

TEST_F(BridgeTest, ASlowCallDelaysNeitherOtherCallsNorEvents) {
  std::promise<void> release;
  auto released = release.get_future().share();
  // "Slow" blocks until release is set, and every other call returns at once.
  shell::Bridge bridge(window_, [&](std::string_view name, const Json&) {
    if (name == "Slow") released.wait();
    return CallResult{CallResult::Kind::Ok, "null"};
  });
  window_.onUi([&] { bridge.receive(callMessage(1, "Slow", Json::array())); });
  window_.onUi([&] { bridge.receive(callMessage(2, "Fast", Json::array())); });
  ASSERT_TRUE(window_.waitFor([](const auto& s) { return settledOf(s).contains(2); }));

  // An event from another thread, as the tray sends it.
  std::thread([&] { bridge.emit("tray-action", R"("show")"); }).join();
  ASSERT_TRUE(window_.waitFor([](const auto& s) {
    return std::find(s.begin(), s.end(), R"(window.__marlixEmit("tray-action","\"show\""))" ";") != s.end();
  }));
  // The fast call and the event went through while the slow call still holds its slot, so inFlight
  // is 1.
  EXPECT_FALSE(settledOf(window_.scripts()).contains(1));
  EXPECT_EQ(bridge.inFlight(), 1);

  release.set_value();
  ASSERT_TRUE(window_.waitFor([](const auto& s) { return settledOf(s).contains(1); }));
}

TEST_F(BridgeTest, WindowRequestsRunOnTheUiThreadAndStopAtDetach) {
  std::promise<void> release;
  auto released = release.get_future().share();
  shell::Bridge bridge(window_, [&](std::string_view, const Json&) {
    released.wait();
    return CallResult{CallResult::Kind::Ok, "1"};
  });
  // Window requests from another thread are posted to the UI thread and applied in call order.
  std::thread([&] {
    bridge.show();
    bridge.setAlwaysOnTop(true);
    bridge.setAlwaysOnTop(false);
    bridge.hide();
  }).join();
  window_.onUi([&] { bridge.receive(R"({"runtime":"minimize"})"); });
  window_.onUi([&] { bridge.receive(R"({"runtime":"drag"})"); });
  // An unknown runtime request, a non-JSON message and a call that is still blocked leave no
  // script behind.
  window_.onUi([&] { bridge.receive(R"({"runtime":"format"})"); });
  window_.onUi([&] { bridge.receive("not json"); });
  window_.onUi([&] { bridge.receive(callMessage(7, "Later", Json::array())); });
  // This empty task runs after everything posted before it, so the scripts are complete when read.
  window_.onUi([] {});
  EXPECT_EQ(window_.scripts(), (std::vector<std::string>{"<show>", "<above>", "<not above>", "<hide>", "<minimize>", "<drag>"}));

  // After detach, the finishing call, quit and emit must leave the window untouched.
  window_.onUi([&] { bridge.detach(); });
  release.set_value();
  // Polls for up to 1000 × 5ms = 5s for the released call to finish.
  for (int i = 0; i < 1000 && bridge.inFlight() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(bridge.inFlight(), 0);
  bridge.quit();
  bridge.emit("tray-action", R"("quit")");
  window_.onUi([] {});
  // The six entries recorded before detach are all there is.
  EXPECT_EQ(window_.scripts().size(), 6u) << "the window was used after detach";
}

}  // namespace
