/*
 * POSIX sockets behind TcpConn and TcpListener. connect gets its addresses from dialTargets, which
 * converts a numeric address at once and otherwise uses the time-limited lookupBefore. It then
 * tries each address on a non-blocking socket, waiting with poll(), so one deadline covers every
 * attempt; the socket that connects is switched back to blocking. Reads honour the read deadline
 * by polling before recv, and writes go out as gathered sendmsg calls. shutdown sets the atomic
 * shut flag that every operation checks, so failures after it report kClosed; only the Impl
 * destructors close descriptors.
 */
#include "platform/tcp.hpp"
#include "platform/tcp_lookup.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace platform {

// Sole owner of the connected descriptor; the addresses are captured once at creation, so error
// texts need no system calls later.
struct TcpConn::Impl {
  int fd = -1;
  std::atomic<bool> shut{false};
  std::string local;   // "ip:port", for error texts
  std::string remote;  // "ip:port"

  Impl(int socket, std::string localAddress, std::string remoteAddress)
      : fd(socket), local(std::move(localAddress)), remote(std::move(remoteAddress)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // A descriptor of -1 is never closed.
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

// port is the one read back from the bound socket, so a request for port 0 still reports the port
// actually chosen.
struct TcpListener::Impl {
  int fd = -1;
  std::atomic<bool> shut{false};
  std::uint16_t port = 0;
  std::string address;  // "ip:port", for error texts

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  Impl(int socket, std::uint16_t boundPort, std::string boundAddress)
      : fd(socket), port(boundPort), address(std::move(boundAddress)) {}
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

using Clock = TcpConn::Clock;

// Reported for every failure once shutdown() has run, whatever the system said.
constexpr const char* kClosed = "use of closed network connection";
constexpr const char* kTimeout = "i/o timeout";

// The C library's texts with a lower-case first letter, as in
// "connection refused"; "I/O error" keeps its capitals.
std::string lowerFirst(std::string text) {
  // Only when the second letter is lower-case: "Connection refused" becomes "connection refused",
  // while "I/O error" has '/' second and stays.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string errnoText(int error) {
  return lowerFirst(std::error_code(error, std::generic_category()).message());
}

std::string joinHostPort(const std::string& host, std::uint16_t port) {
  // An IPv6 literal contains ':', so "::1" with 80 gives "[::1]:80"; names and IPv4 addresses stay
  // as they are.
  const std::string text = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return text + ":" + std::to_string(port);
}

// "1.2.3.4:80" or "[::1]:80"; empty when the address is not IP.
std::string addressText(const sockaddr* address, socklen_t length) {
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  // Numeric flags mean no reverse look-up is made; a family getnameinfo cannot render gives the
  // empty text.
  if (getnameinfo(address, length, host, sizeof host, service, sizeof service,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return {};
  }
  // Built with append(): GCC 12 at -O3 reports a false -Wrestrict for the
  // operator+ chain.
  std::string text;
  if (address->sa_family == AF_INET6) text.append("[").append(host).append("]");
  else text.append(host);
  return text.append(":").append(service);
}

std::string localAddress(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // An unreadable address gives an empty text, which only shows up in error messages.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  return addressText(reinterpret_cast<sockaddr*>(&address), length);
}

std::string remoteAddressOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  return addressText(reinterpret_cast<sockaddr*>(&address), length);
}

void setNoDelay(int fd) {
  const int on = 1;
  // The result is ignored; noDelay() asks the socket for the real state.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Milliseconds for poll(), rounded up so that a wait never ends just before
// the deadline and then spins.
int pollMs(Clock::duration left) {
  // Rounding up turns 0.2 ms left into 1 ms, not 0; negative values clamp to 0 and very long waits
  // to INT_MAX.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, std::numeric_limits<int>::max()));
}

// Shared by connect and accept: takes ownership of fd, so the descriptor is closed when the last
// reference to the TcpConn goes.
std::shared_ptr<TcpConn> adopt(int fd) {
  setNoDelay(fd);
  return std::make_shared<TcpConn>(
      std::make_unique<TcpConn::Impl>(fd, localAddress(fd), remoteAddressOf(fd)));
}

struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

// The system's text for a getaddrinfo() failure.
std::string lookupErrorText(int error) {
  // EAI_SYSTEM means the real cause is in errno.
  return error == EAI_SYSTEM ? errnoText(errno) : lowerFirst(gai_strerror(error));
}

std::expected<AddrInfoList, std::string> resolve(const std::string& host, std::uint16_t port,
                                                 int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // The service is always a decimal port, so it is never looked up as a name.
  hints.ai_flags = flags | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int error =
      getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list);
  if (error != 0) return std::unexpected("lookup " + host + ": " + lookupErrorText(error));
  return AddrInfoList(list);
}

// The addresses to dial for host:port. A numeric address (or none, meaning
// this machine) is converted at once; a name is looked up within the deadline.
std::expected<std::vector<AddrInfoList>, std::string> dialTargets(
    const std::string& host, std::uint16_t port, std::optional<Clock::time_point> deadline) {
  std::vector<AddrInfoList> targets;
  // A failure here is not reported: it only means host is not numeric, and the name look-up below
  // decides.
  if (auto numeric = resolve(host, port, AI_NUMERICHOST)) {
    targets.push_back(std::move(*numeric));
    return targets;
  }
  // With a nullopt deadline the look-up runs on this thread with no limit.
  auto found = detail::lookupBefore(host, deadline);
  if (!found) return std::unexpected(std::move(found.error()));
  for (const std::string& ip : *found) {
    // Anything the look-up gave that is not an IP address is skipped.
    if (!ip.empty()) {
      // Each IP text is converted again, this time with the port, to get a usable sockaddr; if
      // none convert, the list comes back empty and connect reports "no address".
      if (auto one = resolve(ip, port, AI_NUMERICHOST)) targets.push_back(std::move(*one));
    }
  }
  return targets;
}

// TimedOut ends the whole connect, since the deadline is shared; Failed moves on to the next
// address.
enum class DialResult { Connected, Failed, TimedOut };

// Connects fd within the deadline (none when unlimited); on failure `cause`
// says why.
DialResult dialOne(int fd, const addrinfo& address, bool limited, Clock::time_point deadline,
                   std::string& cause) {
  // The socket is non-blocking, so connect normally reports EINPROGRESS and completion is awaited
  // with poll.
  if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return DialResult::Connected;
  // EINTR leaves the connection attempt running, exactly like EINPROGRESS.
  if (errno != EINPROGRESS && errno != EINTR) {
    cause = "connect: " + errnoText(errno);
    return DialResult::Failed;
  }
  for (;;) {
    // -1 makes poll wait with no limit.
    int waitMs = -1;
    if (limited) {
      const Clock::duration left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return DialResult::TimedOut;
      waitMs = pollMs(left);
    }
    pollfd entry{fd, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, waitMs);
    // Writable means the attempt has finished, either way; SO_ERROR below tells which.
    if (ready > 0) break;
    // A poll time-out (0) loops back to the deadline check, which returns TimedOut; EINTR simply
    // retries.
    if (ready < 0 && errno != EINTR) {
      cause = "connect: " + errnoText(errno);
      return DialResult::Failed;
    }
  }
  int error = 0;
  socklen_t length = sizeof error;
  // When getsockopt itself fails, its errno is taken as the cause.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error == ETIMEDOUT) return DialResult::TimedOut;  // the system gave up before we did
  if (error != 0) {
    cause = "connect: " + errnoText(error);
    return DialResult::Failed;
  }
  return DialResult::Connected;
}

}  // namespace

namespace detail {

// Looks the name up without a port and turns each result back into numeric text, skipping any that
// cannot be rendered; success can still carry an empty list.
std::expected<std::vector<std::string>, std::string> systemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const int error = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (error != 0) return std::unexpected(lookupErrorText(error));
  // Frees the list on every return, while the loop walks it through the raw pointer.
  const AddrInfoList owned(list);
  std::vector<std::string> found;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
      found.emplace_back(text);
    }
  }
  return found;
}

}  // namespace detail

