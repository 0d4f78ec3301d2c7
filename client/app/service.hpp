#pragma once
// Calls to the relay service's HTTP/JSON interface and its reply envelope.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json_io.hpp"
#include "app/result.hpp"
#include "app/views.hpp"

namespace marlix {

/// Time limits and waits of the service calls. The defaults are the
/// product's; tests shorten them.
struct ServiceTiming {
  /// Overall limit of one POST attempt or one GET.
  std::chrono::milliseconds requestLimit{8000};
  /// A POST attempt n (0, 1, 2) that got no response waits (n + 1) × this.
  std::chrono::milliseconds retryStep{300};
  /// Overall limit of each latency probe.
  std::chrono::milliseconds pingLimit{5000};
  /// How long CreateRoom and JoinRoom keep probing the game and join ports.
  std::chrono::milliseconds createProbe{2000};
  std::chrono::milliseconds joinProbe{5000};
  /// Attempts of one POST.
  int postAttempts = 3;
};

/// Whether a POST may be sent again after an attempt that got no response.
enum class Retry {
  /// Repeating it changes nothing (heartbeat, leave, log-in, reads): any
  /// attempt without a response is followed by the next.
  safe,
  /// It creates or changes something once (a room, an account, a profile, a
  /// ban): it is sent again only when the earlier attempt never left this
  /// machine, so the service cannot have carried it out.
  ifUnsent,
};

/// The largest reply body the client reads; a longer one is "服务端返回异常".
inline constexpr std::size_t kMaxReplyBytes = std::size_t{4} << 20;

struct srvUser {
  std::string Email;
  std::string Username;
  std::string Nickname;
};
void decode(JsonIn& in, srvUser& user);

struct srvRelay {
  std::string Addr;
  std::int64_t Port = 0;
  std::string Token;
};
void decode(JsonIn& in, srvRelay& relay);

/// The common reply envelope.
struct srvResp {
  std::string LinkKey;
  bool OK = false;
  std::string Error;
  std::string Token;
  std::optional<srvUser> User;
  std::string Public;
  std::optional<srvRoom> Room;
  std::vector<srvRoom> Rooms;
  srvRelay Relay;

  /// The refusal as an error: "error" unchanged, or "操作失败" when empty.
  Status err() const;
};
void decode(JsonIn& in, srvResp& resp);

/// The service base URL: $DOVREL_RELAY (trimmed, trailing "/" removed) when
/// set to something, else the built-in default. Read at every call.
std::string relayURL();

/// The URL as users may see it: without its query, where tokens travel.
std::string_view shownURL(std::string_view url);

/// The error for a service that gave no response: the URL (without its
/// query) and a hint chosen by whether the cause mentions a time-out or a
/// refused connection.
std::string connectErr(std::string_view url, std::string_view cause);

/// POSTs body as JSON, up to timing.postAttempts attempts as retry allows,
/// and returns the reply body of the first response (whatever its status).
Result<std::string> postRaw(const std::string& url, const OrderedJson& body, const ServiceTiming& timing,
                            Retry retry);

/// One GET; returns the reply body of its response (whatever its status).
Result<std::string> getRaw(const std::string& url, const ServiceTiming& timing);

template <class Reply>
Result<Reply> postJSON(const std::string& url, const OrderedJson& body, const ServiceTiming& timing, Retry retry) {
  auto reply = postRaw(url, body, timing, retry);
  if (!reply) return fail(reply.error());
  return decodeReply<Reply>(*reply);
}

template <class Reply>
Result<Reply> getJSON(const std::string& url, const ServiceTiming& timing) {
  auto reply = getRaw(url, timing);
  if (!reply) return fail(reply.error());
  return decodeReply<Reply>(*reply);
}

/// The refusal text of a reply with "ok" false under the first-non-blank
/// rule: its "error" unless that is blank, else the fallback.
std::string firstNonBlank(const std::string& error, std::string_view fallback);

}  // namespace marlix
