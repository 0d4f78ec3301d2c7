/*
 * Checks parseFlags against tables of argument lists. The first table gives accepted spellings and
 * the silent and dryRun values they leave. The second gives arguments that stop parsing with a
 * Help or Error result whose message must contain a given piece. A last test checks that usageText
 * names each flag with its help text. Each row gets a fresh call, so rows cannot affect one
 * another.
 */
#include "flags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace uninstaller {
namespace {

TEST(Flags, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    bool silent;
    bool dryRun;
  };
  // Later flags overwrite earlier ones, as the -silent then -silent=false row shows. A lone "-" or
  // "--" ends the flags before -dry-run is read.
  const Case cases[] = {
      {{}, false, false},
      {{"-silent"}, true, false},
      {{"--silent"}, true, false},
      {{"-silent=true"}, true, false},
      {{"--silent=1"}, true, false},
      {{"-silent=T"}, true, false},
      {{"-silent", "-silent=false"}, false, false},
      {{"-dry-run"}, false, true},
      {{"--dry-run=TRUE", "-silent"}, true, true},
      {{"-dry-run=0"}, false, false},
      // The first argument that is not a flag ends the flags; the rest is ignored.
      {{"-silent", "false"}, true, false},
      {{"extra", "-bogus"}, false, false},
      {{"-", "-dry-run"}, false, false},
      {{"--", "-dry-run"}, false, false},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& arg : c.args) name += arg + " ";
    const auto parsed = parseFlags(c.args);
    // ASSERT ends the test at the first failing row. gtest evaluates the streamed error message
    // only when the assertion fails, so error() is read only when has_value is false.
    ASSERT_TRUE(parsed.has_value()) << name << parsed.error().message;
    EXPECT_EQ(parsed->silent, c.silent) << name;
    EXPECT_EQ(parsed->dryRun, c.dryRun) << name;
  }
}

TEST(Flags, HelpAndErrors) {
  struct Case {
    std::vector<std::string> args;
    FlagStop::Kind kind;
    std::string mentions;
  };
  // -Silent fails because names are matched case by case. ---silent and -=x fail the format check,
  // so their message quotes the whole argument. -dry-run= reaches the value check with empty text.
  const Case cases[] = {
      {{"-h"}, FlagStop::Kind::Help, ""},
      {{"--help"}, FlagStop::Kind::Help, ""},
      {{"-silent", "-help"}, FlagStop::Kind::Help, ""},
      {{"-bogus"}, FlagStop::Kind::Error, "bogus"},
      {{"-silent", "--quiet=1"}, FlagStop::Kind::Error, "quiet"},
      {{"-silent=maybe"}, FlagStop::Kind::Error, "maybe"},
      {{"-dry-run="}, FlagStop::Kind::Error, "dry-run"},
      {{"---silent"}, FlagStop::Kind::Error, "---silent"},
      {{"-=x"}, FlagStop::Kind::Error, "-=x"},
      {{"-Silent"}, FlagStop::Kind::Error, "Silent"},
  };
  for (const Case& c : cases) {
    // Each row is named by its last argument, the one that is expected to cause the stop.
    const std::string name = c.args.back();
    const auto parsed = parseFlags(c.args);
    ASSERT_FALSE(parsed.has_value()) << name;
    EXPECT_EQ(parsed.error().kind, c.kind) << name;
    // An empty mentions string is always found at position 0, so the help rows check only the
    // kind.
    EXPECT_NE(parsed.error().message.find(c.mentions), std::string::npos)
        << name << ": " << parsed.error().message;
  }
}

TEST(Flags, UsageNamesBothFlagsWithTheirHelp) {
  const std::string usage = usageText();
  for (const char* part : {"-silent", "全部删除，不询问", "-dry-run", "只显示会删什么，不实际删除"}) {
    EXPECT_NE(usage.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace uninstaller