TcpConn::TcpConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TcpConn::~TcpConn() = default;

std::expected<std::shared_ptr<TcpConn>, std::string> TcpConn::connect(
    const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
  // A time-out of zero or less means no limit.
  const bool limited = timeout > std::chrono::milliseconds::zero();
  // Computed even when unlimited; it is then never read.
  const Clock::time_point deadline = Clock::now() + timeout;

  auto targets = dialTargets(host, port, limited ? std::optional(deadline) : std::nullopt);
  // Look-up failures read "dial tcp: lookup NAME: CAUSE".
  if (!targets) return std::unexpected("dial tcp: " + targets.error());

  // Addresses are tried in turn within the one deadline; the first failure is
  // the one reported, unless the time ran out.
  std::string firstError;
  for (const AddrInfoList& list : *targets) {
    for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
      const std::string target = addressText(a->ai_addr, a->ai_addrlen);
      auto fail = [&](const std::string& cause) {
        // Only the first failure is kept, so later addresses cannot hide it.
        if (firstError.empty()) firstError = "dial tcp " + target + ": " + cause;
      };
      // Non-blocking only for the connect wait; close-on-exec keeps the socket out of child
      // processes.
      const int fd =
          ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
      if (fd < 0) {
        fail("socket: " + errnoText(errno));
        continue;
      }
      std::string cause;
      const DialResult result = dialOne(fd, *a, limited, deadline, cause);
      // The deadline is shared, so no further address is tried.
      if (result == DialResult::TimedOut) {
        ::close(fd);
        return std::unexpected("dial tcp " + target + ": " + kTimeout);
      }
      if (result == DialResult::Failed) {
        ::close(fd);
        fail(cause);
        continue;
      }
      // Back to blocking, because readSome without a deadline and writeAll rely on recv and
      // sendmsg waiting.
      const int flags = fcntl(fd, F_GETFL);
      if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        fail("fcntl: " + errnoText(errno));
        ::close(fd);
        continue;
      }
      return adopt(fd);
    }
  }
  // Reached when no address was left to try, as in "dial tcp example:80: no address".
  if (firstError.empty()) firstError = "dial tcp " + joinHostPort(host, port) + ": no address";
  return std::unexpected(firstError);
}

