/*
 * Checks how the application works with the window shell and the tray icon. RecordingShell logs
 * each window request as a string, so tests can compare the exact order. FakeTray supplies the
 * tray package: its start callback stores what it is given and can be held on a condition variable
 * until the test releases it. Tests from the AppTest fixture drive `app_` through showing, hiding,
 * quitting, the first tray start, a failed start, tray choices reaching the page, and where the
 * icon file comes from.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/app_fixture.hpp"

namespace {

/// Records what the application asks of the window, in order.
class RecordingShell : public shell::ShellContext {
 public:
  void quit() override { add("quit"); }
  void show() override { add("show"); }
  void hide() override { add("hide"); }
  void setAlwaysOnTop(bool onTop) override { add(onTop ? "on top" : "not on top"); }
  // Event name and payload are joined by one space, so a tray choice is logged as `tray-action
  // "show"`.
  void emit(std::string_view event, const std::string& payload) override {
    add(std::string(event) + " " + payload);
  }
  // Returns a copy taken under the lock, so tests can read it while caller threads are still
  // adding entries.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void add(std::string what) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(what));
  }
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

/// A tray package that records how it is used and starts as told. A start can
/// be held until the test releases it.
class FakeTray {
 public:
  // The package holds a start callback, a stop callback, the icon file name "icon.png", and
  // `builtin` as the built-in icon's contents. The icon test passes different contents to see
  // whether the file is written again.
  marlix::TrayPackage package(std::string_view builtin = "built-in icon") {
    return {[this](const marlix::TrayTexts& texts, const std::string& iconPath, std::function<void(int)> onAction)
                -> std::expected<void, std::string> {
              std::unique_lock lock(mu_);
              ++starts_;
              texts_ = texts;
              iconPath_ = iconPath;
              onAction_ = std::move(onAction);
              // Notifies before the wait below, on the same condition variable, so awaitStart
              // wakes while this start is still held.
              changed_.notify_all();
              changed_.wait(lock, [this] { return !held_; });
              // The failure is returned only after the hold is released, so a failing start can
              // also be held.
              if (fails_) return std::unexpected(std::string("Shell_NotifyIcon 失败: no tray"));
              return {};
            },
            [this] {
              std::lock_guard lock(mu_);
              ++stops_;
            },
            "icon.png", builtin};
  }
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    changed_.notify_all();
  }
  void failStarts() { fails_ = true; }
  void awaitStart() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return starts_ > 0; });
  }
  // Copies the callback under the lock and calls it after unlocking, so `mu_` is not held while
  // the application handles the choice.
  void act(int action) {
    std::function<void(int)> call;
    {
      std::lock_guard lock(mu_);
      call = onAction_;
    }
    ASSERT_TRUE(call);
    call(action);
  }
  int starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  int stops() {
    std::lock_guard lock(mu_);
    return stops_;
  }
  marlix::TrayTexts texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }
  std::string iconPath() {
    std::lock_guard lock(mu_);
    return iconPath_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  bool fails_ = false;
  int starts_ = 0;
  int stops_ = 0;
  marlix::TrayTexts texts_;
  std::string iconPath_;
  std::function<void(int)> onAction_;
};

class TrayAppTest : public testing_support::AppTest {};

TEST_F(TrayAppTest, ShowComesAboveWithoutStayingPinnedAndQuitAsksTheShell) {
  // Before the window exists there is nobody to ask.
  EXPECT_TRUE(app_->ShowFromTray());
  EXPECT_TRUE(app_->QuitApp());

  RecordingShell shell;
  app_->ctx = &shell;
  EXPECT_TRUE(app_->ShowFromTray());
  EXPECT_TRUE(app_->QuitApp());
  // Showing raises the window as "on top", then clears it to "not on top", so the window comes to
  // the front without staying pinned.
  EXPECT_EQ(shell.seen(), (std::vector<std::string>{"show", "on top", "not on top", "quit"}));
}

TEST_F(TrayAppTest, TheFirstHideStartsTheIconOnceAndItStaysUntilQuit) {
  FakeTray fake;
  app_->tray = fake.package();
  RecordingShell shell;
  app_->ctx = &shell;

  EXPECT_TRUE(app_->ShowFromTray());
  // The icon starts lazily: showing the window alone never starts it.
  EXPECT_EQ(fake.starts(), 0) << "no icon before the first hide";
  EXPECT_TRUE(app_->HideToTray());
  EXPECT_EQ(fake.starts(), 1);
  EXPECT_EQ(fake.texts().title, "Marlix");
  EXPECT_EQ(fake.texts().openLabel, "打开主界面");
  EXPECT_EQ(fake.texts().quitLabel, "关闭工具盒");
  EXPECT_TRUE(app_->ShowFromTray());
  EXPECT_TRUE(app_->HideToTray());
  EXPECT_EQ(fake.starts(), 1) << "hiding again starts nothing";
  EXPECT_EQ(fake.stops(), 0) << "showing the window keeps the icon";
  EXPECT_TRUE(app_->QuitApp());
  EXPECT_EQ(fake.stops(), 1);
  EXPECT_EQ(shell.seen(), (std::vector<std::string>{"show", "on top", "not on top", "hide", "show", "on top",
                                                    "not on top", "hide", "quit"}));
}

TEST_F(TrayAppTest, CallsDuringTheFirstStartWaitForItAndStartNothing) {
  FakeTray fake;
  app_->tray = fake.package();
  RecordingShell shell;
  app_->ctx = &shell;
  // Every start blocks until release(), so all four callers overlap the first start.
  fake.hold();
  std::vector<std::thread> callers;
  std::atomic<int> returned{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      (void)app_->HideToTray();
      ++returned;
    });
  }
  // Returns once any caller has entered start. That caller is still blocked, so no hide may have
  // happened yet.
  fake.awaitStart();
  // The icon is still starting: nobody may have hidden the window yet.
  EXPECT_EQ(returned, 0);
  EXPECT_TRUE(shell.seen().empty());
  fake.release();
  for (auto& t : callers) t.join();
  EXPECT_EQ(fake.starts(), 1);
  // Each of the four callers hides the window once, but only one start ran.
  EXPECT_EQ(shell.seen(), std::vector<std::string>(4, "hide"));
}

TEST_F(TrayAppTest, WithoutATrayTheWindowIsShownAndStaysShown) {
  RecordingShell shell;
  app_->ctx = &shell;
  {
    SCOPED_TRACE("the tray fails to start");
    FakeTray fake;
    fake.failStarts();
    app_->tray = fake.package();
    EXPECT_TRUE(app_->HideToTray());
    EXPECT_TRUE(app_->HideToTray());
    // The failed start is remembered: the second hide neither retries nor sends anything to the
    // shell, so only one "show" is logged.
    EXPECT_EQ(fake.starts(), 1) << "the tray is not tried again";
    EXPECT_EQ(shell.seen(), std::vector<std::string>{"show"});
  }
  {
    SCOPED_TRACE("a program without a tray package");
    // An application made without a tray package shows the window instead of hiding it.
    auto bare = marlix::NewApp({dir_.str(), (dir_ / "appdata").string()});
    RecordingShell other;
    bare->ctx = &other;
    EXPECT_TRUE(bare->HideToTray());
    EXPECT_TRUE(bare->QuitApp());
    EXPECT_EQ(other.seen(), (std::vector<std::string>{"show", "quit"}));
  }
}

TEST_F(TrayAppTest, TrayChoicesReachThePageAsEvents) {
  FakeTray fake;
  app_->tray = fake.package();
  RecordingShell shell;
  app_->ctx = &shell;
  ASSERT_TRUE(app_->HideToTray());
  // Choice 0 becomes "show" and 1 becomes "quit"; 2 and -1 send no event.
  fake.act(0);
  fake.act(1);
  fake.act(2);
  fake.act(-1);
  app_->ctx = nullptr;
  fake.act(0);  // no window to tell: nothing happens
  EXPECT_EQ(shell.seen(),
            (std::vector<std::string>{"hide", "tray-action \"show\"", "tray-action \"quit\""}));
}

TEST_F(TrayAppTest, TheBuiltInIconIsWrittenOnceAndTheUsersOwnWins) {
  namespace fs = std::filesystem;
  FakeTray fake;
  // The executable's folder is not writable (a folder stands where the write
  // test would go), so the configuration folder is the per-user one.
  const fs::path exe = dir_ / "program";
  const fs::path appData = dir_ / "roaming";
  // A directory sits at the write-test path, so the test write into the executable's folder fails.
  fs::create_directories(exe / ".write-test");
  app_->places = {exe.string(), appData.string()};
  app_->tray = fake.package("PNG v1");

  // With the executable's folder unusable, the built-in icon is written under the per-user folder,
  // inside "Dovrel".
  const fs::path written = appData / "Dovrel" / "icon.png";
  EXPECT_EQ(app_->trayIconPath(), written.string());
  EXPECT_EQ(testing_support::readAll(written), "PNG v1");
  // A later run finds it and does not write it again.
  app_->tray = fake.package("PNG v2");
  EXPECT_EQ(app_->trayIconPath(), written.string());
  // The file already exists, so the "PNG v2" contents are not written over it.
  EXPECT_EQ(testing_support::readAll(written), "PNG v1");

  testing_support::writeAll(exe / "icon.png", "the user's own");
  // An icon.png in the executable's folder takes precedence over the written copy.
  EXPECT_EQ(app_->trayIconPath(), (exe / "icon.png").string());

  // No folder to write to: no path, and the tray shows its stock icon.
  fs::remove(exe / "icon.png");
  // The per-user folder lookup fails, so there is nowhere to write the icon and the path comes
  // back empty.
  app_->places = {exe.string(), marlix::fail("no roaming folder")};
  EXPECT_EQ(app_->trayIconPath(), "");

  // The path reaches the tray's start.
  app_->places = {exe.string(), appData.string()};
  ASSERT_TRUE(app_->HideToTray());
  EXPECT_EQ(fake.iconPath(), written.string());
}

}  // namespace
