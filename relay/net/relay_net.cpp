#include "net/relay_net.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/text.hpp"
#include "lan/frame.hpp"
#include "lan/window.hpp"
#include "net/frame_queue.hpp"
#include "service/secrets.hpp"

namespace relay::net {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLinkReadBuffer = 64 * 1024;
// Frames gathered into one write: enough to fill a segment train, few enough
// that the write completes quickly.
constexpr std::size_t kMaxFramesPerWrite = 64;
constexpr std::size_t kMaxBytesPerWrite = 256 * 1024;
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// Unsent bytes a link socket may hold before it stops taking more: the rest
// waits in the link's own queue, where a small packet can still go ahead of
// bulk data, rather than in the kernel's, where it cannot.
constexpr int kLinkNotSentLowat = 128 * 1024;

std::string remoteAddress(const tcp::socket& socket) {
  asio::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  return ec ? std::string() : normalizeAddress(endpoint.address().to_string());
}

void tune(tcp::socket& socket) {
  asio::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
}

void tuneLink(tcp::socket& socket) {
  tune(socket);
#ifdef TCP_NOTSENT_LOWAT
  asio::error_code ignored;
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_NOTSENT_LOWAT>(kLinkNotSentLowat), ignored);
#endif
}

/// Stops a listening socket from taking connections, from any thread. On
/// Linux shutdown() of a listening socket ends the listening state at once
/// (new and queued connections are reset) while the descriptor stays valid
/// for the network thread, which closes it later. So a room closed or moved
/// by a request has its old port shut before the request is answered.
void stopListening(int fd) { ::shutdown(fd, SHUT_RDWR); }

