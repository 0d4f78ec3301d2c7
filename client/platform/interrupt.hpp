#pragma once
// Ctrl+C and termination requests for console programs.

#include <chrono>

namespace platform {

/// Catches Ctrl+C (and SIGTERM, or the console's close and shutdown events)
/// from now on, instead of letting them end the process.
void catchInterrupts();

/// Waits up to timeout for a caught interrupt; true once one has arrived
/// (and from then on at once).
bool waitForInterrupt(std::chrono::milliseconds timeout);

}  // namespace platform
