#pragma once
// Administrator rights: whether the process has them, and starting the same
// executable again with the operating system's elevation prompt.

#include <optional>
#include <string>
#include <vector>

namespace lan {

/// Whether the process runs with administrator rights (Windows: IsUserAnAdmin;
/// Linux: effective user id 0).
bool Elevated();

}  // namespace lan

namespace platform {

/// Starts the running executable again with the "runas" verb and the given
/// parameter text (nullopt passes none at all); true when the start was
/// accepted. Blocks until the elevation prompt is answered. Linux has no such
/// prompt: there it never starts anything and answers false.
bool relaunchElevated(const std::optional<std::string>& parameters) noexcept;

/// The arguments this process was started with, program name first, as
/// UTF-8; empty when they cannot be read.
std::vector<std::string> processArguments() noexcept;

}  // namespace platform