void closeSocket(tcp::socket& socket) {
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

/// Counts connections per address and in total. Network thread only.
class Limiter {
 public:
  class Slot {
   public:
    Slot(Limiter& owner, std::string address) : owner_(owner), address_(std::move(address)) {}
    ~Slot() { owner_.release(address_); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    Limiter& owner_;
    std::string address_;
  };

  Limiter(std::size_t perAddress, std::size_t total) : perAddress_(perAddress), total_(total) {}

  /// A slot for a new connection from address; none when over a limit.
  std::unique_ptr<Slot> take(const std::string& address) {
    std::size_t& count = counts_[address];
    if (count >= perAddress_ || used_ >= total_) {
      if (count == 0) counts_.erase(address);
      return nullptr;
    }
    ++count;
    ++used_;
    return std::make_unique<Slot>(*this, address);
  }

 private:
  void release(const std::string& address) {
    --used_;
    const auto it = counts_.find(address);
    if (it != counts_.end() && --it->second == 0) counts_.erase(it);
  }

  std::size_t perAddress_;
  std::size_t total_;
  std::size_t used_ = 0;
  std::map<std::string, std::size_t> counts_;
};

class Hub;
class Link;

/// One player connection on a join port: one stream of the room's link.
class Player : public std::enable_shared_from_this<Player> {
 public:
  enum class TellHost { No, Yes };

  Player(tcp::socket socket, std::unique_ptr<Limiter::Slot> slot, std::weak_ptr<Hub> hub, std::uint32_t sid,
         std::string address, const NetOptions& options)
      : socket_(std::move(socket)),
        slot_(std::move(slot)),
        hub_(std::move(hub)),
        sid_(sid),
        address_(std::move(address)),
        options_(options),
        drainTimer_(socket_.get_executor()) {}

  std::uint32_t sid() const { return sid_; }
  const std::string& address() const { return address_; }

  /// The host was told of the stream (OPEN): reading starts. On a windowed
  /// link both directions follow the stream window.
  void start(bool windowed) {
    opened_ = true;
    if (windowed) {
      sendWindow_.emplace(options_.streamWindow);
      receiveWindow_.emplace(options_.streamWindow);
    }
    readMore();
  }
  /// Bytes from the host for this player.
  void deliver(std::string payload);
  /// The host granted more of the stream's window. False when the grant
  /// breaks the window rule: the link must end.
  bool grant(std::uint32_t bytes) {
    if (!sendWindow_ || finished_) return true;
    if (!sendWindow_->grant(bytes)) return false;
    readMore();
    return true;
  }
  /// The host ended the stream: hand over what is queued, then close.
  void hostClosed();
  /// Bytes of this stream the link has written: reading may go on.
  void linkDrained(std::size_t bytes) {
    inLink_ -= std::min(inLink_, bytes);
    readMore();
  }
  void finish(TellHost tell);

 private:
  void readMore();
  void pump();
  /// Bytes written to the player: grants the host more window when due.
  void grantBack(std::size_t written);

  tcp::socket socket_;
  std::unique_ptr<Limiter::Slot> slot_;
  std::weak_ptr<Hub> hub_;
  std::uint32_t sid_;
  std::string address_;
  const NetOptions& options_;
  asio::steady_timer drainTimer_;
  std::array<char, lan::kMaxDataChunk> readBuffer_{};
  bool reading_ = false;
  /// Set once the host was sent the stream's OPEN; a player admitted before
  /// the link's mode is known waits unread until then.
  bool opened_ = false;
  /// What the relay may still send to the host, and what the host may still
  /// send here; windowed links only.
  std::optional<lan::SendWindow> sendWindow_;
  std::optional<lan::ReceiveWindow> receiveWindow_;
  /// Bytes read from the player and not yet written to the link.
  std::size_t inLink_ = 0;
  std::deque<std::string> out_;
  std::size_t outBytes_ = 0;
  bool writing_ = false;
  bool hostDone_ = false;
  bool finished_ = false;
};

/// A host's relay link, from its handshake to its end.
class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(tcp::socket socket, std::unique_ptr<Limiter::Slot> slot, RelayNet::Impl& net)
      : socket_(std::move(socket)),
        slot_(std::move(slot)),
        net_(net),
        handshakeTimer_(socket_.get_executor()),
        liveTimer_(socket_.get_executor()),
        pingTimer_(socket_.get_executor()),
        handshake_(maxLine()) {}

  void start();
  void send(std::uint8_t type, std::uint32_t sid, std::string payload);
  void close();
  bool open() const { return !closed_; }
  /// Whether the host's first frame has told which rule the link follows;
  /// until then no stream is opened.
  bool ready() const { return mode_ != Mode::Unknown; }
  bool windowed() const { return mode_ == Mode::Windowed; }

 private:
  enum class Mode { Unknown, Legacy, Windowed };

  std::size_t maxLine() const;
  void onHandshake(const asio::error_code& ec, std::size_t lineEnd);
  void readFrames();
  bool handle(const lan::Frame& frame);
  void onWindow(const lan::Frame& frame);
  void decide(Mode mode);
  void armLiveness();
  void armPing();
  void pump();

  tcp::socket socket_;
  std::unique_ptr<Limiter::Slot> slot_;
  RelayNet::Impl& net_;
  asio::steady_timer handshakeTimer_;
  asio::steady_timer liveTimer_;
  asio::steady_timer pingTimer_;
  asio::streambuf handshake_;
  /// Set once the handshake line was read: a handshake deadline that fired
  /// at the same moment must not close the link any more.
  bool handshakeDone_ = false;
  std::weak_ptr<Hub> hub_;
  lan::FrameParser parser_;
  std::array<char, kLinkReadBuffer> readBuffer_{};
  Clock::time_point lastHeard_{};
  std::uint32_t pingSeq_ = 0;
  Mode mode_ = Mode::Unknown;
  FrameQueue queue_;
  std::vector<OutFrame> inFlight_;
  bool writing_ = false;
  bool closed_ = false;
};

/// A room on the relay: its join port, its link and its streams.
class Hub : public std::enable_shared_from_this<Hub> {
 public:
  Hub(RelayNet::Impl& net, std::string roomId) : net_(net), roomId_(std::move(roomId)) {}

  const std::string& roomId() const { return roomId_; }
  void listen(std::shared_ptr<tcp::acceptor> acceptor);
  void attach(const std::shared_ptr<Link>& link);
  /// The link's mode is known: the players who came meanwhile are opened.
  void linkReady(const Link* link);
  /// The link closed: every stream goes with it.
  void detach(const Link* link);
  Link* link() const { return link_.get(); }
  std::shared_ptr<Player> player(std::uint32_t sid) const {
    const auto it = players_.find(sid);
    return it == players_.end() ? nullptr : it->second;
  }
  void forget(std::uint32_t sid, const Player* player) {
    const auto it = players_.find(sid);
    if (it != players_.end() && it->second.get() == player) players_.erase(it);
  }
  void closePlayers(Player::TellHost tell, const std::string* onlyAddress = nullptr);
  void close();

 private:
  void accept(const std::shared_ptr<tcp::acceptor>& acceptor);
  void admit(tcp::socket socket);

  RelayNet::Impl& net_;
  std::string roomId_;
  std::shared_ptr<tcp::acceptor> acceptor_;
  std::shared_ptr<Link> link_;
  std::map<std::uint32_t, std::shared_ptr<Player>> players_;
  /// Players admitted before the link's mode was known, in order of arrival.
  std::vector<std::shared_ptr<Player>> waiting_;
  std::uint32_t nextSid_ = 1;
  bool closed_ = false;
};

}  // namespace

