/*
 * Exercises httpSend against a TestHttpServer on loopback. The tests cover requests arriving as
 * sent, any status coming back with its body, time limits on a stalled answer or body, and the
 * failure kinds before and after a request goes out. They also cover the body cap and its overflow
 * mark, httpAbortInFlight, large uploads and downloads, and connection reuse by sequential and
 * concurrent callers. Each test gets a fresh server from the fixture and sets its answer through
 * respondWith. The server calls that answer on its own thread for each request it receives.
 */
#include "platform/http.hpp"
#include "support/test_http_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using platform::HttpRequest;
using platform::HttpResponse;
using platform::httpSend;
using testing_support::HttpReply;
using testing_support::HttpRequestSeen;
using testing_support::TestHttpServer;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// With no answer set, the server replies with a default HttpReply.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler runs on the server's thread. Locking here lets respondWith swap reply_ from the
    // test thread between requests.
    server_ = std::make_unique<TestHttpServer>([this](const HttpRequestSeen& request) {
      std::lock_guard lock(mutex_);
      return reply_ ? reply_(request) : HttpReply{};
    });
  }
  // server_ is declared before mutex_ and reply_, so it would otherwise be destroyed after them.
  // Resetting it here stops the server thread while the handler it calls can still lock mutex_ and
  // read reply_.
  void TearDown() override { server_.reset(); }

  void respondWith(std::function<HttpReply(const HttpRequestSeen&)> reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  void respondWith(HttpReply reply) {
    // The reply is copied into the function, so every later request gets the same reply.
    respondWith([reply](const HttpRequestSeen&) { return reply; });
  }

  HttpRequest request(std::string method, std::string target) const {
    HttpRequest r;
    r.method = std::move(method);
    // target carries both path and query, joined as given onto the server's base URL.
    r.url = server_->baseURL() + target;
    return r;
  }

  /// Sends on another thread, so that a client ignoring its time limit fails
  /// the test instead of hanging it; nullopt when the call outlasts `bound`.
  std::optional<std::expected<HttpResponse, platform::HttpError>> sendBounded(const HttpRequest& r,
                                                                              std::chrono::seconds bound) {
    // The lambda copies the request, so the async thread works on its own copy.
    auto call = std::async(std::launch::async, [r] { return httpSend(r); });
    if (call.wait_for(bound) == std::future_status::ready) return call.get();
    // Returning destroys call, and the destructor of a std::async future waits for its thread.
    // Closing the connection first lets that wait end.
    server_.reset();  // closes the stalled connection, which ends the call
    return std::nullopt;
  }

  std::unique_ptr<TestHttpServer> server_;

 private:
  std::mutex mutex_;  // guards reply_, which the server thread reads
  std::function<HttpReply(const HttpRequestSeen&)> reply_;
};

TEST_F(HttpClientTest, RequestReachesTheServerAsSent) {
  const struct {
    const char* name;
    const char* method;
    const char* target;
    std::string body;
    const char* contentType;
  } cases[] = {
      {"GET with a query", "GET", "/v1/profile?token=a%20b&x=1", "", "application/json"},
      {"POST with JSON", "POST", "/v1/login", R"({"user":"ana","pass":"p w"})", "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r = request(c.method, c.target);
    r.body = c.body;
    r.headers = {{"Content-Type", c.contentType}};
    // The server keeps every request across the loop, so each case counts only the one added after
    // this point.
    const std::size_t before = server_->requests().size();

    auto response = httpSend(r);
    ASSERT_TRUE(response) << response.error().text;
    const auto seen = server_->requests();
    ASSERT_EQ(seen.size(), before + 1);
    const HttpRequestSeen& got = seen.back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.body, c.body);
    // The server's header map is read with a lower-case name. A missing header shows up as a
    // readable "(none)" mismatch.
    EXPECT_EQ(got.headers.contains("content-type") ? got.headers.at("content-type") : "(none)",
              c.contentType);
  }
}

// Error statuses are not failures of httpSend. Status and body come back unchanged, even for a
// non-JSON HTML page.
TEST_F(HttpClientTest, AnyStatusComesBackWithItsBody) {
  const struct {
    const char* name;
    HttpReply reply;
  } cases[] = {
      {"200 JSON", {.status = 200, .body = R"({"ok":true})"}},
      {"404 JSON", {.status = 404, .body = R"({"error":"no such room"})"}},
      {"500 JSON", {.status = 500, .body = R"({"error":"internal"})"}},
      {"502 HTML page",
       {.status = 502,
        .body = "<html><body><h1>502 Bad Gateway</h1></body></html>",
        .contentType = "text/html"}},
  };
  for (const auto& c : cases) {
    respondWith(c.reply);
    auto response = httpSend(request("GET", "/v1/status"));
    ASSERT_TRUE(response) << c.name << ": " << response.error().text;
    EXPECT_EQ(response->status, c.reply.status) << c.name;
    EXPECT_EQ(response->body, c.reply.body) << c.name;
  }
}

