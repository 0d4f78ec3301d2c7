#include "platform/tcp.hpp"
#include "platform/tcp_lookup.hpp"
#include "platform/utf16_windows.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cwctype>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct TcpConn::Impl {
  SOCKET socket = INVALID_SOCKET;
  std::atomic<bool> shut{false};
  std::string local;   // "ip:port", for error texts
  std::string remote;  // "ip:port"

  Impl(SOCKET s, std::string localAddress, std::string remoteAddress)
      : socket(s), local(std::move(localAddress)), remote(std::move(remoteAddress)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (socket != INVALID_SOCKET) closesocket(socket);
  }
};

struct TcpListener::Impl {
  SOCKET socket = INVALID_SOCKET;
  std::atomic<bool> shut{false};
  std::uint16_t port = 0;
  std::string address;  // "ip:port", for error texts

  Impl(SOCKET s, std::uint16_t boundPort, std::string boundAddress)
      : socket(s), port(boundPort), address(std::move(boundAddress)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (socket != INVALID_SOCKET) closesocket(socket);
  }
};

namespace {

using Clock = TcpConn::Clock;

constexpr const char* kClosed = "use of closed network connection";
constexpr const char* kTimeout = "i/o timeout";

// How often a wait in select() looks whether shutdown() was called.
constexpr auto kShutdownCheck = std::chrono::milliseconds(100);

// The system's text for a Winsock error, in the user's language, with the
// number. A refused connect reads the same on every platform, because
// callers look for the word "refused".
std::string errorText(int error) {
  if (error == WSAECONNREFUSED) return "connection refused";
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::wstring text = buffer != nullptr ? std::wstring(buffer, length) : std::wstring();
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() &&
         (std::iswspace(text.back()) || text.back() == L'.' || text.back() == L'\x3002')) {
    text.pop_back();
  }
  const std::string number = "Winsock error " + std::to_string(error);
  const std::string message = narrow(text);
  return message.empty() ? number : message + " (" + number + ")";
}

int startWinsock() {
  static std::once_flag once;
  static int error = 0;
  // Never undone with WSACleanup: sockets may be in use while the process exits.
  std::call_once(once, [] {
    WSADATA data;
    error = WSAStartup(MAKEWORD(2, 2), &data);
  });
  return error;
}

std::string joinHostPort(const std::string& host, std::uint16_t port) {
  const std::string text = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return text + ":" + std::to_string(port);
}