struct RelayNet::Impl {
  Impl(NetOptions opts, Gatekeeper& g)
      : options(std::move(opts)), gate(g), limiter(options.maxConnectionsPerAddress, options.maxConnections) {}

  std::expected<std::shared_ptr<tcp::acceptor>, std::string> bindJoin(std::uint16_t wanted);
  void acceptLinks();

  NetOptions options;
  Gatekeeper& gate;
  // Declared before io so that it outlives the handlers io destroys.
  Limiter limiter;
  asio::io_context io{1};
  tcp::acceptor linkAcceptor{io};
  std::uint16_t linkPort = 0;
  /// The rooms by id. Network thread only.
  std::map<std::string, std::shared_ptr<Hub>> hubs;

  /// Guards listening: the socket of each room's current join port, so that
  /// a request thread can stop it listening at once (see stopListening).
  std::mutex listenMu;
  std::map<std::string, int> listening;
  std::thread thread;
  bool stopped = false;
};

namespace {

// ---- Player ----

void Player::readMore() {
  if (finished_ || reading_ || hostDone_ || !opened_ || inLink_ > options_.streamQueueLimit) return;
  std::size_t want = readBuffer_.size();
  if (sendWindow_) {
    // With no window left the player is not read, so TCP holds it back.
    want = static_cast<std::size_t>(std::min<std::uint64_t>(want, sendWindow_->available()));
    if (want == 0) return;
  }
  reading_ = true;
  socket_.async_read_some(asio::buffer(readBuffer_.data(), want), [self = shared_from_this()](
                                                                      const asio::error_code& ec, std::size_t n) {
    self->reading_ = false;
    if (self->finished_) return;
    if (ec) {
      self->finish(TellHost::Yes);
      return;
    }
    const auto hub = self->hub_.lock();
    Link* link = hub ? hub->link() : nullptr;
    if (!link) {
      self->finish(TellHost::No);
      return;
    }
    if (self->sendWindow_) self->sendWindow_->take(n);
    self->inLink_ += n;
    link->send(lan::kData, self->sid_, std::string(self->readBuffer_.data(), n));
    self->readMore();
  });
}

void Player::deliver(std::string payload) {
  if (finished_ || hostDone_) return;
  if (receiveWindow_) {
    // The window bounds what waits here; the host sent more than it may.
    if (!receiveWindow_->receive(payload.size())) {
      logLine("stream " + std::to_string(sid_) + " closed: the host sent more than its window");
      finish(TellHost::Yes);
      return;
    }
  } else if (outBytes_ + payload.size() > options_.streamQueueLimit) {
    logLine("stream " + std::to_string(sid_) + " closed: the player does not read");
    finish(TellHost::Yes);
    return;
  }
  outBytes_ += payload.size();
  out_.push_back(std::move(payload));
  pump();
}

void Player::pump() {
  if (finished_ || writing_) return;
  if (out_.empty()) {
    if (hostDone_) {
      asio::error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      finish(TellHost::No);
    }
    return;
  }
  writing_ = true;
  asio::async_write(socket_, asio::buffer(out_.front()),
                    [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
                      self->writing_ = false;
                      if (self->finished_) return;
                      if (ec) {
                        self->finish(TellHost::Yes);
                        return;
                      }
                      const std::size_t written = self->out_.front().size();
                      self->outBytes_ -= written;
                      self->out_.pop_front();
                      self->grantBack(written);
                      self->pump();
                    });
}

void Player::grantBack(std::size_t written) {
  // Once the host closed the stream its id is free: a grant would be stale.
  if (!receiveWindow_ || hostDone_) return;
  const auto grant = receiveWindow_->delivered(written);
  if (!grant) return;
  const auto hub = hub_.lock();
  if (hub && hub->link() && hub->player(sid_).get() == this) {
    hub->link()->send(lan::kWindow, sid_, lan::windowPayload(*grant));
  }
}

void Player::hostClosed() {
  if (finished_ || hostDone_) return;
  hostDone_ = true;
  // The id is free again at once: later frames for it are stale.
  if (const auto hub = hub_.lock()) hub->forget(sid_, this);
  drainTimer_.expires_after(options_.closeDrainTimeout);
  drainTimer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (!ec) self->finish(TellHost::No);
  });
  pump();
}

