// The command line and environment of marlix-relay.

#include <gtest/gtest.h>

#include <map>

#include "core/options.hpp"

namespace relay {
namespace {

using Env = std::map<std::string, std::string>;

// Wraps parseCommandLine with a lookup that reads the given map instead of the real environment. A
// missing name gives nullopt, so each test decides exactly which variables exist.
std::expected<CommandLine, std::string> parse(const std::vector<std::string>& args, const Env& env = {}) {
  return parseCommandLine(args, [&env](const char* name) -> std::optional<std::string> {
    const auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
}

TEST(Options, DefaultsListenOnLoopbackOnly) {
  auto line = parse({});
  ASSERT_TRUE(line) << line.error();
  EXPECT_EQ(line->options.bindHost, "127.0.0.1");
  EXPECT_EQ(line->options.httpPort, 9100);
  EXPECT_EQ(line->options.linkPort, 9102);
  EXPECT_EQ(line->options.joinFirst, 30000);
  EXPECT_EQ(line->options.joinLast, 30199);
  EXPECT_EQ(line->options.database, "marlix-relay.db");
  EXPECT_TRUE(line->options.smtp.url.empty());
}

// A flag overrides its variable, and a variable with no matching flag still applies. The HTTP port
// comes out as 8001 from the flag, not 8000. The join range 40000-40009, the password and the
// 500ms member timeout all come from the environment.
TEST(Options, FlagsWinOverTheEnvironment) {
  const Env env = {{"MARLIX_RELAY_HTTP_PORT", "8000"}, {"MARLIX_RELAY_JOIN_PORTS", "40000-40009"},
                   {"MARLIX_RELAY_SMTP_PASSWORD", "from-env"}, {"MARLIX_RELAY_MEMBER_TIMEOUT", "500ms"}};
  auto line = parse({"--http-port", "8001", "--link-port=0", "--ping-interval", "2s", "--max-streams-per-room", "4000"},
                    env);
  ASSERT_TRUE(line) << line.error();
  EXPECT_EQ(line->options.httpPort, 8001);
  // --link-port=0 shows that the name=value form is accepted and that zero is a valid port.
  EXPECT_EQ(line->options.linkPort, 0);
  EXPECT_EQ(line->options.joinFirst, 40000);
  EXPECT_EQ(line->options.joinLast, 40009);
  EXPECT_EQ(line->options.smtp.password, "from-env");
  EXPECT_EQ(line->options.memberTimeout, std::chrono::milliseconds(500));
  EXPECT_EQ(line->options.pingInterval, std::chrono::seconds(2));
  EXPECT_EQ(line->options.maxStreamsPerRoom, 4000u);
}

TEST(Options, RefusesWhatCannotWork) {
  struct Row {
    const char* what;
    std::vector<std::string> args;
    const char* mentions;
  };
  // 65536 is one past the largest port. "5m" is refused, so minutes are not an accepted unit. A
  // reversed range, 30010-30000, fails even though both ends are valid ports.
  const Row rows[] = {
      {"unknown flag", {"--bogus", "1"}, "--bogus"},
      {"missing value", {"--db"}, "--db"},
      {"port out of range", {"--http-port", "65536"}, "--http-port"},
      {"port not a number", {"--link-port", "x1"}, "--link-port"},
      {"reversed range", {"--join-ports", "30010-30000"}, "--join-ports"},
      {"zero duration", {"--member-timeout", "0s"}, "--member-timeout"},
      {"duration unit", {"--link-timeout", "5m"}, "--link-timeout"},
      {"no streams", {"--max-streams-per-room", "0"}, "--max-streams-per-room"},
      {"mail without sender", {"--smtp-url", "smtps://mail.example.com"}, "--smtp-from"},
      {"mail by another scheme", {"--smtp-url", "http://x", "--smtp-from", "a@example.com"}, "smtp://"},
  };
  for (const Row& row : rows) {
    auto line = parse(row.args);
    // ASSERT stops at a row that wrongly parses, so error() is never read from a success.
    ASSERT_FALSE(line) << row.what;
    EXPECT_NE(line.error().find(row.mentions), std::string::npos) << row.what << ": " << line.error();
  }
}

TEST(Options, HelpNamesEveryFlagAndItsVariable) {
  // --help after other flags still parses and sets help.
  auto line = parse({"--listen", "0.0.0.0", "--help"});
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->help);
  // usage() must mention every flag and the password's environment variable.
  const std::string text = usage();
  for (const char* name : {"--listen", "--http-port", "--link-port", "--join-ports", "--public-host", "--db",
                           "--releases", "--smtp-url", "--smtp-user", "--smtp-password", "--smtp-from",
                           "MARLIX_RELAY_SMTP_PASSWORD", "--member-timeout", "--ping-interval", "--link-timeout",
                           "--max-streams-per-room"}) {
    EXPECT_NE(text.find(name), std::string::npos) << name;
  }
}

// Binding every interface without --public-host is rejected by Relay::start, not by the parser.
// The database is in memory so that the failed start leaves no file.
TEST(Options, ListeningOnEveryInterfaceNeedsAPublicHost) {
  Options options;
  options.bindHost = "0.0.0.0";
  options.database = ":memory:";
  auto relay = Relay::start(options);
  ASSERT_FALSE(relay);
  EXPECT_NE(relay.error().find("--public-host"), std::string::npos) << relay.error();
}

}  // namespace
}  // namespace relay