std::expected<std::size_t, std::string> TcpConn::readSome(std::span<char> buffer) {
  auto fail = [this](const std::string& cause) {
    return std::unexpected("read tcp " + impl_->local + "->" + impl_->remote + ": " + cause);
  };
  // An empty buffer returns 0 at once without touching the socket, even after shutdown.
  if (buffer.empty()) return 0;
  for (;;) {
    // Checked on every turn, so a retry after shutdown stops here.
    if (impl_->shut.load()) return fail(kClosed);
    int flags = 0;
    // The deadline is read without a lock: only the reading thread sets it.
    if (readDeadline_) {
      const Clock::duration left = *readDeadline_ - Clock::now();
      if (left <= Clock::duration::zero()) return fail(kTimeout);
      pollfd entry{impl_->fd, POLLIN, 0};
      const int ready = ::poll(&entry, 1, pollMs(left));
      if (ready < 0 && errno != EINTR) return fail(errnoText(errno));
      // A poll time-out or EINTR loops back, and the deadline check then fails with i/o timeout
      // once the time is up.
      if (ready <= 0) continue;
      // Readable after poll, but recv still must not block past the deadline; an EAGAIN loops back
      // to poll.
      flags = MSG_DONTWAIT;
    }
    const ssize_t n = ::recv(impl_->fd, buffer.data(), buffer.size(), flags);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      // After shutdown() recv returns 0; reporting it as closed lets the caller tell its own
      // shutdown from the peer ending the stream.
      if (impl_->shut.load()) return fail(kClosed);
      return 0;
    }
    // EAGAIN only follows the MSG_DONTWAIT read above.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    const int error = errno;
    // errno is copied before any further call can change it.
    return fail(impl_->shut.load() ? kClosed : errnoText(error));
  }
}