// "1.2.3.4:80" or "[::1]:80"; empty when the address is not IP.
std::string addressText(const sockaddr* address, std::size_t length) {
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (getnameinfo(address, static_cast<socklen_t>(length), host, sizeof host, service,
                  sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return {};
  }
  const bool v6 = address->sa_family == AF_INET6;
  std::string text;
  text.append(v6 ? "[" : "").append(host).append(v6 ? "]:" : ":").append(service);
  return text;
}

std::string localAddress(SOCKET s) {
  sockaddr_storage address{};
  int length = sizeof address;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  return addressText(reinterpret_cast<sockaddr*>(&address), static_cast<std::size_t>(length));
}

std::string remoteAddressOf(SOCKET s) {
  sockaddr_storage address{};
  int length = sizeof address;
  if (getpeername(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  return addressText(reinterpret_cast<sockaddr*>(&address), static_cast<std::size_t>(length));
}

bool setBlocking(SOCKET s, bool blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  return ioctlsocket(s, FIONBIO, &nonBlocking) == 0;
}

timeval toTimeval(Clock::duration duration) {
  const auto us = std::chrono::ceil<std::chrono::microseconds>(duration).count();
  const long long clamped = std::clamp<long long>(us, 0, 24LL * 3600 * 1000000);
  timeval value{};
  value.tv_sec = static_cast<long>(clamped / 1000000);
  value.tv_usec = static_cast<long>(clamped % 1000000);
  return value;
}

// select() for one socket; > 0 ready, 0 time up, SOCKET_ERROR on failure.
// select rather than WSAPoll: before Windows 10 2004, WSAPoll did not report
// a failed connect at all, and the wait ran to its end.
enum class Wait { Read, Connect };
int waitFor(SOCKET s, Wait what, timeval* limit) {
  fd_set ready;
  fd_set failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(s, &ready);
  FD_SET(s, &failed);
  // A failed connect shows in the exception set, not the writable one.
  if (what == Wait::Read) return select(0, &ready, nullptr, nullptr, limit);
  return select(0, nullptr, &ready, &failed, limit);
}

std::shared_ptr<TcpConn> adopt(SOCKET s) {
  const DWORD on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  return std::make_shared<TcpConn>(
      std::make_unique<TcpConn::Impl>(s, localAddress(s), remoteAddressOf(s)));
}

// Sockets are created without the inherit flag: a game or other program
// started later must not keep our connections open after we close them.
SOCKET newSocket(int family) {
  return WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

struct AddrInfoFree {
  void operator()(ADDRINFOW* list) const { FreeAddrInfoW(list); }
};
using AddrInfoList = std::unique_ptr<ADDRINFOW, AddrInfoFree>;

std::expected<AddrInfoList, std::string> resolve(const std::string& host, std::uint16_t port,
                                                 int flags) {
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags | AI_NUMERICSERV;
  const std::wstring name = widen(host);
  const std::wstring service = std::to_wstring(port);
  ADDRINFOW* list = nullptr;
  const int error =
      GetAddrInfoW(host.empty() ? nullptr : name.c_str(), service.c_str(), &hints, &list);
  if (error != 0) return std::unexpected("lookup " + host + ": " + errorText(error));
  return AddrInfoList(list);
}

// The addresses to dial for host:port. A numeric address (or none, meaning
// this machine) is converted at once; a name is looked up within the deadline.
std::expected<std::vector<AddrInfoList>, std::string> dialTargets(
    const std::string& host, std::uint16_t port, std::optional<Clock::time_point> deadline) {
  std::vector<AddrInfoList> targets;
  if (auto numeric = resolve(host, port, AI_NUMERICHOST)) {
    targets.push_back(std::move(*numeric));
    return targets;
  }
  auto found = detail::lookupBefore(host, deadline);
  if (!found) return std::unexpected(std::move(found.error()));
  for (const std::string& ip : *found) {
    // Anything the look-up gave that is not an IP address is skipped.
    if (!ip.empty()) {
      if (auto one = resolve(ip, port, AI_NUMERICHOST)) targets.push_back(std::move(*one));
    }
  }
  return targets;
}

enum class DialResult { Connected, Failed, TimedOut };

// Connects s within the deadline (none when unlimited) and leaves it blocking;
// on failure `cause` says why.
DialResult dialOne(SOCKET s, const ADDRINFOW& address, bool limited, Clock::time_point deadline,
                   std::string& cause) {
  if (!setBlocking(s, false)) {
    cause = "ioctlsocket: " + errorText(WSAGetLastError());
    return DialResult::Failed;
  }
  if (::connect(s, address.ai_addr, static_cast<int>(address.ai_addrlen)) != 0) {
    const int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK) {
      cause = "connect: " + errorText(error);
      return DialResult::Failed;
    }
    for (;;) {
      timeval left{};
      if (limited) {
        const Clock::duration remaining = deadline - Clock::now();
        if (remaining <= Clock::duration::zero()) return DialResult::TimedOut;
        left = toTimeval(remaining);
      }
      const int ready = waitFor(s, Wait::Connect, limited ? &left : nullptr);
      if (ready > 0) break;
      if (ready == SOCKET_ERROR) {
        cause = "select: " + errorText(WSAGetLastError());
        return DialResult::Failed;
      }
    }
    int failure = 0;
    int length = sizeof failure;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure), &length) != 0) {
      failure = WSAGetLastError();
    }
    // Windows gives up on its own after about 21 s of unanswered SYNs.
    if (failure == WSAETIMEDOUT) return DialResult::TimedOut;
    if (failure != 0) {
      cause = "connect: " + errorText(failure);
      return DialResult::Failed;
    }
  }
  if (!setBlocking(s, true)) {
    cause = "ioctlsocket: " + errorText(WSAGetLastError());
    return DialResult::Failed;
  }
  return DialResult::Connected;
}

}  // namespace