// The server never answers, so only the 300 ms limit can end the call.
TEST_F(HttpClientTest, StalledServerFailsWithTimeoutAtTheLimit) {
  HttpReply reply;
  reply.stall = true;
  respondWith(reply);
  HttpRequest r = request("POST", "/v1/slow");
  r.timeout = 300ms;

  const auto start = Clock::now();
  auto sent = sendBounded(r, 5s);
  const auto elapsed = Clock::now() - start;
  ASSERT_TRUE(sent) << "httpSend did not return within 5 s of a 300 ms limit";
  auto& response = *sent;

  ASSERT_FALSE(response) << "status " << response->status;
  EXPECT_NE(response.error().text.find("timeout"), std::string::npos) << response.error().text;
  // The lower bound shows the call waited for about the limit instead of failing at once.
  EXPECT_GE(elapsed, 250ms);
}

// stallBody sends the headers and part of the body, then stalls. The limit then ends the read, yet
// the response succeeds with a strict prefix of the body.
TEST_F(HttpClientTest, BodyCutShortByTheLimitStillGivesTheResponse) {
  const std::string full = R"({"rooms":[1,2,3]})";
  respondWith(HttpReply{.body = full, .stallBody = true});
  HttpRequest r = request("GET", "/v1/rooms");
  r.timeout = 300ms;

  const auto start = Clock::now();
  auto sent = sendBounded(r, 5s);
  const auto elapsed = Clock::now() - start;
  ASSERT_TRUE(sent) << "httpSend did not return within 5 s of a 300 ms limit";
  auto& response = *sent;

  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->status, 200);
  EXPECT_TRUE(full.starts_with(response->body)) << response->body;
  EXPECT_LT(response->body.size(), full.size());
  EXPECT_GE(elapsed, 250ms);
}

TEST_F(HttpClientTest, ClosedPortIsRefusedAndCountsAsNotSent) {
  HttpRequest r;
  r.method = "POST";
  // A port nobody listens on, with "secret" in the query. The error text must name the refusal
  // without echoing the URL's query.
  r.url = "http://127.0.0.1:" + std::to_string(testing_support::closedLoopbackPort()) + "/v1/x?token=secret";

  auto response = httpSend(r);
  ASSERT_FALSE(response) << "status " << response->status;
  EXPECT_NE(response.error().text.find("refused"), std::string::npos) << response.error().text;
  EXPECT_EQ(response.error().text.find("secret"), std::string::npos) << response.error().text;
  // notSent marks a failure before the request left the client.
  EXPECT_EQ(response.error().kind, platform::HttpFailure::notSent);
}

// A stall or a dropped connection after the request went out is classified noResponse, unlike the
// notSent of a refused connection.
TEST_F(HttpClientTest, FailuresAfterTheRequestWentOutMayHaveReachedTheServer) {
  const struct {
    const char* name;
    HttpReply reply;
  } cases[] = {
      {"stalled answer", {.status = 200, .body = "", .contentType = "", .stall = true}},
      {"dropped connection", {.status = 200, .body = "", .contentType = "", .stall = false, .stallBody = false, .drop = true}},
  };
  for (const auto& c : cases) {
    respondWith(c.reply);
    HttpRequest r = request("POST", "/v1/room/create");
    r.timeout = 300ms;
    auto sent = sendBounded(r, 5s);
    ASSERT_TRUE(sent) << c.name;
    ASSERT_FALSE(*sent) << c.name;
    EXPECT_EQ(sent->error().kind, platform::HttpFailure::noResponse) << c.name << ": " << sent->error().text;
  }
}

TEST_F(HttpClientTest, BodyOverTheCapStopsTheReadAndIsMarked) {
  const struct {
    const char* name;
    std::size_t bodySize;
    std::size_t cap;
    bool overflow;
  } cases[] = {
      {"at the cap", 4096, 4096, false},
      {"one byte over", 4097, 4096, true},
      {"far over", 3 * 1024 * 1024, 1000, true},
  };
  for (const auto& c : cases) {
    respondWith(HttpReply{.body = std::string(c.bodySize, 'x')});
    HttpRequest r = request("GET", "/v1/rooms");
    r.maxBody = c.cap;
    auto response = httpSend(r);
    ASSERT_TRUE(response) << c.name << ": " << response.error().text;
    EXPECT_EQ(response->overflow, c.overflow) << c.name;
    // The body is cut at the cap. For example, 4097 bytes with a cap of 4096 give 4096 bytes and
    // overflow true, while exactly 4096 gives no overflow.
    EXPECT_EQ(response->body.size(), std::min(c.bodySize, c.cap)) << c.name;
  }
}