std::expected<void, std::string> TcpConn::writeAll(std::span<const std::string_view> parts) {
  auto fail = [this](const std::string& cause) {
    return std::unexpected("write tcp " + impl_->local + "->" + impl_->remote + ": " + cause);
  };
  // Later shutdowns are caught by sendmsg failing and the shut check there.
  if (impl_->shut.load()) return fail(kClosed);

  std::vector<iovec> pieces;
  pieces.reserve(parts.size());
  for (const std::string_view part : parts) {
    // Empty parts are dropped; the const_cast only fits iovec's type, and sendmsg reads the bytes
    // without changing them.
    if (!part.empty()) pieces.push_back({const_cast<char*>(part.data()), part.size()});
  }
  // sendmsg takes at most IOV_MAX pieces per call; the loop sends the rest later.
  constexpr std::size_t kMaxPieces = IOV_MAX;
  std::size_t index = 0;
  while (index < pieces.size()) {
    msghdr message{};
    message.msg_iov = pieces.data() + index;
    message.msg_iovlen = std::min(pieces.size() - index, kMaxPieces);
    // MSG_NOSIGNAL: a peer that has gone must give EPIPE, not kill the process.
    const ssize_t n = ::sendmsg(impl_->fd, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      // A failure after shutdown reads as closed, not as the EPIPE or reset the system gives.
      return fail(impl_->shut.load() ? kClosed : errnoText(error));
    }
    // Skip what went out: whole pieces first, then the front of a partial one.
    auto sent = static_cast<std::size_t>(n);
    // Pieces of 10, 20 and 30 bytes with 25 sent: the first is skipped, leaving 15, so the second
    // now starts 15 bytes in with 5 left.
    while (index < pieces.size() && sent >= pieces[index].iov_len) {
      sent -= pieces[index].iov_len;
      ++index;
    }
    if (sent > 0) {
      pieces[index].iov_base = static_cast<char*>(pieces[index].iov_base) + sent;
      pieces[index].iov_len -= sent;
    }
  }
  return {};
}

