#pragma once
// The fixture of the application tests: an App whose configuration lives in
// a temporary folder, whose service is a stub on loopback, and whose time
// limits are short.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "app/app.hpp"
#include "support/fixtures.hpp"

namespace testing_support {

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    using namespace std::chrono_literals;
    app_ = marlix::NewApp({dir_.str(), (dir_ / "appdata").string()});
    app_->timing.requestLimit = 2s;
    app_->timing.retryStep = 20ms;
    app_->timing.pingLimit = 2s;
  }

  /// The configuration as "config.dat" holds it (defaults when it is
  /// missing or unreadable).
  marlix::config onDisk() const {
    marlix::config cfg;
    if (auto plain = marlix::decryptConfig(readAll(dir_ / "config.dat"))) marlix::parseConfigInto(*plain, cfg);
    return cfg;
  }

  ScopedEnv user_{"USERNAME", "tester"};
  TempDir dir_;
  StubService service_;
  std::unique_ptr<marlix::App> app_;
};

}  // namespace testing_support
