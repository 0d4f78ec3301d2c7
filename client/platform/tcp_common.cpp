// The parts of TcpConn that are the same on every platform.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/tcp.hpp"
#include "platform/tcp_lookup.hpp"

namespace platform {

namespace {

using LookupResult = std::expected<std::vector<std::string>, std::string>;

std::mutex& resolverMutex() {
  static std::mutex* mu = new std::mutex;  // look-up threads may outlive static destruction
  return *mu;
}

// Guarded by resolverMutex(); empty means the system's look-up.
HostResolver& resolverSlot() {
  static HostResolver* slot = new HostResolver;
  return *slot;
}

HostResolver currentResolver() {
  std::lock_guard lock(resolverMutex());
  if (resolverSlot()) return resolverSlot();
  return detail::systemLookup;
}

// What a look-up thread and the caller waiting for it share. The thread owns
// a reference too, so a caller that gave up can leave at once and the state
// goes with whichever of them finishes last.
struct Lookup {
  std::mutex mu;  // guards result
  std::condition_variable done;
  std::optional<LookupResult> result;
};

LookupResult runResolver(const HostResolver& resolver, const std::string& host) noexcept {
  try {
    return resolver(host);
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  } catch (...) {
    return std::unexpected(std::string("look-up failed"));
  }
}

}  // namespace

void setHostResolver(HostResolver resolver) {
  std::lock_guard lock(resolverMutex());
  resolverSlot() = std::move(resolver);
}

namespace detail {

LookupResult lookupBefore(const std::string& host, std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto fail = [&host](const std::string& cause) { return std::unexpected("lookup " + host + ": " + cause); };
  HostResolver resolver = currentResolver();
  if (!deadline) {
    auto found = runResolver(resolver, host);
    if (!found) return fail(found.error());
    return found;
  }

  // The system's look-up has no time limit of its own, so it runs on a thread
  // of its own and the caller waits for it only until the deadline.
  auto shared = std::make_shared<Lookup>();
  try {
    std::thread([shared, resolver = std::move(resolver), host]() noexcept {
      LookupResult found = runResolver(resolver, host);
      std::lock_guard lock(shared->mu);
      shared->result = std::move(found);
      shared->done.notify_all();
    }).detach();
  } catch (const std::system_error& error) {
    return fail(std::string("cannot start the look-up: ") + error.what());
  }
  std::unique_lock lock(shared->mu);
  if (!shared->done.wait_until(lock, *deadline, [&] { return shared->result.has_value(); })) {
    return fail("i/o timeout");
  }
  if (!*shared->result) return fail(shared->result->error());
  return std::move(*shared->result);
}

}  // namespace detail

std::expected<void, std::string> TcpConn::readFull(std::span<char> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    auto n = readSome(buffer.subspan(got));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return std::unexpected(std::string(got == 0 ? "EOF" : "unexpected EOF"));
    got += *n;
  }
  return {};
}

void TcpConn::setReadDeadline(std::optional<Clock::time_point> deadline) {
  readDeadline_ = deadline;
}

}  // namespace platform
