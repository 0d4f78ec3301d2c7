#pragma once
// One HTTP exchange with an overall time limit. Connections are pooled by the
// process and reused across calls; TLS certificates are verified.

#include <chrono>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  /// Covers connecting, sending, the response headers and the whole body.
  std::chrono::milliseconds timeout{8000};
};

struct HttpResponse {
  int status = 0;
  /// As much of the body as arrived: when reading it fails part way (the
  /// time limit, a reset), the response is still returned with what was read.
  std::string body;
};

/// Fails only when no response arrived at all. The failure text contains the
/// word "timeout" when the time limit ran out and "refused" when the server
/// refused the connection, whatever the library's own wording.
std::expected<HttpResponse, std::string> httpSend(const HttpRequest& request) noexcept;

}  // namespace platform
