/*
 * Checks application start-up and shutdown. The elevation-skip rule and the relaunch parameter
 * text are tested as plain functions. App::startup is then driven through StartupInputs whose
 * elevation check and relaunch callbacks are counting fakes. These prove the check runs at most
 * once per App, even from racing threads or while a relaunch prompt is open, and that quit follows
 * only an accepted relaunch. A test pair starts this program again with a filter selecting the
 * child test, which records its arguments to a file named in an environment variable. ShutdownTest
 * hosts a room against fakes and checks what shutdown sends and clears.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/files.hpp"
#include "app/lifecycle.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_relay.hpp"
#include "platform/elevated.hpp"
#include "platform/system.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::FakeGame;
using testing_support::FakeRelay;

namespace {

using Args = std::vector<std::string>;

// Builds the text that names a failing case. For env "1" and args {"x", "a"} it gives env="1" [x]
// [a]; an unset variable reads "env unset", and brackets keep empty or space-padded arguments
// visible.
std::string describe(const std::optional<std::string>& env, const Args& args) {
  std::string text = env ? "env=\"" + *env + "\"" : "env unset";
  for (const auto& a : args) text += " [" + a + "]";
  return text;
}

// The variable skips only when it is exactly "1": padded, zero-prefixed, empty or other truthy
// text does not. The argument skips only as the exact, case-sensitive "-noelevate", at any
// position after the program name. The last row shows the argument wins even when the variable
// holds "0".
TEST(ElevationSkip, OnlyTheExactVariableOrArgumentSkips) {
  const struct {
    std::optional<std::string> env;
    Args args;
    bool skipped;
  } cases[] = {
      {"1", {"Marlix.exe"}, true},
      {"true", {"Marlix.exe"}, false},
      {"yes", {"Marlix.exe"}, false},
      {" 1", {"Marlix.exe"}, false},
      {"1 ", {"Marlix.exe"}, false},
      {"01", {"Marlix.exe"}, false},
      {"", {"Marlix.exe"}, false},
      {std::nullopt, {"Marlix.exe"}, false},
      {std::nullopt, {}, false},
      {std::nullopt, {"Marlix.exe", "a", "-noelevate", "b"}, true},
      {std::nullopt, {"Marlix.exe", "a", "b", "-noelevate"}, true},
      {std::nullopt, {"Marlix.exe", "-noelevate"}, true},
      {std::nullopt, {"Marlix.exe", "a", "-NoElevate", "b"}, false},
      {std::nullopt, {"Marlix.exe", "--noelevate"}, false},
      {std::nullopt, {"Marlix.exe", "-noelevate "}, false},
      {std::nullopt, {"Marlix.exe", "-noelevate=1"}, false},
      // The program name itself is not an argument.
      {std::nullopt, {"-noelevate"}, false},
      {std::nullopt, {"-noelevate", "x"}, false},
      {"0", {"Marlix.exe", "x", "-noelevate"}, true},
  };
  // describe makes a failing row identifiable, since every row shares one EXPECT line.
  for (const auto& c : cases) {
    EXPECT_EQ(marlix::elevationSkipped(c.env, c.args), c.skipped) << describe(c.env, c.args);
  }
}

// relaunchParameters drops args[0] and joins the rest with single spaces. It adds no quotes, so
// {"x\"y", "", "z"} keeps its empty argument as an extra space: "x\"y  z". With nothing after the
// program name it gives nullopt, but one empty argument gives "".
TEST(RelaunchParameters, ArgumentsJoinedWithOneSpaceAndNothingQuoted) {
  const struct {
    Args args;
    std::optional<std::string> text;
  } cases[] = {
      {{"Marlix.exe", "a", "b c"}, "a b c"},
      {{"Marlix.exe", "-noelevate"}, "-noelevate"},
      {{"Marlix.exe", "x\"y", "", "z"}, "x\"y  z"},
      {{"Marlix.exe", ""}, ""},
      {{"Marlix.exe"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(marlix::relaunchParameters(c.args), c.text) << describe(std::nullopt, c.args);
}

TEST(StartupInputs, FromProcessReadsTheVariableAndTheCommandLine) {
  {
    // The inner scope restores the variable before the second half unsets it.
    testing_support::ScopedEnv env("DOVREL_NO_ELEVATE", "1");
    EXPECT_EQ(marlix::StartupInputs::fromProcess().noElevateEnv, "1");
  }
  testing_support::ScopedEnv env("DOVREL_NO_ELEVATE", std::nullopt);
  const auto inputs = marlix::StartupInputs::fromProcess();
  EXPECT_EQ(inputs.noElevateEnv, std::nullopt);
  // args[0] is this test program's own path, so it holds the test binary's name.
  ASSERT_FALSE(inputs.args.empty());
  EXPECT_NE(inputs.args[0].find("app_tests"), std::string::npos) << inputs.args[0];
  // The elevation check and relaunch callables that fromProcess supplies must be filled in, not
  // empty.
  EXPECT_TRUE(inputs.elevated);
  EXPECT_TRUE(inputs.relaunch);
}

// Records only how often quit is called; quits is atomic because startup may run on several
// threads at once.
class FakeShell : public shell::ShellContext {
 public:
  void quit() override { ++quits; }
  void show() override {}
  void hide() override {}
  void setAlwaysOnTop(bool) override {}
  void emit(std::string_view, const std::string&) override {}
  std::atomic<int> quits{0};
};

/// Inputs whose checks answer as told and remember how they were used.
struct FakeElevation {
  // What the elevation check answers.
  bool alreadyElevated = false;
  // What the relaunch answers, i.e. whether the user accepted the prompt.
  bool accepted = true;
  std::atomic<int> elevatedCalls{0};
  std::atomic<int> relaunches{0};
  // passed needs a lock because relaunch may be called from racing threads; the counters above are
  // atomic for the same reason.
  std::mutex mu;  // guards passed
  std::vector<std::optional<std::string>> passed;

  // Both callbacks capture this, so the FakeElevation must outlive every use of the returned
  // inputs.
  marlix::StartupInputs inputs(std::optional<std::string> env, Args args) {
    return {std::move(env), std::move(args),
            [this] {
              ++elevatedCalls;
              return alreadyElevated;
            },
            [this](const std::optional<std::string>& parameters) {
              ++relaunches;
              std::lock_guard lock(mu);
              passed.push_back(parameters);
              return accepted;
            }};
  }
};

// Rows pin three rules: the check is asked once unless skipped, the relaunch happens only without
// rights, and quit follows only an accepted relaunch. The last row shows "true" in the variable
// does not skip.
TEST(Startup, RelaunchesOnlyWithoutRightsAndQuitsOnlyWhenAccepted) {
  const struct {
    const char* name;
    std::optional<std::string> env;
    Args args;
    bool alreadyElevated, accepted;
    int asked, relaunches, quits;
  } cases[] = {
      {"accepted", std::nullopt, {"Marlix.exe", "a", "b c"}, false, true, 1, 1, 1},
      {"declined", std::nullopt, {"Marlix.exe", "a", "b c"}, false, false, 1, 1, 0},
      {"already elevated", std::nullopt, {"Marlix.exe", "a", "b c"}, true, true, 1, 0, 0},
      {"skipped by variable", "1", {"Marlix.exe"}, false, true, 0, 0, 0},
      {"skipped by argument", std::nullopt, {"Marlix.exe", "x", "-noelevate", "y"}, false, true, 0, 0, 0},
      {"variable not exactly 1", "true", {"Marlix.exe"}, false, true, 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    marlix::App app;
    FakeShell shell;
    FakeElevation fake;
    fake.alreadyElevated = c.alreadyElevated;
    fake.accepted = c.accepted;
    app.startup(&shell, fake.inputs(c.env, c.args));
    // startup stores the shell handle in app.ctx in every row, including skipped and
    // already-elevated ones.
    EXPECT_EQ(app.ctx.load(), &shell);
    EXPECT_EQ(fake.relaunches, c.relaunches);
    EXPECT_EQ(shell.quits, c.quits);
    EXPECT_EQ(fake.elevatedCalls, c.asked);
    if (c.relaunches > 0) {
      // The relaunch receives exactly relaunchParameters of the arguments; for {"Marlix.exe", "a",
      // "b c"} that is "a b c".
      EXPECT_EQ(fake.passed.at(0), marlix::relaunchParameters(c.args));
    }
  }
}

/// Lets a number of threads start together. Written with a condition variable:
/// std::latch from the MinGW build's libstdc++ can miss a wake-up and hang.
class StartGate {
 public:
  // left_ counts the arrivals still awaited; all of them happen under mu_.
  explicit StartGate(int count) : left_(count) {}
  void arriveAndWait() {
    std::unique_lock lock(mu_);
    // The last arrival wakes everyone and does not wait itself.
    if (--left_ == 0) {
      open_.notify_all();
      return;
    }
    // The predicate covers a notify that happens before a thread waits, and spurious wake-ups.
    open_.wait(lock, [this] { return left_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable open_;
  int left_;
};

// Sequential part: after a declined relaunch, a second startup on the same App neither checks nor
// relaunches again.
TEST(Startup, TheCheckRunsAtMostOncePerProcess) {
  {
    marlix::App app;
    FakeShell shell;
    FakeElevation fake;
    fake.accepted = false;
    app.startup(&shell, fake.inputs(std::nullopt, {"Marlix.exe"}));
    app.startup(&shell, fake.inputs(std::nullopt, {"Marlix.exe"}));
    EXPECT_EQ(fake.elevatedCalls, 1);
    EXPECT_EQ(fake.relaunches, 1);
    EXPECT_EQ(shell.quits, 0);
  }
  // Concurrent part: eight threads call startup together, repeated over 20 rounds to catch an
  // unlucky interleaving; each round must see exactly one check, one relaunch and one quit.
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    marlix::App app;
    FakeShell shell;
    FakeElevation fake;
    StartGate go(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        // The inputs are built before the gate so that the threads reach startup as close together
        // as possible.
        auto inputs = fake.inputs(std::nullopt, {"Marlix.exe", "a"});
        go.arriveAndWait();
        app.startup(&shell, std::move(inputs));
      });
    }
    // join before the checks, so that every startup call has returned.
    for (auto& t : threads) t.join();
    EXPECT_EQ(fake.elevatedCalls, 1) << "round " << round;
    EXPECT_EQ(fake.relaunches, 1) << "round " << round;
    EXPECT_EQ(shell.quits, 1) << "round " << round;
  }
}

// The first thread blocks inside relaunch until the main thread has finished its own startup call.
// If that second call waited for the first, the relaunch would time out after 10 s and
// secondFinishedFirst would stay false.
TEST(Startup, ACallWhileThePromptIsOpenReturnsWithoutASecondCheck) {
  // The relaunch blocks until the user answers the prompt; another start-up
  // call meanwhile must neither wait for it nor ask again.
  marlix::App app;
  FakeShell shell;
  std::atomic<int> asked{0};
  std::promise<void> firstChecking;
  std::promise<void> secondReturned;
  // A shared future lets the relaunch callback wait on it while the main thread keeps the promise.
  std::shared_future<void> released = secondReturned.get_future().share();
  std::atomic<bool> secondFinishedFirst{false};
  auto inputs = [&] {
    return marlix::StartupInputs{std::nullopt, {"Marlix.exe"},
                                 [&] {
                                   // Only the first check fulfils the promise; asked counts any
                                   // later check, and the test expects none.
                                   if (++asked == 1) firstChecking.set_value();
                                   return false;
                                 },
                                 [&](const std::optional<std::string>&) {
                                   // Records whether the second startup returned before this
                                   // relaunch was released.
                                   secondFinishedFirst = released.wait_for(10s) == std::future_status::ready;
                                   return true;
                                 }};
  };
  std::thread first([&] { app.startup(&shell, inputs()); });
  // Ensures the first call is inside its check before the second call starts, so the two overlap.
  EXPECT_EQ(firstChecking.get_future().wait_for(10s), std::future_status::ready);
  app.startup(&shell, inputs());
  // Releases the blocked relaunch; it answers true, so the first call goes on to quit.
  secondReturned.set_value();
  first.join();
  EXPECT_TRUE(secondFinishedFirst);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(shell.quits, 1);
}

// An accepted relaunch with a null shell must not crash. With only the program name, the
// parameters passed are nullopt.
TEST(Startup, AnAcceptedRelaunchWithoutAShellHandleDoesNotCrash) {
  marlix::App app;
  FakeElevation fake;
  app.startup(nullptr, fake.inputs(std::nullopt, {"Marlix.exe"}));
  EXPECT_EQ(fake.relaunches, 1);
  EXPECT_EQ(fake.passed.at(0), std::nullopt);
}

// Names the file the child writes; its presence in the environment marks a process as the child.
constexpr const char* kRelaunchOutEnv = "MARLIX_TEST_RELAUNCH_OUT";

// Not a test of its own: the body of the process that
// RelaunchElevated.StartsThisExecutableWithTheParameterText starts. It writes
// the arguments it received after its own name, one a line, and renames the
// file into place only when it is whole.
TEST(RelaunchChild, RecordsItsArguments) {
  // Without the variable this is an ordinary run, and the test skips.
  const auto out = platform::getEnv(kRelaunchOutEnv);
  if (!out) GTEST_SKIP() << "runs only when started by RelaunchElevated.StartsThisExecutableWithTheParameterText";
  const auto args = platform::processArguments();
  std::string text;
  // Skips args[0] and writes one argument per line, so the parent can see how the command line was
  // split.
  for (std::size_t i = 1; i < args.size(); ++i) text += args[i] + "\n";
  const auto target = marlix::toPath(*out);
  const auto partial = marlix::toPath(*out + ".part");
  // Writing to ".part" first and renaming means the parent, which polls for the target's
  // existence, never reads a half-written file.
  ASSERT_TRUE(marlix::writeFile(partial, text));
  std::filesystem::rename(partial, target);
}

// Parent side: sets the output path in the environment so the child started through
// relaunchElevated can find it.
TEST(RelaunchElevated, StartsThisExecutableWithTheParameterText) {
  // The child would match this test too, unless the filter excludes it, so it bows out here.
  if (platform::getEnv(kRelaunchOutEnv)) GTEST_SKIP() << "this process was itself started by this test";
  testing_support::TempDir dir;
  const std::string out = marlix::pathText(dir.path() / "args.txt");
  testing_support::ScopedEnv env(kRelaunchOutEnv, out);
  // The new process reads the unquoted text as separate arguments.
  const auto parameters =
      marlix::relaunchParameters({"Marlix.exe", "--gtest_filter=RelaunchChild.*", "a", "b c", "名字"});
  // No quoting: the child's command line splits "b c" into two arguments, as the expected file
  // content shows.
  ASSERT_EQ(parameters, "--gtest_filter=RelaunchChild.* a b c 名字");
#ifdef _WIN32
  ASSERT_TRUE(platform::relaunchElevated(parameters));
  // Polls every 20 ms for up to 60 s for the child's file, since the child runs on its own.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!std::filesystem::exists(dir.path() / "args.txt") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // Besides the split, the non-ASCII argument must come through unchanged.
  EXPECT_EQ(testing_support::readAll(dir.path() / "args.txt"), "--gtest_filter=RelaunchChild.*\na\nb\nc\n名字\n");
#else
  // There is no elevation prompt here: nothing is started.
  EXPECT_FALSE(platform::relaunchElevated(parameters));
  // relaunchElevated returns false both for parameter text and for no parameters.
  EXPECT_FALSE(platform::relaunchElevated(std::nullopt));
#endif
}

// The room the fake service returns on create, with the fake game's port as gamePort so the link
// forwards to it.
json hostedRoom(std::int64_t gamePort) {
  return {{"id", "A1B2C3"},
          {"name", "房间"},
          {"kind", "generic"},
          {"private", false},
          {"host", "鲍勃"},
          {"hostUser", "bob"},
          {"gamePort", gamePort},
          {"publicIp", ""},
          {"joinPort", 30001},
          {"members", {{{"user", "bob"}, {"name", "鲍勃"}, {"host", true}, {"avatar", "/v1/avatar/bob"}}}}};
}

// Hosts a room against the fixture's fake service, a FakeRelay for the link and an echoing
// FakeGame.
class ShutdownTest : public testing_support::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // A short createProbe keeps room creation quick in tests.
    app_->timing.createProbe = 100ms;
    // Points the link at the fake relay instead of the configured one.
    app_->linkPort = relay_.port();
    // cfg and username are shared state, changed only under app_->mu.
    std::lock_guard lock(app_->mu);
    app_->cfg.Nickname = "鲍勃";
    app_->cfg.Token = "tok";
    app_->username = "bob";
  }
  // Stops any link a test left and waits for the engine to go idle, because the link is
  // process-wide state that the next test would otherwise see.
  void TearDown() override {
    lan::StopHost();
    lan::waitForIdle(10s);
  }
  void host() {
    // The create reply carries the link key and public address that CreateRoom uses to start the
    // link.
    service_.on("POST /v1/room/create", json{{"ok", true},
                                             {"room", hostedRoom(game_.port())},
                                             {"linkKey", "key-1"},
                                             {"public", "127.0.0.1"}});
    auto view = app_->CreateRoom("房间", "generic", false, game_.port(), 0);
    ASSERT_TRUE(view) << view.error();
    // CreateRoom must leave the link running before shutdown is tested.
    ASSERT_TRUE(lan::HostRunning());
  }

  FakeRelay relay_;
  FakeGame game_{FakeGame::Mode::Echo};
  FakeShell shell_;
};

// shutdown sends exactly one leave with the room id, nickname and token, stops the host, ends the
// relay link and clears app_->room.
TEST_F(ShutdownTest, LeavesTheRoomAndStopsTheLink) {
  host();
  service_.on("POST /v1/room/leave", json{{"ok", true}});
  app_->shutdown(&shell_);
  EXPECT_FALSE(lan::HostRunning());
  EXPECT_TRUE(relay_.waitForLinkEnd());
  const auto leaves = service_.requestsTo("/v1/room/leave");
  ASSERT_EQ(leaves.size(), 1u);
  // Compared as parsed JSON, so key order and spacing in the body do not matter.
  EXPECT_EQ(json::parse(leaves[0].body), (json{{"roomId", "A1B2C3"}, {"name", "鲍勃"}, {"token", "tok"}}));
  std::lock_guard lock(app_->mu);
  EXPECT_EQ(app_->room, nullptr);
}

TEST_F(ShutdownTest, ARefusedLeaveStillEndsTheRoom) {
  host();
  // The service refuses the leave with status 500.
  service_.on("POST /v1/room/leave", json{{"ok", false}, {"error", "不行"}}, 500);
  app_->shutdown(&shell_);
  EXPECT_FALSE(lan::HostRunning());
  EXPECT_FALSE(service_.requestsTo("/v1/room/leave").empty());
  {
    std::lock_guard lock(app_->mu);
    EXPECT_EQ(app_->room, nullptr);
  }
  // Outside a room nothing more is sent.
  const auto before = service_.server().requests().size();
  // A second shutdown outside a room sends nothing. Neither shutdown calls quit on the shell.
  app_->shutdown(&shell_);
  EXPECT_EQ(service_.server().requests().size(), before);
  EXPECT_EQ(shell_.quits, 0);
}

}  // namespace
