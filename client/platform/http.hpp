#pragma once
// One HTTP exchange with an overall time limit. Connections are pooled by the
// process and reused across calls; TLS certificates are verified.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace platform {

/// The default cap on a response body.
inline constexpr std::size_t kDefaultMaxBody = std::size_t{4} << 20;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  /// Covers connecting, sending, the response headers and the whole body.
  std::chrono::milliseconds timeout{8000};
  /// The most body bytes accepted. Reading stops as soon as more arrive, so a
  /// huge or endless body never sits in memory; the response is then marked
  /// `overflow`.
  std::size_t maxBody = kDefaultMaxBody;
};

struct HttpResponse {
  int status = 0;
  /// As much of the body as arrived: when reading it fails part way (the
  /// time limit, a reset), the response is still returned with what was read.
  std::string body;
  /// The body was longer than maxBody; `body` holds no more than maxBody bytes.
  bool overflow = false;
};

/// Why no response arrived.
enum class HttpFailure {
  /// The request never left this machine: the name did not resolve or no
  /// connection could be made. Sending it again cannot do anything twice.
  notSent,
  /// It may have reached the server (a time-out or reset after connecting).
  noResponse,
  /// httpAbortInFlight ended it.
  aborted,
};

struct HttpError {
  /// Contains the word "timeout" when the time limit ran out and "refused"
  /// when the server refused the connection, whatever the library's own
  /// wording. Never contains the URL's query.
  std::string text;
  HttpFailure kind = HttpFailure::noResponse;
};

/// Fails only when no response arrived at all.
std::expected<HttpResponse, HttpError> httpSend(const HttpRequest& request) noexcept;

/// Ends every exchange that is in flight now, at once (within about a second
/// where the library only checks now and then); each fails as `aborted`.
/// Exchanges started afterwards are not affected. Safe from any thread, not
/// from a signal handler.
void httpAbortInFlight() noexcept;

}  // namespace platform
