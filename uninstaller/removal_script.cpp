#include "removal_script.hpp"

namespace uninstaller {
namespace {

std::string batchQuoted(std::string_view path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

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

std::string batchScript(std::string_view executable, std::string_view folder) {
  std::string script;
  script += "@echo off\r\n";
  script += "ping -n 3 127.0.0.1 >nul\r\n";
  script += "del /f /q " + batchQuoted(executable) + " >nul 2>&1\r\n";
  script += "rmdir " + batchQuoted(folder) + " >nul 2>&1\r\n";
  script += "del /f /q \"%~f0\" >nul 2>&1\r\n";
  return script;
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