void Player::finish(TellHost tell) {
  if (finished_) return;
  finished_ = true;
  drainTimer_.cancel();
  // The slot is free before the peer can see the close.
  slot_.reset();
  closeSocket(socket_);
  out_.clear();
  if (const auto hub = hub_.lock()) {
    if (tell == TellHost::Yes && opened_ && !hostDone_ && hub->player(sid_).get() == this && hub->link()) {
      hub->link()->send(lan::kClose, sid_, {});
    }
    hub->forget(sid_, this);
  }
}

// ---- Link ----

std::size_t Link::maxLine() const { return net_.options.maxHandshakeLine; }

void Link::start() {
  handshakeTimer_.expires_after(net_.options.handshakeTimeout);
  handshakeTimer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    const auto self = weak.lock();
    if (!ec && self && !self->handshakeDone_) self->close();
  });
  asio::async_read_until(socket_, handshake_, '\n',
                         [self = shared_from_this()](const asio::error_code& ec, std::size_t lineEnd) {
                           self->onHandshake(ec, lineEnd);
                         });
}

void Link::onHandshake(const asio::error_code& ec, std::size_t lineEnd) {
  handshakeDone_ = true;
  handshakeTimer_.cancel();
  if (closed_) return;
  if (ec) {
    // Too long, too slow, or closed before a whole line.
    close();
    return;
  }
  std::string line(asio::buffers_begin(handshake_.data()), asio::buffers_begin(handshake_.data()) + lineEnd - 1);
  handshake_.consume(lineEnd);
  const auto hello = nlohmann::json::parse(line, nullptr, false);
  std::string roomId, key;
  if (hello.is_object() && hello.contains("roomId") && hello["roomId"].is_string() && hello.contains("linkKey") &&
      hello["linkKey"].is_string()) {
    roomId = hello["roomId"].get<std::string>();
    key = hello["linkKey"].get<std::string>();
  }
  const auto hub = net_.hubs.find(roomId);
  if (roomId.empty() || hub == net_.hubs.end() || !net_.gate.linkAllowed(roomId, key)) {
    // The room id came from the peer: logged only when it is short and plain.
    const bool plain = roomId.size() <= 16 && validUtf8(roomId) && !hasControl(roomId);
    logLine("link refused for room " + (plain ? roomId : std::string("?")));
    close();
    return;
  }
  hub_ = hub->second;
  hub->second->attach(shared_from_this());
  send(lan::kWindow, 0, lan::windowPayload(net_.options.streamWindow));
  send(lan::kPing, 0, {});
  // Hosts without the window rule take the first PING as their handshake's
  // end and answer only later ones; this one makes them answer at once, so
  // that their players are opened without waiting for the next ping.
  send(lan::kPing, ++pingSeq_, {});
  lastHeard_ = Clock::now();
  armLiveness();
  armPing();
  // Bytes that came with the handshake line already belong to frames.
  if (handshake_.size() > 0) {
    const std::string rest(asio::buffers_begin(handshake_.data()), asio::buffers_end(handshake_.data()));
    handshake_.consume(handshake_.size());
    parser_.feed(rest);
    lan::Frame frame;
    for (;;) {
      const auto status = parser_.next(frame);
      if (status == lan::FrameParser::Status::NeedMore) break;
      if (status == lan::FrameParser::Status::TooLarge || !handle(frame)) {
        close();
        return;
      }
      if (closed_) return;
    }
  }
  readFrames();
}

