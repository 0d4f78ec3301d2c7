/*
 * Builds and runs the whole relay. start resolves the public host, clock and mailer, then opens
 * the database. It builds the services in dependency order, starts the TCP relay, binds the HTTP
 * server and launches two threads: the HTTP loop and the sweeper. Everything lives in one Parts
 * object owned by Relay. Both threads hold a raw pointer to Parts, so stop joins them before Parts
 * can be destroyed; the destructor calls stop for that. The stopping flag under sweepMu makes a
 * second stop return at once.
 */
#include "core/relay.hpp"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "http/api.hpp"
#include "net/relay_net.hpp"
#include "service/blacklist.hpp"
#include "service/profiles.hpp"
#include "service/releases.hpp"
#include "service/rooms.hpp"
#include "storage/schema.hpp"
#include "storage/store.hpp"

namespace relay {
namespace {

// The sweeper wakes every rooms sweep interval, but purges expired account data at most once per
// this interval.
constexpr auto kPurgeInterval = std::chrono::minutes(10);

// An empty host counts as a wildcard, so an empty bindHost also needs an explicit public host.
bool wildcard(const std::string& host) { return host == "0.0.0.0" || host == "::" || host.empty(); }

}  // namespace

// Members are declared in the order they depend on each other, so they are
// destroyed in the reverse: the listeners before the services they call.
struct Relay::Parts {
  Options options;
  std::string publicHost;
  SystemClock systemClock;
  // Points at systemClock unless a hook supplies one; never null once start has passed that step.
  Clock* clock = nullptr;
  // Set only when start itself created an SMTP mailer, so the mailer outlives Accounts, which is
  // declared after it.
  std::unique_ptr<Mailer> ownMailer;
  // Stays null when neither a hook nor smtp.url provides a mailer; Accounts receives it as it is.
  Mailer* mailer = nullptr;
  std::unique_ptr<storage::Store> store;
  std::unique_ptr<Accounts> accounts;
  std::unique_ptr<Profiles> profiles;
  std::unique_ptr<Blacklist> blacklist;
  std::unique_ptr<Releases> releases;
  std::unique_ptr<Rooms> rooms;
  std::unique_ptr<net::RelayNet> net;
  std::unique_ptr<http::Services> services;
  httplib::Server server;
  std::uint16_t httpPort = 0;
  // Set by the HTTP thread when listen_after_bind returns, so start's wait loop also ends if the
  // server fails before running.
  std::atomic<bool> httpDone{false};
  std::thread httpThread;

