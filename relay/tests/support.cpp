/*
 * Implements the helpers shared by the relay tests. TestRelay starts a relay on OS-chosen ports
 * with an in-memory database and passes its clock_ member in through Hooks, so tests move relay
 * time through clock(). post, postRaw and get turn each HTTP answer into a status and parsed JSON.
 * signUp and createRoom chain those calls into accounts and rooms. The raw TCP helpers dial join
 * ports and speak the lan frame protocol: openLink performs the handshake and greeting, and
 * nextFrame then reads frames past PINGs. listeningHere reads /proc, so it only works on Linux.
 */
#include "support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "lan/frame.hpp"

namespace relay::test {

// Port 0 lets the OS pick free HTTP and link ports. The releases path names a folder that does not
// exist, so the release endpoints answer 404 unless a test points them at its own folder. A low
// iteration count keeps signUp cheap.
Options testOptions() {
  Options options;
  options.httpPort = 0;
  options.linkPort = 0;
  options.joinFirst = 0;
  options.joinLast = 0;
  options.database = ":memory:";
  options.releases = "/nonexistent";
  options.httpThreads = 8;
  options.accounts.passwordIterations = 1000;
  return options;
}

// A failed start is thrown as runtime_error, so a fixture that holds a TestRelay fails while it is
// being constructed instead of running against no relay.
TestRelay::TestRelay(Options options, Mailer* mailer) {
  auto started = Relay::start(std::move(options), Hooks{&clock_, mailer});
  if (!started) throw std::runtime_error("relay did not start: " + started.error());
  relay_ = std::move(*started);
}

TestRelay::~TestRelay() { relay_->stop(); }

namespace {

// A missing response becomes status 0 with a null Json. The body is parsed with exceptions off, so
// a body that is not JSON yields a discarded value rather than throwing.
Answer answerOf(const httplib::Result& result) {
  if (!result) return Answer{0, Json()};
  Answer answer{result->status, Json::parse(result->body, nullptr, false)};
  return answer;
}

}  // namespace

Answer TestRelay::post(const std::string& path, const Json& body) { return postRaw(path, body.dump()); }

// A fresh client per call, with a 10 s read timeout so a stuck handler fails the test instead of
// hanging it.
Answer TestRelay::postRaw(const std::string& path, const std::string& body, const std::string& contentType) {
  httplib::Client client("127.0.0.1", httpPort());
  client.set_read_timeout(10, 0);
  return answerOf(client.Post(path, body, contentType));
}

Answer TestRelay::get(const std::string& path) {
  httplib::Client client("127.0.0.1", httpPort());
  client.set_read_timeout(10, 0);
  return answerOf(client.Get(path));
}

// Asks for an email code, then registers with the devCode from that answer and a fixed password.
// It returns the session token, or an empty string when either step fails.
std::string TestRelay::signUp(const std::string& name) {
  const std::string email = name + "@example.com";
  const Answer code = post("/v1/auth/email-code", {{"email", email}});
  EXPECT_EQ(code.body.value("ok", false), true) << code.body.dump();
  const Answer done = post("/v1/auth/register", {{"username", name},
                                                  {"email", email},
                                                  {"password", "secret1"},
                                                  {"code", code.body.value("devCode", "")}});
  EXPECT_EQ(done.body.value("ok", false), true) << done.body.dump();
  return done.body.value("token", "");
}

// The defaults make a public generic room on game port 25565. Keys in extra replace them, as in
// {{"private", true}}.
Json TestRelay::createRoom(const std::string& token, const Json& extra) {
  Json body{{"name", "room"}, {"kind", "generic"}, {"private", false}, {"host", ""},
            {"gamePort", 25565}, {"joinPort", 0}, {"token", token}};
  for (const auto& [key, value] : extra.items()) body[key] = value;
  const Answer created = post("/v1/room/create", body);
  EXPECT_EQ(created.body.value("ok", false), true) << created.body.dump();
  return created.body;
}

// Connects within 5 s or throws. The 10 s read deadline makes later reads on this connection fail
// with a timeout instead of blocking forever.
std::shared_ptr<platform::TcpConn> dial(std::uint16_t port) {
  auto conn = platform::TcpConn::connect("127.0.0.1", port, 5s);
  if (!conn) throw std::runtime_error("cannot connect to port " + std::to_string(port) + ": " + conn.error());
  (*conn)->setReadDeadline(platform::TcpConn::Clock::now() + 10s);
  return *conn;
}

// Two passes. The first collects the inodes of LISTEN sockets on the port from the kernel tables.
// The second returns true only if one of this process's descriptors links to one of those inodes,
// so listeners owned by other processes do not count.
bool listeningHere(std::uint16_t port) {
  // Socket inodes in the LISTEN state (0A) on the port, from both tables.
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const std::size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;
      // The local field is hex address:port, so "0100007F:63DD" gives 0x63DD = 25565.
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // Links read "socket:[inode]". substr(8, size - 9) drops the 8-character prefix and the
    // closing bracket, so "socket:[4711]" gives "4711".
    if (target.starts_with("socket:[") && inodes.contains(target.substr(8, target.size() - 9))) return true;
  }
  return false;
}

