/*
 * Turns SIGINT and SIGTERM into a flag that stays set plus a byte written to a self-pipe, so
 * waiting threads sleep in poll() on the pipe's read end and wake when a signal lands.
 * catchInterrupts sets this up once.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "platform/interrupt.hpp"

namespace platform {
namespace {

std::atomic<bool> interrupted{false};
int wakePipe[2] = {-1, -1};

void onSignal(int) {
  interrupted.store(true);
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakePipe[1], &byte, 1);  // async-signal-safe
}

}  // namespace

void catchInterrupts() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe(wakePipe) == 0) {
      // Close-on-exec keeps the pipe out of child processes; the non-blocking write end means the
      // handler never blocks, even once the pipe is full.
      for (const int fd : wakePipe) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(wakePipe[1], F_SETFL, O_NONBLOCK);
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
  });
}

bool waitForInterrupt(std::chrono::milliseconds timeout) {
  if (interrupted.load()) return true;
  pollfd wake{wakePipe[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The flag ends the loop, not poll's result: the pipe is never read, and a wake-up for any other
  // reason just waits again for the time still left.
  while (!interrupted.load()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Without a pipe, poll gets zero descriptors and simply sleeps.
    if (left.count() <= 0) return false;
    ::poll(&wake, wakePipe[0] >= 0 ? 1 : 0, static_cast<int>(left.count()));
  }
  return true;
}

}  // namespace platform
