#pragma once
// Text of the script that removes the uninstaller after it has ended. The
// script must outlive the uninstaller, so it waits about two seconds first
// and deletes itself last.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace uninstaller {

/// A Windows batch script and the environment variables it reads.
struct BatchRemoval {
  /// CR LF line ends, plain ASCII whatever the paths.
  std::string script;
  /// Names and values (UTF-8) to set for the cmd that runs the script: the
  /// paths, exactly as given.
  std::vector<std::pair<std::string, std::string>> environment;
};

/// cmd reads a batch file in the console's code page, so the script carries
/// no path text: it takes the paths from its environment, which cmd gets as
/// Unicode, and expands them only after it has parsed each line, so that no
/// character of a path acts as syntax.
BatchRemoval batchScript(std::string_view executable, std::string_view folder);

/// POSIX shell script, the paths single-quoted so that the shell takes them
/// literally.
std::string shellScript(std::string_view executable, std::string_view folder);

}  // namespace uninstaller
