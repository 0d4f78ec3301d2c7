#pragma once
// Blocking TCP connections with the few extras the relay link needs:
// connect time-outs, a read deadline, gathered writes, and a shutdown that
// any thread may call to wake the threads blocked on the connection.
//
// Sockets are plain BSD sockets (Winsock on Windows) rather than Asio's:
// Asio's synchronous operations have no time-outs, and its socket objects
// may not be closed from another thread while one blocks on them, which is
// exactly what stopping a link does.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

/// Looks a host name up: its IP addresses as texts ("127.0.0.1", "::1"), or
/// the cause of failure.
using HostResolver =
    std::function<std::expected<std::vector<std::string>, std::string>(const std::string& host)>;

/// Replaces the look-up TcpConn::connect uses for names that are not numeric
/// addresses; an empty function restores the system's. For tests, which need
/// look-ups that are slow or fail on demand.
void setHostResolver(HostResolver resolver);

class TcpConn {
 public:
  using Clock = std::chrono::steady_clock;

  /// Resolves host and connects within timeout, with TCP_NODELAY set. The
  /// time-out covers the name look-up too: a look-up still running at the
  /// deadline is left to finish on its own. Errors read like "dial tcp
  /// 127.0.0.1:9102: connection refused", "... i/o timeout" or "dial tcp:
  /// lookup NAME: i/o timeout".
  static std::expected<std::shared_ptr<TcpConn>, std::string> connect(const std::string& host,
                                                                      std::uint16_t port,
                                                                      std::chrono::milliseconds timeout);

  ~TcpConn();  // closes the socket
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  /// Reads what is there, up to buffer.size() bytes, blocking until at least
  /// one byte arrives. 0 means end of stream. Past the read deadline the
  /// read fails with a text containing "i/o timeout".
  std::expected<std::size_t, std::string> readSome(std::span<char> buffer);

  /// Reads exactly buffer.size() bytes; end of stream first is an error
  /// ("unexpected EOF", or "EOF" when nothing at all was read).
  std::expected<void, std::string> readFull(std::span<char> buffer);

  /// Applies to reads that start later; nullopt clears it. Only the reading
  /// thread calls this.
  void setReadDeadline(std::optional<Clock::time_point> deadline);

  /// Writes every byte of the parts, in order, as one gathered write where
  /// the system allows it.
  std::expected<void, std::string> writeAll(std::span<const std::string_view> parts);
  std::expected<void, std::string> writeAll(std::string_view bytes) { return writeAll({&bytes, 1}); }
  /// Writes what the system takes right now without waiting, in order, and
  /// returns how many bytes that was (0 where the platform cannot write
  /// without waiting). The caller writes the rest later.
  std::expected<std::size_t, std::string> writeNow(std::span<const std::string_view> parts);

  /// Ends both directions at once; reads and writes blocked on other threads
  /// return with an error or end of stream. Safe from any thread, any number
  /// of times. The socket itself is released by the destructor.
  void shutdown() noexcept;

  /// "127.0.0.1:54321" of the remote end; empty when unknown.
  std::string remoteAddress() const;

  /// Whether TCP_NODELAY is in effect, as the system reports it.
  bool noDelay() const;

  /// Keeps at most about this many bytes written but not yet sent in the
  /// system's buffer (TCP_NOTSENT_LOWAT), so that what is queued in the
  /// program can still be reordered. False where the platform has no such
  /// setting; the connection works as before then.
  bool limitUnsent(std::size_t bytes) noexcept;

  struct Impl;
  explicit TcpConn(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
  std::optional<Clock::time_point> readDeadline_;
};

class TcpListener {
 public:
  /// Listens on host:port (port 0 picks a free one).
  static std::expected<std::unique_ptr<TcpListener>, std::string> listen(const std::string& host,
                                                                         std::uint16_t port);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  std::uint16_t port() const;

  /// Waits for the next connection (TCP_NODELAY set on it); fails once the
  /// listener is shut down.
  std::expected<std::shared_ptr<TcpConn>, std::string> accept();

  /// Makes a blocked accept() return; safe from any thread.
  void shutdown() noexcept;

  struct Impl;
  explicit TcpListener(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
