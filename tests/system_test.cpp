/*
 * Tests the platform process helpers: the executable path names this test binary, environment
 * variables written with setEnv read back unchanged, including empty and non-ASCII values and
 * removal, and roamingAppData follows APPDATA. EnvRestorer snapshots a variable on construction
 * and writes it back, or removes it, on destruction, so each test leaves the environment as it
 * found it.
 */
#include "platform/system.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace {

// Puts an environment variable back as it was when the test leaves.
class EnvRestorer {
 public:
  explicit EnvRestorer(std::string name) : name_(std::move(name)), saved_(platform::getEnv(name_)) {}
  ~EnvRestorer() { platform::setEnv(name_, saved_); }
  EnvRestorer(const EnvRestorer&) = delete;
  EnvRestorer& operator=(const EnvRestorer&) = delete;

 private:
  std::string name_;
  // nullopt when the variable was unset, which setEnv then restores by removing it.
  std::optional<std::string> saved_;
};

TEST(System, ExecutablePathNamesThisProgram) {
  const std::string path = platform::executablePath();
  ASSERT_FALSE(path.empty());
  const std::string name = std::filesystem::path(path).filename().string();
  EXPECT_TRUE(name == "platform_tests" || name == "platform_tests.exe") << path;
}

TEST(System, EnvironmentRoundTrip) {
  const std::string name = "MARLIX_TEST_VARIABLE";
  EnvRestorer restore(name);
  const struct {
    const char* step;
    std::optional<std::string> value;
  } steps[] = {
      {"plain value", "value"},
      {"set but empty", ""},
      {"non-ASCII UTF-8", "J\xC3\xB6rg \xE6\x97\xA5\xE6\x9C\xAC"},
      {"unset", std::nullopt},
  };
  for (const auto& s : steps) {
    platform::setEnv(name, s.value);
    EXPECT_EQ(platform::getEnv(name), s.value) << s.step;
  }
}

TEST(System, RoamingAppDataFollowsAppdata) {
  EnvRestorer restore("APPDATA");
  const std::string folder = platform::tempDir() + "/marlix-appdata-test";
  platform::setEnv("APPDATA", folder);

  auto found = platform::roamingAppData();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, folder);
}

}  // namespace
