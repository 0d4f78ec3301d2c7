/*
 * Tests the HTTP client layer: relayURL read from the environment, the hint connectErr chooses,
 * srvResp's refusal result, and the decoding, retry, size caps and error texts of postJSON and
 * getJSON. ServiceCallTest runs a local TestHttpServer that replays script_ one reply per request
 * and then repeats the last reply. fastTiming shrinks the limits so timeouts take milliseconds. A
 * POST with Retry::safe gets up to three attempts, with waits of one, two and three retry steps
 * between them. Retry::ifUnsent repeats only a request that never reached the service. A GET makes
 * one attempt and adds no hint.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "app/config.hpp"
#include "app/service.hpp"
#include "support/fixtures.hpp"

using namespace std::chrono_literals;
using marlix::srvResp;
using testing_support::HttpReply;
using testing_support::HttpRequestSeen;
using testing_support::ScopedEnv;
using testing_support::TestHttpServer;

namespace {

// The hint texts connectErr appends after the URL: one for a timeout, one for a refused
// connection, and one for any other cause.
constexpr const char* kTimeoutHint = "连接超时：检查 9100 端口是否放行（安全组 + 防火墙），服务端是否在运行";
constexpr const char* kRefusedHint = "端口拒绝连接：服务端进程没在跑，或 9100 被别的程序占用";
constexpr const char* kDefaultHint = "服务端没启动、或被防火墙拦住";

// A 400ms limit per request and a 40ms retry step keep the timing tests short, while the bounds
// they check stay measurable.
marlix::ServiceTiming fastTiming() {
  marlix::ServiceTiming t;
  t.requestLimit = 400ms;
  t.retryStep = 40ms;
  t.pingLimit = 400ms;
  return t;
}

// Used only for lower bounds (EXPECT_GE), since scheduling can only add time.
double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Surrounding spaces and trailing slashes are cut from the URL. An empty, blank or unset variable
// gives the default URL. Because ScopedEnv changes the variable for each case and the result
// follows it, the variable is read on each call.
TEST(RelayURL, ComesFromTheEnvironmentAtEveryCall) {
  const struct {
    std::optional<std::string> env;
    std::string expected;
  } cases[] = {
      {"  http://127.0.0.1:9100//  ", "http://127.0.0.1:9100"},
      {"https://relay.example/api", "https://relay.example/api"},
      {"", std::string(marlix::kDefaultServiceURL)},
      {" \t ", std::string(marlix::kDefaultServiceURL)},
      {std::nullopt, std::string(marlix::kDefaultServiceURL)},
  };
  for (const auto& c : cases) {
    ScopedEnv env("DOVREL_RELAY", c.env);
    EXPECT_EQ(marlix::relayURL(), c.expected) << "DOVREL_RELAY=[" << c.env.value_or("<unset>") << "]";
  }
}

// A timeout cause wins over a refused one when both words appear. The search is case-sensitive, so
// "Timeout" falls to the default hint. The localized timeout and refusal phrases count the same as
// the English ones.
TEST(ConnectErr, ChoosesTheHintByTheCause) {
  const struct {
    const char* cause;
    const char* hint;
  } cases[] = {
      {"POST x: timeout after 8000 ms", kTimeoutHint},
      {"请求超时", kTimeoutHint},
      {"connect: connection refused", kRefusedHint},
      {"由于目标计算机积极拒绝，无法连接", kRefusedHint},
      {"timeout and refused", kTimeoutHint},
      {"Timeout", kDefaultHint},  // the search is case-sensitive
      {"could not resolve host", kDefaultHint},
  };
  for (const auto& c : cases) {
    // The error is a fixed prefix with the URL in parentheses, a separator, and then the hint.
    EXPECT_EQ(marlix::connectErr("http://h:1/v1/x", c.cause),
              std::string("连不上联机服务端（http://h:1/v1/x）—— ") + c.hint)
        << c.cause;
  }
}

// OK alone decides success. A refusal with an empty Error gets the default text, but Error " " is
// returned as-is. firstNonBlank, by contrast, replaces a blank value and keeps a non-blank one
// with its padding.
TEST(ReplyEnvelope, RefusalTakesTheErrorUnchanged) {
  srvResp resp;
  resp.OK = true;
  EXPECT_TRUE(resp.err());
  resp.OK = false;
  EXPECT_EQ(resp.err().error(), "操作失败");
  resp.Error = " ";
  EXPECT_EQ(resp.err().error(), " ");
  EXPECT_EQ(marlix::firstNonBlank(" ", "保存失败"), "保存失败");
  EXPECT_EQ(marlix::firstNonBlank(" 满了 ", "保存失败"), " 满了 ");
}

class ServiceCallTest : public ::testing::Test {
 protected:
  // Each test scripts the replies in order; past the script the last repeats.
  std::vector<HttpReply> script_;
  // Atomic because the server's handler runs on its own thread while the test reads the count.
  std::atomic<std::size_t> served_{0};
  TestHttpServer server_{[this](const HttpRequestSeen&) {
    const std::size_t i = served_++;
    // The index is clamped to the last entry, so the final reply repeats. An empty script answers
    // with a default HttpReply.
    return script_.empty() ? HttpReply{} : script_[std::min(i, script_.size() - 1)];
  }};
  // A per-test copy, so a test can change it; the caps test raises requestLimit.
  marlix::ServiceTiming timing_ = fastTiming();
  std::string url(const std::string& path = "/v1/x") const { return server_.baseURL() + path; }
};

// Any HTTP status is decoded when the body is JSON of the expected shape. Non-JSON, a non-object,
// a wrong field type or trailing text gives the same fixed error instead.
TEST_F(ServiceCallTest, AnyStatusWithJSONIsDecoded) {
  const struct {
    const char* name;
    HttpReply reply;
    bool decoded;
    std::string error;  // of err() when decoded, else of the call
  } cases[] = {
      {"404 with ok false", {404, R"({"ok":false})"}, true, "操作失败"},
      {"500 with ok true", {500, R"({"ok":true})"}, true, ""},
      {"error of one space", {200, R"({"ok":false,"error":" "})"}, true, " "},
      {"null body", {200, "null"}, true, "操作失败"},
      {"unknown keys", {200, R"({"ok":true,"more":{"a":[1,2]}})"}, true, ""},
      {"HTML error page", {502, "<html><body>Bad Gateway</body></html>"}, false, "服务端返回异常"},
      {"empty body", {200, ""}, false, "服务端返回异常"},
      {"array", {200, "[1,2]"}, false, "服务端返回异常"},
      {"ok of wrong type", {200, R"({"ok":"true"})"}, false, "服务端返回异常"},
      {"user of wrong type", {200, R"({"ok":true,"user":"bob"})"}, false, "服务端返回异常"},
      {"trailing garbage", {200, R"({"ok":true} x)"}, false, "服务端返回异常"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = {c.reply};
    // Each case runs through both POST and GET, so both paths decode in the same way.
    for (const bool post : {true, false}) {
      auto reply = post ? marlix::postJSON<srvResp>(url(), {{"k", "v"}}, timing_, marlix::Retry::safe)
                        : marlix::getJSON<srvResp>(url(), timing_);
      ASSERT_EQ(reply.has_value(), c.decoded) << (post ? "POST" : "GET");
      if (c.decoded) {
        auto refused = reply->err();
        EXPECT_EQ(refused ? "" : refused.error(), c.error);
      } else {
        EXPECT_EQ(reply.error(), c.error);
      }
    }
  }
}

// A refusal is still an answer, so the POST is sent once and not retried. The body reaches the
// service unchanged, padding included.
TEST_F(ServiceCallTest, PostSendsJSONOnceWhenAnsweredEvenWithARefusal) {
  script_ = {{200, R"({"ok":false,"error":"账号或密码错误"})"}};
  auto reply = marlix::postJSON<srvResp>(url("/v1/auth/login"), {{"account", "a"}, {"password", " p "}}, timing_, marlix::Retry::safe);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->err().error(), "账号或密码错误");
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/auth/login");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(seen[0].body), (nlohmann::json{{"account", "a"}, {"password", " p "}}));
}

TEST_F(ServiceCallTest, PostRetriesAfterATimeoutAndSucceeds) {
  HttpReply stall;
  stall.stall = true;
  script_ = {stall, {200, R"({"ok":true,"token":"t"})"}};
  const auto start = std::chrono::steady_clock::now();
  auto reply = marlix::postJSON<srvResp>(url(), {}, timing_, marlix::Retry::safe);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->Token, "t");
  EXPECT_EQ(server_.requests().size(), 2u);
  // One time limit, then one wait of a single step.
  EXPECT_GE(msSince(start), (timing_.requestLimit + timing_.retryStep).count());
}

TEST_F(ServiceCallTest, PostRetriesADroppedConnection) {
  HttpReply drop;
  drop.drop = true;
  script_ = {drop, drop, {200, R"({"ok":true})"}};
  auto reply = marlix::postJSON<srvResp>(url(), {}, timing_, marlix::Retry::safe);
  ASSERT_TRUE(reply) << reply.error();
  // Two dropped connections and then a success make three served requests.
  EXPECT_EQ(served_.load(), 3u);
}

TEST_F(ServiceCallTest, PostGivesUpAfterThreeTimeouts) {
  HttpReply stall;
  stall.stall = true;
  script_ = {stall};
  const auto start = std::chrono::steady_clock::now();
  auto reply = marlix::postJSON<srvResp>(url(), {}, timing_, marlix::Retry::safe);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "连不上联机服务端（" + url() + "）—— " + kTimeoutHint);
  EXPECT_EQ(server_.requests().size(), 3u);
  // Three time limits and the waits of 1, 2 and 3 steps.
  EXPECT_GE(msSince(start), (3 * timing_.requestLimit + 6 * timing_.retryStep).count());
}

TEST_F(ServiceCallTest, PostToAClosedPortNamesTheRefusedPort) {
  const std::string closed =
      "http://127.0.0.1:" + std::to_string(testing_support::closedLoopbackPort()) + "/v1/auth/login";
  const auto start = std::chrono::steady_clock::now();
  auto reply = marlix::postJSON<srvResp>(closed, {}, timing_, marlix::Retry::safe);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "连不上联机服务端（" + closed + "）—— " + kRefusedHint);
  // A refused connection fails at once with no time limit, yet the three attempts still wait 1+2+3
  // steps, at least 240ms.
  EXPECT_GE(msSince(start), (6 * timing_.retryStep).count());
}

// GET does not retry: one request, and an error with the URL but no hint.
TEST_F(ServiceCallTest, GetMakesASingleAttemptAndGivesNoHint) {
  HttpReply stall;
  stall.stall = true;
  script_ = {stall};
  auto reply = marlix::getJSON<srvResp>(url("/v1/ping"), timing_);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "连不上联机服务端（" + url("/v1/ping") + "）");
  EXPECT_EQ(server_.requests().size(), 1u);

  const std::string closed = "http://127.0.0.1:" + std::to_string(testing_support::closedLoopbackPort()) + "/v1/ping";
  EXPECT_EQ(marlix::getJSON<srvResp>(closed, timing_).error(), "连不上联机服务端（" + closed + "）");
}

TEST_F(ServiceCallTest, RepliesOverTheCapsAreRefused) {
  // A long limit, so the multi-megabyte bodies below are judged by the caps and not cut off by a
  // timeout.
  timing_.requestLimit = 10s;
  const std::string okReply = R"({"ok":true})";
  // Pads the valid reply with trailing spaces to exactly size bytes; spaces after the JSON are
  // allowed.
  const auto padded = [&](std::size_t size) { return okReply + std::string(size - okReply.size(), ' '); };
  const auto list = [](std::size_t n, const std::string& item) {
    std::string text = R"({"ok":true,"rooms":[)";
    for (std::size_t i = 0; i < n; ++i) text += (i ? "," : "") + item;
    return text + "]}";
  };
  const struct {
    const char* name;
    std::string body;
    bool decoded;
  } cases[] = {
      {"body at the cap", padded(marlix::kMaxReplyBytes), true},
      {"body one byte over", padded(marlix::kMaxReplyBytes + 1), false},
      {"body of 40 MiB", padded(std::size_t{40} << 20), false},
      {"text at the cap", R"({"ok":true,"error":")" + std::string(marlix::kMaxReplyText, 'x') + R"("})", true},
      {"text one byte over", R"({"ok":true,"error":")" + std::string(marlix::kMaxReplyText + 1, 'x') + R"("})", false},
      {"list at the cap", list(marlix::kMaxReplyListItems, "{}"), true},
      {"list one over", list(marlix::kMaxReplyListItems + 1, "{}"), false},
      {"too many values in small lists",
       R"({"ok":true,"more":[)" + [] {
         std::string items;
         for (std::size_t i = 0; i < marlix::kMaxReplyValues; ++i) items += i ? ",[]" : "[]";
         return items;
       }() + "]}",
       false},
  };
  for (const auto& c : cases) {
    script_ = {{200, c.body}};
    auto reply = marlix::getJSON<srvResp>(url(), timing_);
    EXPECT_EQ(reply.has_value(), c.decoded) << c.name;
    // The error text is checked only for bodies refused as expected.
    if (!c.decoded && !reply) {
      EXPECT_EQ(reply.error(), "服务端返回异常") << c.name;
    }
  }
}

// With ifUnsent, a request that timed out or was dropped after sending may have been handled, so
// it is not repeated and the call fails. With safe, a timeout is retried and succeeds.
TEST_F(ServiceCallTest, ChangesAreSentAgainOnlyWhenTheyNeverLeft) {
  HttpReply stall;
  stall.stall = true;
  HttpReply drop;
  drop.drop = true;
  const struct {
    const char* name;
    HttpReply first;
    marlix::Retry retry;
    std::size_t requests;
  } cases[] = {
      {"change, first attempt timed out", stall, marlix::Retry::ifUnsent, 1},
      {"change, connection dropped after sending", drop, marlix::Retry::ifUnsent, 1},
      {"safe request, first attempt timed out", stall, marlix::Retry::safe, 2},
  };
  for (const auto& c : cases) {
    // Resetting the counter makes each case's script start at its first reply.
    served_ = 0;
    script_ = {c.first, {200, R"({"ok":true})"}};
    const std::size_t before = server_.requests().size();
    auto reply = marlix::postJSON<srvResp>(url("/v1/room/create"), {}, timing_, c.retry);
    EXPECT_EQ(reply.has_value(), c.requests > 1) << c.name;
    EXPECT_EQ(server_.requests().size() - before, c.requests) << c.name;
  }

  // A change that never reached the service is tried three times as before.
  const std::string closed =
      "http://127.0.0.1:" + std::to_string(testing_support::closedLoopbackPort()) + "/v1/room/create";
  const auto start = std::chrono::steady_clock::now();
  auto reply = marlix::postJSON<srvResp>(closed, {}, timing_, marlix::Retry::ifUnsent);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "连不上联机服务端（" + closed + "）—— " + kRefusedHint);
  // Refused before sending, so ifUnsent retries three times with the same 240ms of waits.
  EXPECT_GE(msSince(start), (6 * timing_.retryStep).count());
}

// The query string, which may hold a token, is removed from the URL quoted in errors.
TEST_F(ServiceCallTest, ErrorTextsLeaveTheQueryOut) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing_support::closedLoopbackPort());
  auto got = marlix::getJSON<srvResp>(closed + "/v1/rooms?token=secret-token", timing_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "连不上联机服务端（" + closed + "/v1/rooms）");
  auto posted = marlix::postJSON<srvResp>(closed + "/v1/x?token=secret-token", {}, timing_, marlix::Retry::safe);
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().find("secret-token"), std::string::npos) << posted.error();
}

}  // namespace
