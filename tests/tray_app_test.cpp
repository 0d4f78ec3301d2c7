#include <gtest/gtest.h>

#include <mutex>
#include <string>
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
  void emit(std::string_view event, const std::string& payload) override {
    add(std::string(event) + " " + payload);
  }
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

class TrayAppTest : public testing_support::AppTest {};

TEST_F(TrayAppTest, ShowComesAboveWithoutStayingPinnedAndQuitAsksTheShell) {
  // Before the window exists there is nobody to ask.
  EXPECT_TRUE(app_->ShowFromTray());
  EXPECT_TRUE(app_->QuitApp());

  RecordingShell shell;
  app_->ctx = &shell;
  EXPECT_TRUE(app_->ShowFromTray());
  EXPECT_TRUE(app_->QuitApp());
  EXPECT_EQ(shell.seen(), (std::vector<std::string>{"show", "on top", "not on top", "quit"}));
}

}  // namespace
