/*
 * Implements the link engine's test helpers: a frame codec, loopback socket utilities and two fake
 * peers. A frame is a 9-byte header (one type byte, then the stream id and the payload length as
 * big-endian 32-bit values) followed by the payload. FakeRelay's background thread accepts one
 * connection, reads the handshake line, writes the reply, then parses frames into frames_ under
 * mu_ and signals changed_; the test thread waits on changed_ and writes under writeMu_.
 * FakeGame's accept thread either queues connections in kept_ for next() or gives each one an echo
 * thread. Both destructors shut sockets down first, to unblock their threads before joining them.
 */
#include "support/fake_relay.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>

#ifdef __linux__
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

// One type byte, four stream-id bytes, four length bytes.
constexpr std::size_t kHeader = 9;

// Most significant byte first: 0x01020304 appends the bytes 01 02 03 04.
void putU32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

std::uint32_t getU32(const char* bytes) {
  std::uint32_t value = 0;
  // The cast to unsigned char keeps a byte such as 0xFF from sign-extending over the bits already
  // shifted in.
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

std::unique_ptr<platform::TcpListener> listenLoopback() {
  // Port 0 lets the system pick a free port, which callers read back through port().
  auto listener = platform::TcpListener::listen("127.0.0.1", 0);
  if (!listener) throw std::runtime_error("listen on 127.0.0.1:0 failed: " + listener.error());
  return std::move(*listener);
}

}  // namespace

// For example, type 4 on stream 0 with no payload gives nine bytes: 04 followed by eight zero
// bytes.
std::string encodeFrame(std::uint8_t type, std::uint32_t streamId, std::string_view payload) {
  std::string out;
  out.reserve(kHeader + payload.size());
  out.push_back(static_cast<char>(type));
  putU32(out, streamId);
  putU32(out, static_cast<std::uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  // Each char keeps the low 8 bits of a 32-bit draw, so the same seed always gives the same bytes.
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // pred runs before the deadline check, so it is tried at least once even with a zero timeout.
    if (pred()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::pair<std::shared_ptr<platform::TcpConn>, std::shared_ptr<platform::TcpConn>> loopbackPair() {
  auto listener = listenLoopback();
  // The connect completes into the listener's queue before accept() is called, which lets one
  // thread build both ends.
  auto dialled = platform::TcpConn::connect("127.0.0.1", listener->port(), kWait);
  if (!dialled) throw std::runtime_error("loopback connect failed: " + dialled.error());
  auto accepted = listener->accept();
  if (!accepted) throw std::runtime_error("loopback accept failed: " + accepted.error());
  return {*dialled, *accepted};
}

ReadResult readFor(platform::TcpConn& conn, std::size_t want, std::chrono::milliseconds timeout) {
  ReadResult result;
  std::vector<char> buffer(64 * 1024);
  conn.setReadDeadline(Clock::now() + timeout);
  while (result.bytes.size() < want) {
    // Capping each read at the remaining count keeps bytes beyond `want` in the connection for the
    // next reader.
    const std::size_t room = std::min(buffer.size(), want - result.bytes.size());
    auto n = conn.readSome({buffer.data(), room});
    // A time-out or error ends the loop with eof still false.
    if (!n) break;
    if (*n == 0) {
      result.eof = true;
      break;
    }
    result.bytes.append(buffer.data(), *n);
  }
  // The deadline covers the whole call; clearing it leaves later reads on conn without a limit.
  conn.setReadDeadline(std::nullopt);
  return result;
}

bool setListenBacklog([[maybe_unused]] std::uint16_t port, [[maybe_unused]] int backlog) {
#ifdef __linux__
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // Descriptors that are not sockets fail getsockname and are skipped.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    if (address.sin_family != AF_INET || ntohs(address.sin_port) != port) continue;
    int listening = 0;
    socklen_t optionLength = sizeof listening;
    // Only a listening IPv4 socket on the given port qualifies; an unreadable fd directory or no
    // match returns false.
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optionLength) != 0 || !listening) continue;
    // Linux takes a second listen() on a listening socket as a new backlog.
    return ::listen(fd, backlog) == 0;
  }
#endif
  return false;
}

std::optional<std::size_t> openFdCount() {
#ifdef __linux__
  std::error_code ec;
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  if (!ec) return count;
#endif
  return std::nullopt;
}

// ---------------------------------------------------------------- FakeRelay

FakeRelay::FakeRelay(std::string reply, AfterReply after)
    : reply_(std::move(reply)), after_(after), listener_(listenLoopback()) {
  // The thread starts in the body, after every member it reads is constructed.
  thread_ = std::thread([this] { run(); });
}

FakeRelay::~FakeRelay() {
  {
    // stopping_ and the link shutdown happen under mu_, so run() either sees stopping_ when it
    // publishes link_ or has its link shut here.
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Wakes run() if it waits in the paused state.
    changed_.notify_all();
    if (link_) link_->shutdown();
  }
  // Unblocks an accept() that is still waiting for the link.
  listener_->shutdown();
  thread_.join();
}