TEST_F(HttpClientTest, AbortEndsExchangesInFlightButNotLaterOnes) {
  HttpReply stalled;
  stalled.stall = true;
  respondWith(stalled);
  HttpRequest r = request("POST", "/v1/room/heartbeat");
  // With a 60 s limit, only the abort can end the call within the 10 s wait below.
  r.timeout = 60s;
  auto call = std::async(std::launch::async, [r] { return httpSend(r); });
  // Waiting until the server has the request makes sure the abort hits an exchange already in
  // flight.
  ASSERT_TRUE(server_->waitForRequests(1, 5s));

  const auto start = Clock::now();
  platform::httpAbortInFlight();
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready) << "the aborted exchange went on";
  const auto elapsed = Clock::now() - start;
  auto response = call.get();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, platform::HttpFailure::aborted) << response.error().text;
  EXPECT_LT(elapsed, 5s);

  // A request after the abort must succeed, so the abort does not stay in force.
  respondWith(HttpReply{.body = "{}"});
  auto later = httpSend(request("GET", "/v1/ping"));
  ASSERT_TRUE(later) << later.error().text;
  EXPECT_EQ(later->body, "{}");
}

TEST_F(HttpClientTest, DroppedConnectionFailsWithoutTimeout) {
  HttpReply reply;
  reply.drop = true;
  respondWith(reply);
  HttpRequest r = request("GET", "/v1/x");
  r.timeout = 5s;

  auto response = httpSend(r);
  ASSERT_FALSE(response) << "status " << response->status;
  // Under a 5 s limit, the text must not say "timeout", so the failure came from the drop and not
  // from the limit.
  EXPECT_EQ(response.error().text.find("timeout"), std::string::npos) << response.error().text;
}

TEST_F(HttpClientTest, LargeBodiesArriveWhole) {
  std::string big(5 * 1024 * 1024, '\0');
  // Each byte depends on its position, starting with a zero byte, so shifted, cut or text-mangled
  // data would differ.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  respondWith([](const HttpRequestSeen& seen) {
    return HttpReply{.body = seen.body, .contentType = "application/octet-stream"};
  });
  HttpRequest r = request("POST", "/v1/echo");
  r.body = big;
  r.headers = {{"Content-Type", "application/octet-stream"}};
  // The cap is set to the body size, so the download is not cut.
  r.maxBody = big.size();

  auto response = httpSend(r);
  ASSERT_TRUE(response) << response.error().text;
  ASSERT_EQ(server_->requests().size(), 1u);
  // Comparing with EXPECT_TRUE keeps the 5 MiB contents out of the failure message, which gives
  // the sizes instead.
  EXPECT_TRUE(server_->requests()[0].body == big) << "upload of " << big.size() << " bytes arrived as "
                                                  << server_->requests()[0].body.size();
  EXPECT_TRUE(response->body == big) << "download of " << big.size() << " bytes arrived as "
                                     << response->body.size();
}

TEST_F(HttpClientTest, SequentialRequestsReuseOneConnection) {
  for (int i = 0; i < 2; ++i) {
    auto response = httpSend(request("GET", "/v1/ping"));
    ASSERT_TRUE(response) << "request " << i << ": " << response.error().text;
  }
  // Both requests travel over one kept-alive connection.
  EXPECT_EQ(server_->connectionsAccepted(), 1);
}

TEST_F(HttpClientTest, ConcurrentCallersShareThePool) {
  // Echoing the target lets each caller check it got its own answer and not another thread's.
  respondWith([](const HttpRequestSeen& seen) { return HttpReply{.body = seen.target}; });
  // More callers than libcurl keeps connections by default, so that a pool
  // too small to hold them shows up as extra connections.
  constexpr int kThreads = 8;
  constexpr int kRequestsEach = 10;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequestsEach; ++i) {
        const std::string target = "/v1/caller/" + std::to_string(t) + "/" + std::to_string(i);
        auto response = httpSend(request("GET", target));
        if (!response) {
          // Each thread writes only its own slot, so failures needs no lock, and join makes the
          // writes visible here.
          failures[t] = target + ": " + response.error().text;
        } else if (response->body != target) {
          failures[t] = target + " got the answer for " + response->body;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  // At most one connection per concurrent caller.
  EXPECT_LE(server_->connectionsAccepted(), kThreads);
}

}  // namespace
