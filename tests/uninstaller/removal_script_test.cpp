/*
 * Checks the two self-deleting removal scripts. The batch script must be the same ASCII text for
 * every folder, reaching the paths only through two environment variables. The shell script embeds
 * the paths single-quoted so that nothing in them is interpreted.
 */
#include "removal_script.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace uninstaller {
namespace {

TEST(BatchScript, AsciiTextWithThePathsInItsEnvironment) {
  // cmd reads a batch file in the console's code page, where any byte above
  // 0x7F may stand for another character; the paths reach it as Unicode.
  const std::string expected =
      "@echo off\r\n"
      "ping -n 3 127.0.0.1 >nul\r\n"
      "setlocal EnableDelayedExpansion\r\n"
      "del /f /q \"!MARLIX_UNINSTALL_PROGRAM!\" >nul 2>&1\r\n"
      "rmdir \"!MARLIX_UNINSTALL_FOLDER!\" >nul 2>&1\r\n"
      "endlocal\r\n"
      "del /f /q \"%~f0\" >nul 2>&1\r\n";
  struct Case {
    const char* name;
    std::string folder;
  };
  // Each folder holds text cmd would otherwise expand or interpret: percent signs,
  // delayed-expansion exclamation marks, escapes, redirection and grouping, and non-ASCII
  // characters. Since the script text must never change, none of these can reach cmd as script
  // text.
  const Case cases[] = {
      {"plain", "C:\\Games\\Marlix"},
      {"variable-like name", "C:\\a%PATH%b"},
      {"lone and doubled percent", "D:\\100%\\%%"},
      {"cmd syntax", "C:\\a !x! ^& (b) | <c>"},
      {"unicode and spaces", "C:\\测试 文件夹"},
  };
  for (const Case& c : cases) {
    const std::string executable = c.folder + "\\MarlixUninstall.exe";
    const BatchRemoval removal = batchScript(executable, c.folder);
    EXPECT_EQ(removal.script, expected) << c.name;
    const std::vector<std::pair<std::string, std::string>> environment{
        {"MARLIX_UNINSTALL_PROGRAM", executable}, {"MARLIX_UNINSTALL_FOLDER", c.folder}};
    EXPECT_EQ(removal.environment, environment) << c.name;
  }
}

TEST(ShellScript, PathsAreTakenLiterally) {
  // The folder holds a single quote, command substitution, backticks, double quotes and percent
  // signs. Only the quote is rewritten, as '\'' which closes the quoted text, adds an escaped
  // quote and reopens it.
  const std::string folder = "/tmp/it's $(rm -rf x) `y` \"z\" %PATH%";
  const std::string expected =
      "#!/bin/sh\n"
      "sleep 2\n"
      "rm -f -- '/tmp/it'\\''s $(rm -rf x) `y` \"z\" %PATH%/MarlixUninstall' >/dev/null 2>&1\n"
      "rmdir -- '/tmp/it'\\''s $(rm -rf x) `y` \"z\" %PATH%' >/dev/null 2>&1\n"
      "rm -f -- \"$0\" >/dev/null 2>&1\n";
  EXPECT_EQ(shellScript(folder + "/MarlixUninstall", folder), expected);
}

}  // namespace
}  // namespace uninstaller