namespace detail {

std::expected<std::vector<std::string>, std::string> systemLookup(const std::string& host) {
  if (const int error = startWinsock(); error != 0) return std::unexpected("WSAStartup: " + errorText(error));
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  const std::wstring name = widen(host);
  ADDRINFOW* list = nullptr;
  if (const int error = GetAddrInfoW(name.c_str(), nullptr, &hints, &list); error != 0) {
    return std::unexpected(errorText(error));
  }
  const AddrInfoList owned(list);
  std::vector<std::string> found;
  for (const ADDRINFOW* a = list; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST) == 0) {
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
  const Clock::time_point deadline = Clock::now() + timeout;
  if (const int error = startWinsock(); error != 0) {
    return std::unexpected("dial tcp " + joinHostPort(host, port) +
                           ": WSAStartup: " + errorText(error));
  }

  auto targets = dialTargets(host, port, limited ? std::optional(deadline) : std::nullopt);
  if (!targets) return std::unexpected("dial tcp: " + targets.error());

  // Addresses are tried in turn within the one deadline; the first failure is
  // the one reported, unless the time ran out.
  std::string firstError;
  for (const AddrInfoList& list : *targets) {
    for (const ADDRINFOW* a = list.get(); a != nullptr; a = a->ai_next) {
      const std::string target = addressText(a->ai_addr, a->ai_addrlen);
      auto fail = [&](const std::string& cause) {
        if (firstError.empty()) firstError = "dial tcp " + target + ": " + cause;
      };
      const SOCKET s = newSocket(a->ai_family);
      if (s == INVALID_SOCKET) {
        fail("socket: " + errorText(WSAGetLastError()));
        continue;
      }
      std::string cause;
      const DialResult result = dialOne(s, *a, limited, deadline, cause);
      if (result == DialResult::Connected) return adopt(s);
      closesocket(s);
      if (result == DialResult::TimedOut)
        return std::unexpected("dial tcp " + target + ": " + kTimeout);
      fail(cause);
    }
  }
  if (firstError.empty()) firstError = "dial tcp " + joinHostPort(host, port) + ": no address";
  return std::unexpected(firstError);
}

std::expected<std::size_t, std::string> TcpConn::readSome(std::span<char> buffer) {
  auto fail = [this](const std::string& cause) {
    return std::unexpected("read tcp " + impl_->local + "->" + impl_->remote + ": " + cause);
  };
  if (buffer.empty()) return 0;
  for (;;) {
    if (impl_->shut.load()) return fail(kClosed);
    if (readDeadline_) {
      const Clock::duration left = *readDeadline_ - Clock::now();
      if (left <= Clock::duration::zero()) return fail(kTimeout);
      // Nothing documented ends a select() from another thread (under Wine
      // shutdown() does not, CancelIoEx does), so the wait is cut into
      // slices that check the flag.
      timeval slice = toTimeval(std::min<Clock::duration>(left, kShutdownCheck));
      const int ready = waitFor(impl_->socket, Wait::Read, &slice);
      if (ready == SOCKET_ERROR) {
        const int error = WSAGetLastError();
        return fail(impl_->shut.load() ? kClosed : errorText(error));
      }
      if (ready == 0) continue;
    }
    const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
    const int n = ::recv(impl_->socket, buffer.data(), size, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      if (impl_->shut.load()) return fail(kClosed);
      return 0;
    }
    const int error = WSAGetLastError();
    if (impl_->shut.load()) return fail(kClosed);
    if (error == WSAEINTR) continue;
    return fail(errorText(error));
  }
}

std::expected<void, std::string> TcpConn::writeAll(std::span<const std::string_view> parts) {
  auto fail = [this](const std::string& cause) {
    return std::unexpected("write tcp " + impl_->local + "->" + impl_->remote + ": " + cause);
  };
  if (impl_->shut.load()) return fail(kClosed);

  // WSABUF lengths are 32-bit: longer parts go out as several buffers.
  constexpr std::size_t kMaxPiece = std::size_t{1} << 30;
  // Wine fails a WSASend of more than 1024 buffers with WSAEMSGSIZE (Linux's
  // IOV_MAX shows through), so longer lists go out in batches.
  constexpr std::size_t kMaxBuffers = 1024;
  std::vector<WSABUF> pieces;
  pieces.reserve(parts.size());
  for (const std::string_view part : parts) {
    for (std::size_t offset = 0; offset < part.size(); offset += kMaxPiece) {
      const std::size_t length = std::min(part.size() - offset, kMaxPiece);
      pieces.push_back({static_cast<ULONG>(length), const_cast<char*>(part.data() + offset)});
    }
  }
  std::size_t index = 0;
  while (index < pieces.size()) {
    DWORD sent = 0;
    const auto count = static_cast<DWORD>(std::min(pieces.size() - index, kMaxBuffers));
    if (WSASend(impl_->socket, pieces.data() + index, count, &sent, 0, nullptr, nullptr) != 0) {
      const int error = WSAGetLastError();
      if (impl_->shut.load()) return fail(kClosed);
      if (error == WSAEINTR) continue;
      return fail(errorText(error));
    }
    // Skip what went out: whole buffers first, then the front of a partial one.
    std::size_t left = sent;
    while (index < pieces.size() && left >= pieces[index].len) {
      left -= pieces[index].len;
      ++index;
    }
    if (left > 0) {
      pieces[index].buf += left;
      pieces[index].len -= static_cast<ULONG>(left);
    }
  }
  return {};
}

void TcpConn::shutdown() noexcept {
  if (impl_->shut.exchange(true)) return;
  // The socket is closed only by the destructor: handle values are reused at
  // once, and a thread still inside a call would act on the new owner's
  // socket. shutdown() alone does not reliably wake a recv or send blocked in
  // another thread; those calls are overlapped I/O underneath, which
  // CancelIoEx ends whichever thread issued it. Calls started after this see
  // the flag or fail on the shut-down socket.
  ::shutdown(impl_->socket, SD_BOTH);
  CancelIoEx(reinterpret_cast<HANDLE>(impl_->socket), nullptr);
}

std::string TcpConn::remoteAddress() const { return impl_->remote; }

bool TcpConn::noDelay() const {
  DWORD value = 0;
  int length = sizeof value;
  return getsockopt(impl_->socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&value),
                    &length) == 0 &&
         value != 0;
}

