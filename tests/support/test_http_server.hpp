#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 and an ephemeral port, for tests of
// the HTTP client and the service calls. Each request is answered by the
// handler; a reply can also stall (never answer) or drop the connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

struct HttpRequestSeen {
  std::string method;
  std::string target;  // path and query as sent, e.g. "/v1/profile?token=a%20b"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  /// Read the request, then send nothing until the server stops.
  bool stall = false;
  /// Send the headers, then stall before the body (Content-Length is set).
  bool stallBody = false;
  /// Close the connection without any response.
  bool drop = false;
};

class TestHttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequestSeen&)>;

  explicit TestHttpServer(Handler handler);
  ~TestHttpServer();  // stops; stalled connections are closed
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t port() const;
  /// "http://127.0.0.1:PORT"
  std::string baseURL() const;

  /// Every request received so far, in arrival order.
  std::vector<HttpRequestSeen> requests() const;
  /// Number of TCP connections accepted so far.
  int connectionsAccepted() const;
  /// Waits until at least n requests have arrived; false on time-out.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// A loopback port on which nothing listens: it stays bound (without
/// listening) for the rest of the process, so connections are refused.
std::uint16_t closedLoopbackPort();

}  // namespace testing_support
