/*
 * Turns the relay service's JSON replies into the srv structs, builds the service base URL and
 * sends the HTTP calls behind postJSON and getJSON. postRaw retries a POST by its Retry rule and,
 * when no response ever came, turns the last failure into a sentence for the user via connectErr;
 * getRaw makes a single attempt. A response of any status yields its body, which the header's
 * templates decode and srvResp::err then checks for a refusal.
 */
#include "app/service.hpp"

#include <thread>

#include "app/config.hpp"
#include "app/text.hpp"
#include "platform/http.hpp"
#include "platform/system.hpp"

namespace marlix {

void decode(JsonIn& in, srvUser& user) {
  in.field("email", user.Email);
  in.field("username", user.Username);
  in.field("nickname", user.Nickname);
}

void decode(JsonIn& in, srvRelay& relay) {
  in.field("addr", relay.Addr);
  in.field("port", relay.Port);
  in.field("token", relay.Token);
}

void decode(JsonIn& in, srvResp& resp) {
  in.field("linkKey", resp.LinkKey);
  in.field("ok", resp.OK);
  in.field("error", resp.Error);
  in.field("token", resp.Token);
  in.field("user", resp.User);
  in.field("public", resp.Public);
  in.field("room", resp.Room);
  in.field("rooms", resp.Rooms);
  // Read into an optional and copied only when present, so a reply without "relay" keeps Relay's
  // defaults.
  std::optional<srvRelay> relay;
  in.field("relay", relay);
  if (relay) resp.Relay = *relay;
}

Status srvResp::err() const {
  if (OK) return {};
  return fail(Error.empty() ? "操作失败" : Error);
}

std::string relayURL() {
  std::string base = trimSpace(platform::getEnv("DOVREL_RELAY").value_or(""));
  if (base.empty()) return std::string(kDefaultServiceURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string_view shownURL(std::string_view url) { return url.substr(0, url.find('?')); }

std::string connectErr(std::string_view url, std::string_view cause) {
  std::string_view hint = "服务端没启动、或被防火墙拦住";
  // The time-out wording is checked first, so a cause mentioning both a time-out and a refusal
  // gets the time-out hint; each is matched in English and Chinese.
  if (cause.find("timeout") != std::string_view::npos || cause.find("超时") != std::string_view::npos) {
    hint = "连接超时：检查 9100 端口是否放行（安全组 + 防火墙），服务端是否在运行";
  } else if (cause.find("refused") != std::string_view::npos ||
             cause.find("拒绝") != std::string_view::npos) {
    hint = "端口拒绝连接：服务端进程没在跑，或 9100 被别的程序占用";
  }
  std::string text = "连不上联机服务端（";
  text += shownURL(url);
  text += "）—— ";
  text += hint;
  return text;
}

namespace {

Result<std::string> replyBody(platform::HttpResponse&& response) {
  // A body cut off at kMaxReplyBytes is refused as a whole rather than decoded in part.
  if (response.overflow) return fail(std::string(kBadReply));
  return std::move(response.body);
}

}  // namespace

Result<std::string> postRaw(const std::string& url, const OrderedJson& body, const ServiceTiming& timing,
                            Retry retry) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.body = dumpJSON(body);
  request.headers = {{"Content-Type", "application/json"}};
  request.timeout = timing.requestLimit;
  request.maxBody = kMaxReplyBytes;

  std::string cause;
  for (int attempt = 0; attempt < timing.postAttempts; ++attempt) {
    auto response = platform::httpSend(request);
    if (response) return replyBody(std::move(*response));
    const platform::HttpFailure kind = response.error().kind;
    cause = std::move(response.error().text);
    // An aborted request is never repeated, whatever the Retry rule.
    if (kind == platform::HttpFailure::aborted) break;
    // The service may have carried this one out already.
    if (retry == Retry::ifUnsent && kind != platform::HttpFailure::notSent) break;
    // With the default 300 ms step the waits after the failed attempts are 300, 600 and 900 ms.
    std::this_thread::sleep_for(timing.retryStep * (attempt + 1));
  }
  return fail(connectErr(url, cause));
}

Result<std::string> getRaw(const std::string& url, const ServiceTiming& timing) {
  platform::HttpRequest request;
  request.url = url;
  request.timeout = timing.requestLimit;
  request.maxBody = kMaxReplyBytes;
  auto response = platform::httpSend(request);
  // Unlike postRaw, the error carries no cause and no hint.
  if (!response) return fail("连不上联机服务端（" + std::string(shownURL(url)) + "）");
  return replyBody(std::move(*response));
}

std::string firstNonBlank(const std::string& error, std::string_view fallback) {
  return trimSpace(error).empty() ? std::string(fallback) : error;
}

}  // namespace marlix