// Sends at most IOV_MAX non-empty parts in one non-blocking call; the count may end in the middle
// of a part, and the caller resumes from there.
std::expected<std::size_t, std::string> TcpConn::writeNow(std::span<const std::string_view> parts) {
  if (impl_->shut.load()) {
    return std::unexpected("write tcp " + impl_->local + "->" + impl_->remote + ": " + std::string(kClosed));
  }
  std::vector<iovec> pieces;
  pieces.reserve(std::min<std::size_t>(parts.size(), IOV_MAX));
  for (const std::string_view part : parts) {
    if (pieces.size() == IOV_MAX) break;
    if (!part.empty()) pieces.push_back({const_cast<char*>(part.data()), part.size()});
  }
  // All parts empty, so nothing is sent and 0 is returned.
  if (pieces.empty()) return 0;
  msghdr message{};
  message.msg_iov = pieces.data();
  message.msg_iovlen = pieces.size();
  for (;;) {
    const ssize_t n = ::sendmsg(impl_->fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // A full send buffer is not an error: 0 bytes taken.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    const int error = errno;
    return std::unexpected("write tcp " + impl_->local + "->" + impl_->remote + ": " +
                           (impl_->shut.load() ? std::string(kClosed) : errnoText(error)));
  }
}

// exchange makes the first call the only one that reaches the system.
void TcpConn::shutdown() noexcept {
  // Only shut down, never close, here: another thread may still be inside a
  // call on this descriptor, and a closed number could be reused at once by
  // an unrelated socket or file. SHUT_RDWR wakes blocked recv, send and poll.
  if (!impl_->shut.exchange(true)) ::shutdown(impl_->fd, SHUT_RDWR);
}

std::string TcpConn::remoteAddress() const { return impl_->remote; }

// Asks the socket each time, so a setsockopt that failed in adopt shows as false.
bool TcpConn::noDelay() const {
  int value = 0;
  socklen_t length = sizeof value;
  return getsockopt(impl_->fd, IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0 && value != 0;
}

bool TcpConn::limitUnsent(std::size_t bytes) noexcept {
#ifdef TCP_NOTSENT_LOWAT
  // Values above INT_MAX clamp to INT_MAX, since the option takes an int.
  const int value = static_cast<int>(std::min<std::size_t>(bytes, std::numeric_limits<int>::max()));
  return setsockopt(impl_->fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof value) == 0;
#else
  (void)bytes;
  // Without the option the connection keeps the system's default buffering.
  return false;
#endif
}

TcpListener::TcpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TcpListener::~TcpListener() = default;

std::expected<std::unique_ptr<TcpListener>, std::string> TcpListener::listen(
    const std::string& host, std::uint16_t port) {
  // Every error text starts with this prefix, built from the requested host and port.
  const std::string name = "listen tcp " + joinHostPort(host, port) + ": ";
  // AI_PASSIVE with an empty host gives the wildcard address; a name is looked up here directly,
  // with no deadline.
  auto addresses = resolve(host, port, AI_PASSIVE);
  if (!addresses) return std::unexpected(name + addresses.error());

  std::string firstError;
  // The first address that binds and listens wins; a failed one is closed before the next is
  // tried.
  for (const addrinfo* a = addresses->get(); a != nullptr; a = a->ai_next) {
    auto fail = [&](const char* step, int error) {
      if (firstError.empty()) firstError = name + step + ": " + errnoText(error);
    };
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      fail("socket", errno);
      continue;
    }
    // Lets a restarted listener bind while connections of the last one are
    // still in TIME_WAIT; on Linux it does not allow two live listeners.
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
      fail("bind", errno);
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      fail("listen", errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    // Reads back the bound address, which holds the real port when 0 was asked for.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
      fail("getsockname", errno);
      ::close(fd);
      continue;
    }
    std::uint16_t boundPort = 0;
    // Any other family leaves the port at 0.
    if (bound.ss_family == AF_INET) {
      boundPort = ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    } else if (bound.ss_family == AF_INET6) {
      boundPort = ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
    }
    return std::make_unique<TcpListener>(std::make_unique<Impl>(
        fd, boundPort, addressText(reinterpret_cast<sockaddr*>(&bound), length)));
  }
  // The look-up succeeded but gave no address to try.
  if (firstError.empty()) firstError = name + "no address";
  return std::unexpected(firstError);
}

std::uint16_t TcpListener::port() const { return impl_->port; }

std::expected<std::shared_ptr<TcpConn>, std::string> TcpListener::accept() {
  auto fail = [this](const std::string& cause) {
    return std::unexpected("accept tcp " + impl_->address + ": " + cause);
  };
  for (;;) {
    // Checked before each accept and after each EINTR or ECONNABORTED, so a retry stops once shut
    // down.
    if (impl_->shut.load()) return fail(kClosed);
    // The peer address is not requested here; adopt reads both ends of the new socket itself.
    const int fd = ::accept4(impl_->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return adopt(fd);
    // ECONNABORTED: the client gave up while queued; wait for the next one.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    const int error = errno;
    // After shutdown the EINVAL the system gives reads as closed.
    return fail(impl_->shut.load() ? kClosed : errnoText(error));
  }
}

void TcpListener::shutdown() noexcept {
  // On Linux, shutting down a listening socket makes a blocked accept()
  // return EINVAL, and every later one too; the descriptor stays ours until
  // the destructor closes it.
  if (!impl_->shut.exchange(true)) ::shutdown(impl_->fd, SHUT_RDWR);
}

}  // namespace platform