void Link::readFrames() {
  socket_.async_read_some(asio::buffer(readBuffer_), [self = shared_from_this()](const asio::error_code& ec,
                                                                                  std::size_t n) {
    if (self->closed_) return;
    if (ec) {
      self->close();
      return;
    }
    self->lastHeard_ = Clock::now();
    self->parser_.feed(std::string_view(self->readBuffer_.data(), n));
    lan::Frame frame;
    for (;;) {
      const auto status = self->parser_.next(frame);
      if (status == lan::FrameParser::Status::NeedMore) break;
      if (status == lan::FrameParser::Status::TooLarge) {
        logLine("link closed: a frame over the size limit");
        self->close();
        return;
      }
      if (!self->handle(frame)) {
        logLine("link closed: unexpected frame type " + std::to_string(frame.type));
        self->close();
        return;
      }
      if (self->closed_) return;
    }
    self->readFrames();
  });
}

bool Link::handle(const lan::Frame& frame) {
  if (mode_ == Mode::Unknown) {
    // The host's first frame tells whether it follows the window rule: an
    // answer to the announcement, or anything else from a host that dropped it.
    const bool answered = frame.type == lan::kWindow && frame.streamId == 0;
    if (answered && !lan::windowCount(frame.payload)) {
      logLine("link closed: a malformed WINDOW");
      close();
      return true;
    }
    decide(answered ? Mode::Windowed : Mode::Legacy);
    if (answered || closed_) return true;
  }
  const auto hub = hub_.lock();
  switch (frame.type) {
    case lan::kData:
      if (hub) {
        if (const auto player = hub->player(frame.streamId)) player->deliver(frame.payload);
      }
      return true;
    case lan::kClose:
      if (hub) {
        if (const auto player = hub->player(frame.streamId)) player->hostClosed();
      }
      return true;
    case lan::kPing:
      return true;  // any frame counts as a sign of life
    case lan::kWindow:
      onWindow(frame);
      return true;
    default:
      return false;  // OPEN and unknown types never come from a host
  }
}

void Link::onWindow(const lan::Frame& frame) {
  // A link without the rule has no windows to grant to.
  if (mode_ != Mode::Windowed) return;
  const auto count = lan::windowCount(frame.payload);
  if (!count) {
    logLine("link closed: a malformed WINDOW");
    close();
    return;
  }
  // Stream 0 carries only the announcement; a repeat of it changes nothing.
  if (frame.streamId == 0) return;
  const auto hub = hub_.lock();
  const auto player = hub ? hub->player(frame.streamId) : nullptr;
  if (player && !player->grant(*count)) {
    logLine("link closed: window over the limit");
    close();
  }
}

void Link::decide(Mode mode) {
  mode_ = mode;
  if (const auto hub = hub_.lock()) hub->linkReady(this);
}

void Link::armLiveness() {
  liveTimer_.expires_at(lastHeard_ + net_.options.linkTimeout);
  liveTimer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    const auto self = weak.lock();
    if (ec || !self || self->closed_) return;
    if (Clock::now() >= self->lastHeard_ + self->net_.options.linkTimeout) {
      logLine("link closed: no answer to PING");
      self->close();
      return;
    }
    self->armLiveness();
  });
}

void Link::armPing() {
  pingTimer_.expires_after(net_.options.pingInterval);
  pingTimer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    const auto self = weak.lock();
    if (ec || !self || self->closed_) return;
    self->send(lan::kPing, ++self->pingSeq_, {});
    self->armPing();
  });
}

void Link::send(std::uint8_t type, std::uint32_t sid, std::string payload) {
  if (closed_) return;
  queue_.push(type, sid, std::move(payload));
  pump();
}

