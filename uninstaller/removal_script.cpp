#include "removal_script.hpp"

namespace uninstaller {
namespace {

constexpr std::string_view kProgramVariable = "MARLIX_UNINSTALL_PROGRAM";
constexpr std::string_view kFolderVariable = "MARLIX_UNINSTALL_FOLDER";

/// A variable's value between double quotes, expanded late ("!name!").
std::string delayedQuoted(std::string_view variable) { return "\"!" + std::string(variable) + "!\""; }

std::string shellQuoted(std::string_view path) {
  std::string quoted = "'";
  for (char c : path) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace

BatchRemoval batchScript(std::string_view executable, std::string_view folder) {
  BatchRemoval removal;
  std::string& script = removal.script;
  script += "@echo off\r\n";
  script += "ping -n 3 127.0.0.1 >nul\r\n";
  // Late expansion ("!name!") inserts a value after its line has been parsed
  // and never looks into it again; "%name%" would paste the value into the
  // line before parsing, where its characters could act as syntax.
  script += "setlocal EnableDelayedExpansion\r\n";
  script += "del /f /q " + delayedQuoted(kProgramVariable) + " >nul 2>&1\r\n";
  script += "rmdir " + delayedQuoted(kFolderVariable) + " >nul 2>&1\r\n";
  // Its own path may hold "!", which late expansion would take as syntax.
  script += "endlocal\r\n";
  script += "del /f /q \"%~f0\" >nul 2>&1\r\n";
  removal.environment = {{std::string(kProgramVariable), std::string(executable)},
                         {std::string(kFolderVariable), std::string(folder)}};
  return removal;
}

std::string shellScript(std::string_view executable, std::string_view folder) {
  std::string script;
  script += "#!/bin/sh\n";
  script += "sleep 2\n";
  script += "rm -f -- " + shellQuoted(executable) + " >/dev/null 2>&1\n";
  script += "rmdir -- " + shellQuoted(folder) + " >/dev/null 2>&1\n";
  script += "rm -f -- \"$0\" >/dev/null 2>&1\n";
  return script;
}

}  // namespace uninstaller