void FakeRelay::run() {
  // Every exit path of run() calls this, so waitForLine and waitForLinkEnd stop waiting once the
  // link is gone.
  auto endLink = [this] {
    std::lock_guard lock(mu_);
    linkEnded_ = true;
    changed_.notify_all();
  };

  // Only the first connection is accepted; later ones stay unanswered in the queue.
  auto accepted = listener_->accept();
  if (!accepted) return endLink();
  auto conn = *accepted;
  {
    std::lock_guard lock(mu_);
    link_ = conn;
    if (stopping_) conn->shutdown();
  }

  std::string buffer;
  std::array<char, 64 * 1024> chunk;
  // The handshake must arrive within kWait; frame reads afterwards wait without limit.
  conn->setReadDeadline(Clock::now() + kWait);
  std::size_t lineEnd;
  while ((lineEnd = buffer.find('\n')) == std::string::npos) {
    auto n = conn->readSome(chunk);
    if (!n || *n == 0) return endLink();
    buffer.append(chunk.data(), *n);
  }
  conn->setReadDeadline(std::nullopt);
  {
    std::lock_guard lock(mu_);
    // Bytes that followed the line stay in buffer as the start of the host's frames.
    line_ = buffer.substr(0, lineEnd + 1);
    changed_.notify_all();
  }
  buffer.erase(0, lineEnd + 1);

  if (!reply_.empty()) {
    // writeMu_ keeps the reply from interleaving with a frame the test sends at the same moment.
    std::lock_guard lock(writeMu_);
    (void)conn->writeAll(reply_);
  }
  if (after_ == AfterReply::Close) {
    conn->shutdown();
    return endLink();
  }

  std::size_t offset = 0;
  for (;;) {
    // A partial frame stays in buffer: with 12 bytes left and a length field of 5, 12 - 9 = 3 < 5,
    // so it waits for more.
    while (buffer.size() - offset >= kHeader) {
      const char* head = buffer.data() + offset;
      const std::uint32_t length = getU32(head + 5);
      if (buffer.size() - offset - kHeader < length) break;
      RelayFrame frame{static_cast<std::uint8_t>(head[0]), getU32(head + 1), buffer.substr(offset + kHeader, length)};
      offset += kHeader + length;
      std::lock_guard lock(mu_);
      frames_.push_back(std::move(frame));
      changed_.notify_all();
    }
    // Consumed frames are erased once per batch rather than once per frame.
    buffer.erase(0, offset);
    offset = 0;
    {
      std::unique_lock lock(mu_);
      // While paused nothing is read, so the host's bytes pile up in the socket; stopping_
      // releases the wait so the destructor can join.
      changed_.wait(lock, [&] { return !paused_ || stopping_; });
    }
    auto n = conn->readSome(chunk);
    if (!n || *n == 0) return endLink();
    buffer.append(chunk.data(), *n);
  }
}

std::optional<std::string> FakeRelay::waitForLine(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return line_.has_value() || linkEnded_; });
  // Returns nullopt both on time-out and when the link ended without a line.
  return line_;
}

void FakeRelay::send(std::uint8_t type, std::uint32_t streamId, std::string_view payload) {
  sendRaw(encodeFrame(type, streamId, payload));
}

void FakeRelay::sendRaw(std::string_view bytes) {
  // A received line means link_ was already set; if the link later ended, writeAll fails and this
  // throws.
  if (!waitForLine()) throw std::runtime_error("the fake relay has no link to send on");
  std::shared_ptr<platform::TcpConn> conn;
  {
    std::lock_guard lock(mu_);
    conn = link_;
  }
  std::lock_guard lock(writeMu_);
  auto written = conn->writeAll(bytes);
  if (!written) throw std::runtime_error("the fake relay could not send: " + written.error());
}

void FakeRelay::stopReading() {
  std::lock_guard lock(mu_);
  paused_ = true;
}

void FakeRelay::resumeReading() {
  std::lock_guard lock(mu_);
  paused_ = false;
  changed_.notify_all();
}

void FakeRelay::closeLink() {
  std::lock_guard lock(mu_);
  // Only shuts the socket; run() then sees end of stream and sets linkEnded_.
  if (link_) link_->shutdown();
}

bool FakeRelay::sync(std::chrono::milliseconds timeout) {
  std::uint32_t id;
  {
    std::lock_guard lock(mu_);
    id = nextSyncId_++;
  }
  // Type 4 is the PING; the host's answer carries the same stream id, counted up from 0xF0000000.
  send(4, id);
  return waitForFrame(4, id, timeout);
}

std::vector<RelayFrame> FakeRelay::frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

std::vector<RelayFrame> FakeRelay::framesFor(std::uint32_t streamId) const {
  std::vector<RelayFrame> out;
  std::lock_guard lock(mu_);
  for (const auto& frame : frames_) {
    if (frame.streamId == streamId) out.push_back(frame);
  }
  return out;
}