void Link::pump() {
  if (closed_ || writing_ || queue_.empty()) return;
  inFlight_.clear();
  std::vector<asio::const_buffer> buffers;
  queue_.take(inFlight_, kMaxFramesPerWrite, kMaxBytesPerWrite);
  for (const OutFrame& out : inFlight_) {
    buffers.emplace_back(out.header.data(), out.header.size());
    if (!out.payload.empty()) buffers.emplace_back(out.payload.data(), out.payload.size());
  }
  writing_ = true;
  asio::async_write(socket_, buffers, [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
    self->writing_ = false;
    if (self->closed_) return;
    if (ec) {
      self->close();
      return;
    }
    if (const auto hub = self->hub_.lock()) {
      for (const OutFrame& out : self->inFlight_) {
        if (out.type != lan::kData) continue;
        if (const auto player = hub->player(out.sid)) player->linkDrained(out.payload.size());
      }
    }
    self->inFlight_.clear();
    self->pump();
  });
}

void Link::close() {
  if (closed_) return;
  closed_ = true;
  handshakeTimer_.cancel();
  liveTimer_.cancel();
  pingTimer_.cancel();
  slot_.reset();
  closeSocket(socket_);
  queue_.clear();
  if (const auto hub = hub_.lock()) hub->detach(this);
}

// ---- Hub ----

void Hub::listen(std::shared_ptr<tcp::acceptor> acceptor) {
  if (acceptor_) {
    asio::error_code ignored;
    acceptor_->close(ignored);
  }
  acceptor_ = std::move(acceptor);
  accept(acceptor_);
}

void Hub::accept(const std::shared_ptr<tcp::acceptor>& acceptor) {
  acceptor->async_accept([self = shared_from_this(), acceptor](const asio::error_code& ec, tcp::socket socket) {
    if (self->closed_ || self->acceptor_ != acceptor || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors or similar: try again shortly rather than spin.
      auto timer = std::make_shared<asio::steady_timer>(acceptor->get_executor(), kAcceptRetry);
      timer->async_wait([self, acceptor, timer](const asio::error_code&) {
        if (!self->closed_ && self->acceptor_ == acceptor) self->accept(acceptor);
      });
      return;
    }
    self->admit(std::move(socket));
    self->accept(acceptor);
  });
}

void Hub::admit(tcp::socket socket) {
  const std::string address = remoteAddress(socket);
  if (address.empty() || !link_ || players_.size() >= net_.options.maxStreamsPerRoom ||
      !net_.gate.playerAllowed(roomId_, address)) {
    closeSocket(socket);
    return;
  }
  auto slot = net_.limiter.take(address);
  if (!slot) {
    closeSocket(socket);
    return;
  }
  tune(socket);
  std::uint32_t sid = nextSid_;
  while (sid == 0 || players_.contains(sid)) ++sid;
  nextSid_ = sid + 1;
  auto player = std::make_shared<Player>(std::move(socket), std::move(slot), weak_from_this(), sid, address,
                                         net_.options);
  players_[sid] = player;
  if (!link_->ready()) {
    waiting_.push_back(std::move(player));
    return;
  }
  link_->send(lan::kOpen, sid, {});
  player->start(link_->windowed());
}

void Hub::linkReady(const Link* link) {
  if (link_.get() != link) return;
  auto waiting = std::exchange(waiting_, {});
  for (const auto& player : waiting) {
    // Players closed meanwhile (dropped, or the room moved) are gone.
    if (players_.contains(player->sid()) && players_.at(player->sid()) == player && link_) {
      link_->send(lan::kOpen, player->sid(), {});
      player->start(link_->windowed());
    }
  }
}

void Hub::attach(const std::shared_ptr<Link>& link) {
  waiting_.clear();
  auto old = std::exchange(link_, link);
  if (old) {
    // The new link's host knows nothing of the old link's streams.
    closePlayers(Player::TellHost::No);
    old->close();
  }
}

void Hub::detach(const Link* link) {
  if (link_.get() != link) return;
  link_.reset();
  waiting_.clear();
  closePlayers(Player::TellHost::No);
}

