#pragma once
// Text of the script that removes the uninstaller after it has ended. The
// script must outlive the uninstaller, so it waits about two seconds first
// and deletes itself last.

#include <string>
#include <string_view>

namespace uninstaller {

/// Windows batch script, CR LF line ends, UTF-8. Every "%" in the paths is
/// doubled so that no part of a path can expand as a variable.
std::string batchScript(std::string_view executable, std::string_view folder);

/// POSIX shell script, the paths single-quoted so that the shell takes them
/// literally.
std::string shellScript(std::string_view executable, std::string_view folder);

}  // namespace uninstaller