// Never asks for more than the bytes still missing, so nothing past n is consumed. It returns
// early with fewer bytes if a read fails or the peer closes.
std::string readExactly(platform::TcpConn& conn, std::size_t n) {
  std::string out;
  char buffer[65536];
  while (out.size() < n) {
    auto got = conn.readSome(std::span<char>(buffer, std::min(sizeof buffer, n - out.size())));
    if (!got || *got == 0) break;
    out.append(buffer, *got);
  }
  return out;
}

std::shared_ptr<platform::TcpConn> openLink(std::uint16_t linkPort, const std::string& roomId,
                                            const std::string& linkKey) {
  auto link = dial(linkPort);
  if (!link->writeAll(lan::handshakeLine(linkKey, roomId))) return nullptr;
  // The relay's greeting: its window, the PING that accepts the link, and
  // one more PING. This host knows no windows, so it answers only the PING.
  auto window = lan::readFrame(*link);
  // The window frame must come on stream 0. Any mismatch in the greeting returns nullptr, which
  // callers see as a refused link.
  if (!window || window->type != lan::kWindow || window->streamId != 0) return nullptr;
  auto accepted = lan::readFrame(*link);
  if (!accepted || accepted->type != lan::kPing) return nullptr;
  auto probe = lan::readFrame(*link);
  if (!probe || probe->type != lan::kPing) return nullptr;
  // Echoes the probe with its own stream id and an empty payload.
  if (!lan::writeFrame(*link, nullptr, lan::kPing, probe->streamId, {})) return nullptr;
  return link;
}

// Drains and discards data until the stream ends. A zero-byte read, or an error without "timeout"
// in it, counts as closed by the peer. Hitting the read deadline returns false, because the
// connection was still open.
bool closedByPeer(platform::TcpConn& conn) {
  char buffer[65536];
  for (;;) {
    auto got = conn.readSome(buffer);
    if (!got) return got.error().find("timeout") == std::string::npos;
    if (*got == 0) return true;
  }
}

bool send(platform::TcpConn& link, std::uint8_t type, std::uint32_t sid, std::string_view payload) {
  return lan::writeFrame(link, nullptr, type, sid, payload).has_value();
}

// Skips PING frames. It returns the first frame of any other type, or the first read error.
std::expected<lan::Frame, std::string> nextFrame(platform::TcpConn& link) {
  for (;;) {
    auto frame = lan::readFrame(link);
    if (!frame || frame->type != lan::kPing) return frame;
  }
}

std::string pattern(std::size_t n, char seed) {
  std::string out(n, '\0');
  // Evaluates as seed + (i * 7) % 251, so seed 'a' (97) gives 97, 104, 111 and so on. The char
  // conversion wraps larger values.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + i * 7 % 251);
  return out;
}

}  // namespace relay::test