void Hub::closePlayers(Player::TellHost tell, const std::string* onlyAddress) {
  std::vector<std::shared_ptr<Player>> doomed;
  for (const auto& [sid, player] : players_) {
    if (!onlyAddress || player->address() == *onlyAddress) doomed.push_back(player);
  }
  for (const auto& player : doomed) player->finish(tell);
}

void Hub::close() {
  if (closed_) return;
  closed_ = true;
  if (acceptor_) {
    asio::error_code ignored;
    acceptor_->close(ignored);
  }
  if (link_) {
    auto link = std::move(link_);
    link->close();
  }
  closePlayers(Player::TellHost::No);
}

}  // namespace

// ---- RelayNet ----

std::expected<std::shared_ptr<tcp::acceptor>, std::string> RelayNet::Impl::bindJoin(std::uint16_t wanted) {
  asio::error_code ec;
  const auto address = asio::ip::make_address(options.bindHost, ec);
  if (ec) return std::unexpected("bad listen address " + options.bindHost);
  const auto tryPort = [&](std::uint16_t port) -> std::shared_ptr<tcp::acceptor> {
    auto acceptor = std::make_shared<tcp::acceptor>(io);
    asio::error_code err;
    const tcp::endpoint endpoint(address, port);
    acceptor->open(endpoint.protocol(), err);
    if (!err) acceptor->set_option(tcp::acceptor::reuse_address(true), err);
    if (!err) acceptor->bind(endpoint, err);
    if (!err) acceptor->listen(asio::socket_base::max_listen_connections, err);
    return err ? nullptr : acceptor;
  };
  if (options.joinFirst == 0 && options.joinLast == 0) {
    if (auto acceptor = tryPort(0)) return acceptor;
    return std::unexpected(std::string("cannot open a join port"));
  }
  const std::uint32_t span = options.joinLast - options.joinFirst + 1u;
  if (wanted >= options.joinFirst && wanted <= options.joinLast) {
    if (auto acceptor = tryPort(wanted)) return acceptor;
  }
  // A random start spreads rooms over the range, so a port just given up is
  // seldom handed out again at once.
  const std::uint32_t start = randomBelow(span).value_or(0);
  for (std::uint32_t i = 0; i < span; ++i) {
    const auto port = static_cast<std::uint16_t>(options.joinFirst + (start + i) % span);
    if (auto acceptor = tryPort(port)) return acceptor;
  }
  return std::unexpected("every join port from " + std::to_string(options.joinFirst) + " to " +
                         std::to_string(options.joinLast) + " is in use");
}

void RelayNet::Impl::acceptLinks() {
  linkAcceptor.async_accept([this](const asio::error_code& ec, tcp::socket socket) {
    if (stopped || !linkAcceptor.is_open()) return;
    if (ec) {
      auto timer = std::make_shared<asio::steady_timer>(io, kAcceptRetry);
      timer->async_wait([this, timer](const asio::error_code&) {
        if (!stopped) acceptLinks();
      });
      return;
    }
    const std::string address = remoteAddress(socket);
    if (auto slot = address.empty() ? nullptr : limiter.take(address)) {
      tuneLink(socket);
      std::make_shared<Link>(std::move(socket), std::move(slot), *this)->start();
    } else {
      closeSocket(socket);
    }
    acceptLinks();
  });
}

RelayNet::RelayNet(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RelayNet::~RelayNet() { stop(); }

std::expected<std::unique_ptr<RelayNet>, std::string> RelayNet::start(NetOptions options, Gatekeeper& gate) {
  if (options.joinFirst > options.joinLast) return std::unexpected(std::string("the join-port range is empty"));
  auto impl = std::make_unique<Impl>(std::move(options), gate);
  asio::error_code ec;
  const auto address = asio::ip::make_address(impl->options.bindHost, ec);
  if (ec) return std::unexpected("bad listen address " + impl->options.bindHost);
  const tcp::endpoint endpoint(address, impl->options.linkPort);
  impl->linkAcceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->linkAcceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->linkAcceptor.bind(endpoint, ec);
  if (!ec) impl->linkAcceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return std::unexpected("cannot listen on " + impl->options.bindHost + ":" +
                           std::to_string(impl->options.linkPort) + ": " + ec.message());
  }
  impl->linkPort = impl->linkAcceptor.local_endpoint().port();
  impl->acceptLinks();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw]() noexcept {
    for (;;) {
      try {
        raw->io.run();
        return;
      } catch (const std::exception& e) {
        // A handler threw: report it and keep serving the other rooms.
        logLine(std::string("relay network thread: ") + e.what());
      } catch (...) {
        logLine("relay network thread: unknown exception");
      }
    }
  });
  return std::unique_ptr<RelayNet>(new RelayNet(std::move(impl)));
}