std::string FakeRelay::dataFor(std::uint32_t streamId) const {
  std::string out;
  std::lock_guard lock(mu_);
  for (const auto& frame : frames_) {
    // Type 2 frames are DATA; payloads join in arrival order.
    if (frame.type == 2 && frame.streamId == streamId) out += frame.payload;
  }
  return out;
}

bool FakeRelay::waitUntil(const std::function<bool(const std::vector<RelayFrame>&)>& pred,
                          std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // pred runs with mu_ held, so it must not call members that lock mu_ again.
  return changed_.wait_for(lock, timeout, [&] { return pred(frames_); });
}

bool FakeRelay::waitForFrame(std::uint8_t type, std::uint32_t streamId, std::chrono::milliseconds timeout) {
  return waitUntil(
      [&](const std::vector<RelayFrame>& frames) {
        return std::ranges::any_of(frames, [&](const RelayFrame& f) { return f.type == type && f.streamId == streamId; });
      },
      timeout);
}

bool FakeRelay::waitForData(std::uint32_t streamId, std::size_t size, std::chrono::milliseconds timeout) {
  return waitUntil(
      [&](const std::vector<RelayFrame>& frames) {
        std::size_t total = 0;
        for (const auto& f : frames) {
          if (f.type == 2 && f.streamId == streamId) total += f.payload.size();
        }
        return total >= size;
      },
      timeout);
}

bool FakeRelay::waitForLinkEnd(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return linkEnded_; });
}

// ----------------------------------------------------------------- FakeGame

FakeGame::FakeGame(Mode mode, Begin begin) : mode_(mode), listener_(listenLoopback()) {
  // Begin::Later leaves the accept thread unstarted so holdConnects() can fill the queue first.
  if (begin == Begin::Now) start();
}

FakeGame::~FakeGame() {
  // Set before the shutdown so a connection accepted during teardown is dropped, not served.
  stopping_ = true;
  listener_->shutdown();
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<Handler> handlers;
  {
    std::lock_guard lock(mu_);
    for (auto& conn : kept_) conn->shutdown();
    kept_.clear();
    // The accept thread is joined already, so nothing else touches handlers_ once it is moved out.
    handlers = std::move(handlers_);
  }
  for (auto& handler : handlers) {
    // The shutdown wakes an echo thread blocked in readSome; a null lock means the thread already
    // let go of its connection.
    if (auto conn = handler.conn.lock()) conn->shutdown();
    handler.thread.join();
  }
}

bool FakeGame::holdConnects() {
  // Refuses once accepting started or when the backlog cannot be changed.
  if (acceptThread_.joinable() || !setListenBacklog(port(), 0)) return false;
  // With a backlog of 0 the queue holds one connection: the filler.
  auto filler = platform::TcpConn::connect("127.0.0.1", port(), kWait);
  if (!filler) return false;
  // Held in filler_ so the connection stays queued and keeps the queue full.
  filler_ = *filler;
  return true;
}

void FakeGame::start() {
  if (!acceptThread_.joinable()) acceptThread_ = std::thread([this] { acceptLoop(); });
}

void FakeGame::acceptLoop() {
  if (filler_) {
    // The filler came first, so it is the first in the queue; taking it
    // frees the room the held attempts retry into.
    (void)listener_->accept();
    // Restores room for later connections after the queue has drained.
    setListenBacklog(port(), 128);
  }
  for (;;) {
    auto accepted = listener_->accept();
    if (!accepted || stopping_) return;
    auto conn = *accepted;
    std::lock_guard lock(mu_);
    if (mode_ == Mode::Keep) {
      kept_.push_back(conn);
      arrived_.notify_all();
      continue;
    }
    // Reaping before each new handler keeps finished threads from piling up in handlers_.
    reapFinished();
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread owns conn through a shared_ptr; the Handler keeps only a weak_ptr.
    std::thread thread([conn, done] {
      std::vector<char> buffer(64 * 1024);
      for (;;) {
        auto n = conn->readSome(buffer);
        if (!n || *n == 0) break;
        if (!conn->writeAll(std::string_view(buffer.data(), *n))) break;
      }
      conn->shutdown();
      *done = true;
    });
    handlers_.push_back(Handler{std::move(thread), done, conn});
  }
}

void FakeGame::reapFinished() {
  std::erase_if(handlers_, [](Handler& handler) {
    // done is set as the thread's last step, so this join returns promptly.
    if (!*handler.done) return false;
    handler.thread.join();
    return true;
  });
}

std::shared_ptr<platform::TcpConn> FakeGame::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // In Echo mode kept_ stays empty, so this returns nullptr after the timeout.
  if (!arrived_.wait_for(lock, timeout, [&] { return !kept_.empty(); })) return nullptr;
  auto conn = kept_.front();
  kept_.pop_front();
  return conn;
}

bool FakeGame::connectionArrives(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Leaves the connection in kept_ for next().
  return arrived_.wait_for(lock, timeout, [&] { return !kept_.empty(); });
}

}  // namespace testing_support