  /// Guards stopping; wakes the sweeper early.
  std::mutex sweepMu;
  std::condition_variable sweepWake;
  bool stopping = false;
  std::thread sweeper;
};

Relay::Relay(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

Relay::~Relay() { stop(); }

std::expected<std::unique_ptr<Relay>, std::string> Relay::start(Options options, Hooks hooks) {
  auto parts = std::make_unique<Parts>();
  Parts& p = *parts;
  p.options = std::move(options);
  const Options& o = p.options;
  p.publicHost = o.publicHost;
  if (p.publicHost.empty()) {
    if (wildcard(o.bindHost)) {
      return std::unexpected(std::string("--public-host is needed when listening on all interfaces"));
    }
    p.publicHost = o.bindHost;
  }
  p.clock = hooks.clock ? hooks.clock : &p.systemClock;
  if (hooks.mailer) {
    p.mailer = hooks.mailer;
  } else if (!o.smtp.url.empty()) {
    p.ownMailer = makeSmtpMailer(o.smtp);
    p.mailer = p.ownMailer.get();
  }

  // From here on, an early return drops parts, destroying whatever was built so far in reverse
  // member order.
  auto db = storage::openServiceDatabase(o.database);
  if (!db) return std::unexpected(db.error());
  p.store = std::make_unique<storage::Store>(std::move(*db));
  p.accounts = std::make_unique<Accounts>(*p.store, *p.clock, p.mailer, o.accounts);
  p.profiles = std::make_unique<Profiles>(*p.store);
  p.blacklist = std::make_unique<Blacklist>(*p.store, *p.clock);
  p.releases = std::make_unique<Releases>(o.releases);
  RoomOptions roomOptions;
  roomOptions.publicHost = p.publicHost;
  roomOptions.memberTimeout = o.memberTimeout;
  p.rooms = std::make_unique<Rooms>(*p.clock, *p.blacklist, roomOptions);

  net::NetOptions netOptions;
  netOptions.bindHost = o.bindHost;
  netOptions.linkPort = o.linkPort;
  netOptions.joinFirst = o.joinFirst;
  netOptions.joinLast = o.joinLast;
  netOptions.maxConnectionsPerAddress = o.maxConnectionsPerAddress;
  netOptions.maxStreamsPerRoom = o.maxStreamsPerRoom;
  netOptions.handshakeTimeout = o.handshakeTimeout;
  netOptions.pingInterval = o.pingInterval;
  netOptions.linkTimeout = o.linkTimeout;
  auto net = net::RelayNet::start(netOptions, *p.rooms);
  if (!net) return std::unexpected(net.error());
  p.net = std::move(*net);
  // RelayNet was given rooms at its start; attach links rooms back to the net before any HTTP
  // request can reach them.
  p.rooms->attach(*p.net);

  p.services = std::make_unique<http::Services>(http::Services{*p.accounts, *p.profiles, *p.rooms, *p.blacklist,
                                                               *p.releases, *p.clock, p.publicHost});
  http::installRoutes(p.server, *p.services, http::BodyLimits{});
  const std::size_t threads = o.httpThreads;
  p.server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // With httpPort 0 the server picks a free port and p.httpPort stores it, where 0 means failure.
  // Otherwise the given port is bound and is recorded after the check.
  const bool bound = o.httpPort == 0 ? (p.httpPort = static_cast<std::uint16_t>(p.server.bind_to_any_port(o.bindHost))) > 0
                                     : p.server.bind_to_port(o.bindHost, o.httpPort);
  if (!bound) {
    // The relay net is already listening, so it is stopped explicitly; the other parts go with the
    // unique_ptr.
    p.net->stop();
    return std::unexpected("cannot listen on " + o.bindHost + ":" + std::to_string(o.httpPort));
  }
  if (o.httpPort != 0) p.httpPort = o.httpPort;
  // raw stays valid because Relay takes ownership of parts below and stop joins both threads
  // before Parts is freed.
  Parts* raw = parts.get();
  p.httpThread = std::thread([raw]() noexcept {
    try {
      raw->server.listen_after_bind();
    } catch (const std::exception& e) {
      logLine(std::string("http server stopped: ") + e.what());
    }
    raw->httpDone = true;
  });
  // The server ignores stop() until its loop runs: wait for that, so that a
  // relay stopped at once still stops. Connections queue on the bound
  // socket meanwhile.
  while (!p.server.is_running() && !p.httpDone) std::this_thread::yield();
  p.sweeper = std::thread([raw]() noexcept {
    // Starting at now makes the first wake also purge.
    auto nextPurge = std::chrono::steady_clock::now();
    std::unique_lock lock(raw->sweepMu);
    // wait_for with a predicate returns true once stopping is set, which ends the loop. Otherwise
    // it returns false after each sweep interval.
    while (!raw->sweepWake.wait_for(lock, raw->rooms->sweepInterval(), [raw] { return raw->stopping; })) {
      // The mutex is released during the work so stop can set the flag meanwhile; the next wait
      // then returns at once.
      lock.unlock();
      raw->rooms->sweep();
      if (std::chrono::steady_clock::now() >= nextPurge) {
        raw->accounts->purgeExpired();
        nextPurge = std::chrono::steady_clock::now() + kPurgeInterval;
      }
      lock.lock();
    }
  });
  return std::unique_ptr<Relay>(new Relay(std::move(parts)));
}

std::uint16_t Relay::httpPort() const { return parts_->httpPort; }
std::uint16_t Relay::linkPort() const { return parts_->net->linkPort(); }
const std::string& Relay::publicHost() const { return parts_->publicHost; }

void Relay::sweep() {
  parts_->rooms->sweep();
  // Purges unconditionally and leaves the sweeper's own purge schedule untouched.
  parts_->accounts->purgeExpired();
}

void Relay::stop() noexcept {
  Parts& p = *parts_;
  {
    std::lock_guard lock(p.sweepMu);
    if (p.stopping) return;
    p.stopping = true;
  }
  p.sweepWake.notify_all();
  // Shutdown order: the sweeper is joined first. The HTTP server is stopped and joined so no
  // handler still uses rooms. Then rooms are dissolved, and only then the net is stopped.
  if (p.sweeper.joinable()) p.sweeper.join();
  p.server.stop();
  if (p.httpThread.joinable()) p.httpThread.join();
  p.rooms->closeAll();
  p.net->stop();
}

}  // namespace relay
