#include "support/test_http_server.hpp"

#include <asio.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

namespace testing_support {
namespace {

// A request head larger than this is treated as garbage rather than awaited.
constexpr std::size_t kMaxHeadSize = 64 * 1024;

enum class ParseResult { NeedMore, Complete, Malformed };

std::string lowerCase(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Takes one complete request off the front of `buffer`, leaving any bytes of
// the next (pipelined) request in place. Bodies need a Content-Length.
ParseResult takeRequest(std::string& buffer, HttpRequestSeen& out) {
  const std::size_t headEnd = buffer.find("\r\n\r\n");
  if (headEnd == std::string::npos) {
    return buffer.size() > kMaxHeadSize ? ParseResult::Malformed : ParseResult::NeedMore;
  }
  const std::string_view head(buffer.data(), headEnd);

  HttpRequestSeen request;
  const std::size_t lineEnd = std::min(head.find("\r\n"), head.size());
  const std::string_view requestLine = head.substr(0, lineEnd);
  const std::size_t space1 = requestLine.find(' ');
  const std::size_t space2 = requestLine.find(' ', space1 + 1);
  if (space1 == std::string_view::npos || space2 == std::string_view::npos) {
    return ParseResult::Malformed;
  }
  request.method = requestLine.substr(0, space1);
  request.target = requestLine.substr(space1 + 1, space2 - space1 - 1);

  for (std::size_t pos = lineEnd + 2; pos < head.size();) {
    const std::size_t end = std::min(head.find("\r\n", pos), head.size());
    const std::string_view line = head.substr(pos, end - pos);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return ParseResult::Malformed;
    const std::string value(trimmed(line.substr(colon + 1)));
    auto [it, inserted] = request.headers.emplace(lowerCase(line.substr(0, colon)), value);
    if (!inserted) it->second += ", " + value;
    pos = end + 2;
  }

  if (request.headers.contains("transfer-encoding")) return ParseResult::Malformed;
  std::size_t length = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
    const std::string& text = it->second;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (error != std::errc() || end != text.data() + text.size()) return ParseResult::Malformed;
  }
  const std::size_t bodyStart = headEnd + 4;
  if (buffer.size() - bodyStart < length) return ParseResult::NeedMore;

  request.body = buffer.substr(bodyStart, length);
  buffer.erase(0, bodyStart + length);
  out = std::move(request);
  return ParseResult::Complete;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

std::string responseHead(const HttpReply& reply) {
  return "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) +
         "\r\nContent-Type: " + reply.contentType +
         "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
}

asio::ip::tcp::endpoint loopbackAnyPort() {
  return {asio::ip::make_address_v4("127.0.0.1"), 0};
}

}  // namespace

struct TestHttpServer::Impl {
  class Session;

  explicit Impl(Handler h) : handler(std::move(h)) {}

  void accept();
  void run() noexcept;
  /// Records the request, then asks the handler; a throwing handler gives a 500.
  HttpReply answer(const HttpRequestSeen& request) noexcept;

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::ip::tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  Handler handler;
  // Open connections. Touched only on the server thread, and by the
  // destructor after that thread has ended.
  std::set<std::shared_ptr<Session>> sessions;

  mutable std::mutex mutex;  // guards `seen` and `accepted`
  mutable std::condition_variable arrived;
  std::vector<HttpRequestSeen> seen;
  int accepted = 0;

  std::thread thread;
};

class TestHttpServer::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Impl& server, asio::ip::tcp::socket socket)
      : server_(server), socket_(std::move(socket)) {}

  void start() {
    asio::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    readMore();
  }

  void close() {
    asio::error_code ignored;
    socket_.close(ignored);
  }

 private:
  void readMore() {
    socket_.async_read_some(asio::buffer(chunk_),
                            [this, self = shared_from_this()](asio::error_code ec, std::size_t n) {
                              if (ec) return finish();
                              received_.append(chunk_.data(), n);
                              serveBuffered();
                            });
  }

