// marlix-relay: builds the relay from its command line and runs it until
// SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>

#include "core/log.hpp"
#include "core/options.hpp"
#include "core/relay.hpp"

namespace {

int run(int argc, char** argv) {
  // Blocked before any thread starts, so every thread inherits the mask and
  // only sigwait below receives the signals.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string> args(argv + 1, argv + argc);
  auto line = relay::parseCommandLine(args, [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  });
  if (!line) {
    std::fprintf(stderr, "marlix-relay: %s\n", line.error().c_str());
    return 2;
  }
  if (line->help) {
    std::fputs(relay::usage().c_str(), stdout);
    return 0;
  }
  auto relay = relay::Relay::start(line->options);
  if (!relay) {
    std::fprintf(stderr, "marlix-relay: %s\n", relay.error().c_str());
    return 1;
  }
  const relay::Options& o = line->options;
  const std::string joins = o.joinFirst == 0 ? std::string("any") : std::to_string(o.joinFirst) + "-" + std::to_string(o.joinLast);
  // One line on stdout that scripts can read the chosen ports from.
  std::printf("marlix-relay listening http=%s:%u link=%s:%u join=%s public=%s\n", o.bindHost.c_str(),
              static_cast<unsigned>((*relay)->httpPort()), o.bindHost.c_str(),
              static_cast<unsigned>((*relay)->linkPort()), joins.c_str(), (*relay)->publicHost().c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  relay::logLine("stopping");
  (*relay)->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "marlix-relay: %s\n", e.what());
    return 1;
  }
}