// The sockets here block; a write that must not wait is left to the caller's
// writer.
std::expected<std::size_t, std::string> TcpConn::writeNow(std::span<const std::string_view>) { return 0; }

// Windows has no bound on the unsent backlog of a socket.
bool TcpConn::limitUnsent(std::size_t) noexcept { return false; }

TcpListener::TcpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TcpListener::~TcpListener() = default;

std::expected<std::unique_ptr<TcpListener>, std::string> TcpListener::listen(
    const std::string& host, std::uint16_t port) {
  const std::string name = "listen tcp " + joinHostPort(host, port) + ": ";
  if (const int error = startWinsock(); error != 0) {
    return std::unexpected(name + "WSAStartup: " + errorText(error));
  }
  auto addresses = resolve(host, port, AI_PASSIVE);
  if (!addresses) return std::unexpected(name + addresses.error());

  std::string firstError;
  for (const ADDRINFOW* a = addresses->get(); a != nullptr; a = a->ai_next) {
    auto fail = [&](const char* step, int error) {
      if (firstError.empty()) firstError = name + step + ": " + errorText(error);
    };
    const SOCKET s = newSocket(a->ai_family);
    if (s == INVALID_SOCKET) {
      fail("socket", WSAGetLastError());
      continue;
    }
    // On Windows SO_REUSEADDR would let a second socket take over a port in
    // use; exclusive use forbids that. Windows needs no option to bind while
    // old connections are in TIME_WAIT.
    const BOOL exclusive = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
    const char* step = nullptr;
    if (::bind(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
      step = "bind";
    } else if (::listen(s, SOMAXCONN) != 0) {
      step = "listen";
    } else if (!setBlocking(s, false)) {  // see accept()
      step = "ioctlsocket";
    }
    sockaddr_storage bound{};
    int length = sizeof bound;
    if (step == nullptr && getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
      step = "getsockname";
    }
    if (step != nullptr) {
      fail(step, WSAGetLastError());
      closesocket(s);
      continue;
    }
    std::uint16_t boundPort = 0;
    if (bound.ss_family == AF_INET) {
      boundPort = ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    } else if (bound.ss_family == AF_INET6) {
      boundPort = ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
    }
    return std::make_unique<TcpListener>(std::make_unique<Impl>(
        s, boundPort,
        addressText(reinterpret_cast<sockaddr*>(&bound), static_cast<std::size_t>(length))));
  }
  if (firstError.empty()) firstError = name + "no address";
  return std::unexpected(firstError);
}

std::uint16_t TcpListener::port() const { return impl_->port; }

std::expected<std::shared_ptr<TcpConn>, std::string> TcpListener::accept() {
  auto fail = [this](const std::string& cause) {
    return std::unexpected("accept tcp " + impl_->address + ": " + cause);
  };
  // Only closing the listening socket is documented to wake a blocked
  // accept() on Windows, and closing it while another thread is inside a call
  // races with the reuse of the handle value. So the socket is non-blocking
  // and accept() waits in select() slices, checking the shutdown flag between
  // them; a wake-up connection to ourselves would not work for every bound
  // address.
  for (;;) {
    if (impl_->shut.load()) return fail(kClosed);
    timeval slice = toTimeval(kShutdownCheck);
    const int ready = waitFor(impl_->socket, Wait::Read, &slice);
    if (ready == SOCKET_ERROR) {
      const int error = WSAGetLastError();
      return fail(impl_->shut.load() ? kClosed : errorText(error));
    }
    if (ready == 0) continue;
    const SOCKET s = ::accept(impl_->socket, nullptr, nullptr);
    if (s == INVALID_SOCKET) {
      const int error = WSAGetLastError();
      // The connection may have been reset, or taken, since select() saw it.
      if (error == WSAEWOULDBLOCK || error == WSAECONNRESET || error == WSAEINTR) continue;
      return fail(errorText(error));
    }
    // An accepted socket takes the listener's non-blocking mode but not its
    // no-inherit flag (Wine hands it out inheritable).
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    if (!setBlocking(s, true)) {
      const int error = WSAGetLastError();
      closesocket(s);
      return fail("ioctlsocket: " + errorText(error));
    }
    return adopt(s);
  }
}

void TcpListener::shutdown() noexcept {
  if (impl_->shut.exchange(true)) return;
  // The select() slice in accept() notices the flag within 100 ms; where
  // CancelIoEx ends a select() (Wine), it notices at once.
  CancelIoEx(reinterpret_cast<HANDLE>(impl_->socket), nullptr);
}

}  // namespace platform
