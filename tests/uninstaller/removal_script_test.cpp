#include "removal_script.hpp"

#include <gtest/gtest.h>

#include <string>

namespace uninstaller {
namespace {

TEST(BatchScript, ExactBytesWithPercentSignsDoubled) {
  struct Case {
    const char* name;
    std::string executable;
    std::string folder;
    std::string deleteLine;
    std::string rmdirLine;
  };
  const Case cases[] = {
      {"plain", "C:\\Games\\Marlix\\MarlixUninstall.exe", "C:\\Games\\Marlix",
       "del /f /q \"C:\\Games\\Marlix\\MarlixUninstall.exe\" >nul 2>&1\r\n",
       "rmdir \"C:\\Games\\Marlix\" >nul 2>&1\r\n"},
      {"variable-like name", "C:\\a%PATH%b\\MarlixUninstall.exe", "C:\\a%PATH%b",
       "del /f /q \"C:\\a%%PATH%%b\\MarlixUninstall.exe\" >nul 2>&1\r\n",
       "rmdir \"C:\\a%%PATH%%b\" >nul 2>&1\r\n"},
      {"lone and doubled percent", "D:\\100%\\%%\\x.exe", "D:\\100%\\%%",
       "del /f /q \"D:\\100%%\\%%%%\\x.exe\" >nul 2>&1\r\n", "rmdir \"D:\\100%%\\%%%%\" >nul 2>&1\r\n"},
      {"unicode and spaces", "C:\\游戏 目录\\MarlixUninstall.exe", "C:\\游戏 目录",
       "del /f /q \"C:\\游戏 目录\\MarlixUninstall.exe\" >nul 2>&1\r\n",
       "rmdir \"C:\\游戏 目录\" >nul 2>&1\r\n"},
  };
  for (const Case& c : cases) {
    const std::string expected = std::string("@echo off\r\n") + "ping -n 3 127.0.0.1 >nul\r\n" +
                                 c.deleteLine + c.rmdirLine + "del /f /q \"%~f0\" >nul 2>&1\r\n";
    EXPECT_EQ(batchScript(c.executable, c.folder), expected) << c.name;
  }
}

TEST(ShellScript, PathsAreTakenLiterally) {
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
