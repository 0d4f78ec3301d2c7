#pragma once
// Facts about the running process and machine: where things live, the host
// name and the environment. Text is UTF-8 on every platform.

#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace platform {

/// Full path of the running executable; empty when it cannot be found.
std::string executablePath();

/// The user's roaming application-data folder (Windows: %APPDATA%; Linux:
/// $APPDATA when set, else $XDG_CONFIG_HOME, else ~/.config).
std::expected<std::string, std::string> roamingAppData();

/// The folder for temporary files.
std::string tempDir();

/// The computer's host name as the operating system reports it; empty when
/// it cannot be read.
std::string hostName();

/// An environment variable; nullopt when it is not set (set but empty gives "").
std::optional<std::string> getEnv(const std::string& name);

/// Sets (or, with nullopt, removes) an environment variable of this process.
void setEnv(const std::string& name, const std::optional<std::string>& value);

/// The local calendar time of t (thread-safe, unlike std::localtime).
std::tm localTime(std::time_t t);

/// The process's command-line arguments, program name first, as UTF-8.
std::vector<std::string> commandLineArgs(int argc, char** argv);

/// Writes UTF-8 text to standard output or standard error; a Windows console
/// gets it as Unicode, a pipe or file gets the UTF-8 bytes.
void writeStdout(const std::string& text);
void writeStderr(const std::string& text);

}  // namespace platform