  void serveBuffered() {
    HttpRequestSeen request;
    switch (takeRequest(received_, request)) {
      case ParseResult::NeedMore: return readMore();
      case ParseResult::Malformed: return finish();
      case ParseResult::Complete: break;
    }
    auto connection = request.headers.find("connection");
    const bool keepAlive = connection == request.headers.end() ||
                           lowerCase(connection->second).find("close") == std::string::npos;
    const bool headOnly = request.method == "HEAD";

    const HttpReply reply = server_.answer(request);
    if (reply.drop) return finish();
    // A stalled session stays in the server's set, socket open, until the server stops.
    if (reply.stall) return;
    outgoing_ = responseHead(reply);
    if (reply.stallBody) {
      asio::async_write(socket_, asio::buffer(outgoing_),
                        [self = shared_from_this()](asio::error_code, std::size_t) {});
      return;
    }
    if (!headOnly) outgoing_ += reply.body;
    asio::async_write(socket_, asio::buffer(outgoing_),
                      [this, self = shared_from_this(), keepAlive](asio::error_code ec,
                                                                   std::size_t) {
                        if (ec || !keepAlive) return finish();
                        serveBuffered();
                      });
  }

  void finish() {
    close();
    server_.sessions.erase(shared_from_this());
  }

  Impl& server_;
  asio::ip::tcp::socket socket_;
  std::array<char, 64 * 1024> chunk_{};
  std::string received_;  // bytes read but not yet parsed into a request
  std::string outgoing_;  // the reply being written; must outlive the write
};

void TestHttpServer::Impl::accept() {
  acceptor.async_accept([this](asio::error_code ec, asio::ip::tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      {
        std::lock_guard lock(mutex);
        ++accepted;
      }
      auto session = std::make_shared<Session>(*this, std::move(socket));
      sessions.insert(session);
      session->start();
    }
    accept();
  });
}

void TestHttpServer::Impl::run() noexcept {
  // The work guard keeps run() going until stop(). Should a completion
  // handler throw after all, serving goes on rather than ending the thread.
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
    }
  }
}

HttpReply TestHttpServer::Impl::answer(const HttpRequestSeen& request) noexcept {
  {
    std::lock_guard lock(mutex);
    seen.push_back(request);
  }
  arrived.notify_all();
  try {
    return handler(request);
  } catch (const std::exception& e) {
    return HttpReply{.status = 500, .body = e.what(), .contentType = "text/plain"};
  } catch (...) {
    return HttpReply{.status = 500, .body = "handler failed", .contentType = "text/plain"};
  }
}

TestHttpServer::TestHttpServer(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {
  Impl& s = *impl_;
  const auto endpoint = loopbackAnyPort();
  // Opened by hand rather than by the acceptor's constructor, which would set
  // SO_REUSEADDR; on Windows that lets another socket take over the port.
  s.acceptor.open(endpoint.protocol());
  s.acceptor.bind(endpoint);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  s.accept();
  s.thread = std::thread([&s] { s.run(); });
}

TestHttpServer::~TestHttpServer() {
  Impl& s = *impl_;
  s.io.stop();
  if (s.thread.joinable()) s.thread.join();
  asio::error_code ignored;
  s.acceptor.close(ignored);
  for (const auto& session : s.sessions) session->close();
  s.sessions.clear();
  // Handlers still queued hold the last references to their sessions; the
  // io_context destroys them without running them.
}

std::uint16_t TestHttpServer::port() const { return impl_->port; }

std::string TestHttpServer::baseURL() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<HttpRequestSeen> TestHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

int TestHttpServer::connectionsAccepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

bool TestHttpServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->seen.size() >= n; });
}

std::uint16_t closedLoopbackPort() {
  // The socket stays bound, without listening, until the process ends:
  // connecting to it is refused, and no other test process running at the
  // same time can take the port meanwhile.
  static asio::io_context io;
  static std::mutex mu;
  static std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> held;
  std::lock_guard lock(mu);
  auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(io);
  const auto endpoint = loopbackAnyPort();
  acceptor->open(endpoint.protocol());
  acceptor->bind(endpoint);
  const std::uint16_t port = acceptor->local_endpoint().port();
  held.push_back(std::move(acceptor));
  return port;
}

}  // namespace testing_support