std::uint16_t RelayNet::linkPort() const { return impl_->linkPort; }

void RelayNet::stop() noexcept {
  if (!impl_ || !impl_->thread.joinable()) return;
  Impl* impl = impl_.get();
  {
    // From here on the network thread closes these sockets.
    std::lock_guard lock(impl->listenMu);
    impl->listening.clear();
  }
  asio::post(impl->io, [impl] {
    impl->stopped = true;
    asio::error_code ignored;
    impl->linkAcceptor.close(ignored);
    for (auto& [id, hub] : impl->hubs) hub->close();
    impl->hubs.clear();
    // Handshakes still under way end with the io_context.
    impl->io.stop();
  });
  impl->thread.join();
}

std::expected<std::uint16_t, std::string> RelayNet::openRoom(const std::string& roomId, std::uint16_t wanted) {
  auto acceptor = impl_->bindJoin(wanted);
  if (!acceptor) return std::unexpected(acceptor.error());
  const std::uint16_t port = (*acceptor)->local_endpoint().port();
  Impl* impl = impl_.get();
  {
    std::lock_guard lock(impl->listenMu);
    impl->listening[roomId] = (*acceptor)->native_handle();
  }
  asio::post(impl->io, [impl, roomId, acceptor = std::move(*acceptor)]() mutable {
    if (impl->stopped) return;
    auto& hub = impl->hubs[roomId];
    if (hub) hub->close();
    hub = std::make_shared<Hub>(*impl, roomId);
    hub->listen(std::move(acceptor));
  });
  return port;
}

std::expected<std::uint16_t, std::string> RelayNet::moveRoom(const std::string& roomId) {
  auto acceptor = impl_->bindJoin(0);
  if (!acceptor) return std::unexpected(acceptor.error());
  const std::uint16_t port = (*acceptor)->local_endpoint().port();
  Impl* impl = impl_.get();
  {
    std::lock_guard lock(impl->listenMu);
    const auto it = impl->listening.find(roomId);
    if (it != impl->listening.end()) {
      stopListening(it->second);
      it->second = (*acceptor)->native_handle();
    }
  }
  asio::post(impl->io, [impl, roomId, acceptor = std::move(*acceptor)]() mutable {
    const auto it = impl->hubs.find(roomId);
    if (impl->stopped || it == impl->hubs.end()) {
      asio::error_code ignored;
      acceptor->close(ignored);
      return;
    }
    it->second->listen(std::move(acceptor));
    it->second->closePlayers(Player::TellHost::Yes);
  });
  return port;
}

void RelayNet::closeRoom(const std::string& roomId) {
  Impl* impl = impl_.get();
  {
    std::lock_guard lock(impl->listenMu);
    const auto it = impl->listening.find(roomId);
    if (it != impl->listening.end()) {
      stopListening(it->second);
      impl->listening.erase(it);
    }
  }
  asio::post(impl->io, [impl, roomId] {
    const auto it = impl->hubs.find(roomId);
    if (it == impl->hubs.end()) return;
    it->second->close();
    impl->hubs.erase(it);
  });
}

void RelayNet::dropPlayers(const std::string& roomId, const std::string& address) {
  Impl* impl = impl_.get();
  asio::post(impl->io, [impl, roomId, address] {
    const auto it = impl->hubs.find(roomId);
    if (it != impl->hubs.end()) it->second->closePlayers(Player::TellHost::Yes, &address);
  });
}

}  // namespace relay::net
