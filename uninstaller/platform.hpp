#pragma once
// What the uninstaller needs from the operating system. One source file per
// platform implements it; text crosses this interface as UTF-8.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace uninstaller::platform {

/// File name of the client's executable. The web-view cache folder under the
/// application-data folder is named after it as well.
std::string_view clientExecutableName();

/// Further files the client's package puts beside it on this platform (the
/// console client, the web view's loader), looked up after the common ones.
std::vector<std::string> shippedFileNames();

/// The command-line arguments after the program name.
std::vector<std::string> arguments(int argc, char** argv);

/// Full path of the running uninstaller; empty when it cannot be found.
std::filesystem::path executablePath();

/// The user's roaming application-data folder; nullopt when the environment
/// names none.
std::optional<std::filesystem::path> roamingAppData();

/// Whether the entry is a link to somewhere else (a symbolic link; on Windows
/// also a junction), which walks and removals must not enter.
bool isLink(const std::filesystem::path& path);

/// Writes text to standard output or standard error: a console gets it as
/// Unicode, a pipe or file the UTF-8 bytes.
void writeOut(std::string_view text);
void writeErr(std::string_view text);

/// Reads up to size bytes of UTF-8 text from standard input (typed at a
/// console: converted from Unicode). Returns 0 at the end of input or on error.
std::size_t readIn(char* buffer, std::size_t size);

/// Whether a client process is running; false when that cannot be found out.
bool clientRunning();

/// Ends every client process and waits for that; failures are not reported.
void stopClient();

/// Writes the removal script to the temporary folder and starts it detached.
/// The script waits about two seconds, deletes the executable, removes the
/// folder if it is then empty, and deletes itself. False when the script
/// could not be written or started.
bool startSelfRemoval(const std::filesystem::path& executable, const std::filesystem::path& folder);

}  // namespace uninstaller::platform
