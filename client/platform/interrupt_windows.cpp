/*
 * Turns console control events into a flag that stays set plus a manual-reset event that waiting
 * threads block on; catchInterrupts creates the event and installs the handler once. The event is
 * never reset, so after the first interrupt every wait returns at once.
 */
#include <windows.h>

#include <atomic>
#include <mutex>

#include "platform/interrupt.hpp"

namespace platform {
namespace {

std::atomic<bool> interrupted{false};
HANDLE wakeEvent = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      interrupted.store(true);
      if (wakeEvent) SetEvent(wakeEvent);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends as soon as this handler returns: give the main
      // thread a moment to clean up first.
      interrupted.store(true);
      if (wakeEvent) SetEvent(wakeEvent);
      Sleep(3000);
      return TRUE;
    // FALSE passes any other event on to the next handler in the chain.
    default:
      return FALSE;
  }
}

}  // namespace

void catchInterrupts() {
  static std::once_flag once;
  std::call_once(once, [] {
    wakeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  });
}

bool waitForInterrupt(std::chrono::milliseconds timeout) {
  if (interrupted.load()) return true;
  // With no event, a plain sleep for the whole time-out is used, and only the flag read afterwards
  // tells the result.
  if (wakeEvent) WaitForSingleObject(wakeEvent, static_cast<DWORD>(timeout.count()));
  else Sleep(static_cast<DWORD>(timeout.count()));
  return interrupted.load();
}

}  // namespace platform
