#include "platform/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>

namespace platform {
namespace {

// The state every easy handle shares: the connection pool, the DNS cache and
// TLS sessions. It is created once and never freed, because other threads may
// still be inside a request while the process exits.
struct CurlShared {
  CURLSH* share = nullptr;
  std::string initError;
  // Each guards the share's data of one curl_lock_data kind, so that a DNS
  // look-up never waits for the connection pool or the other way round.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

constexpr long kPoolSize = 32;

std::once_flag curlInitOnce;
CurlShared* curlSharedState = nullptr;

void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<CurlShared*>(user)->locks[data].lock();
}

void unlockShared(CURL*, curl_lock_data data, void* user) {
  static_cast<CurlShared*>(user)->locks[data].unlock();
}

const CurlShared& curlShared() {
  std::call_once(curlInitOnce, [] {
    auto shared = std::make_unique<CurlShared>();
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      shared->initError = "the HTTP library could not be initialised";
    } else if ((shared->share = curl_share_init()) == nullptr) {
      shared->initError = "the HTTP connection pool could not be created";
    } else {
      curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, lockShared);
      curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, unlockShared);
      curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
      curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    curlSharedState = shared.release();
  });
  return *curlSharedState;
}

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list_); }

  bool append(const std::string& line) {
    curl_slist* grown = curl_slist_append(list_, line.c_str());
    if (grown == nullptr) return false;
    list_ = grown;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// Bumped by httpAbortInFlight; an exchange that started under an older value
// stops at its next progress check.
std::atomic<std::uint64_t> abortGeneration{0};

struct Transfer {
  std::string body;
  std::size_t maxBody = 0;
  bool overflow = false;
  std::uint64_t generation = 0;
  bool aborted = false;
};

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  try {
    if (n > t.maxBody - t.body.size()) {
      t.body.append(data, t.maxBody - t.body.size());
      t.overflow = true;
      return 0;  // Anything short of n makes curl abort the transfer.
    }
    t.body.append(data, n);
    return n;
  } catch (...) {
    return 0;
  }
}

// Called by curl about once a second while it waits, and more often while
// data moves.
int checkAbort(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  t.aborted = abortGeneration.load() != t.generation;
  return t.aborted ? 1 : 0;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

// "POST http://host/path" for error texts. The query is left out because it
// may carry a token, and these texts end up in logs.
std::string describe(const HttpRequest& request) {
  const std::string_view url = request.url;
  return request.method + " " + std::string(url.substr(0, url.find('?')));
}

std::unexpected<HttpError> failure(std::string text, HttpFailure kind = HttpFailure::noResponse) {
  return std::unexpected(HttpError{std::move(text), kind});
}

std::expected<HttpResponse, HttpError> send(const HttpRequest& request) {
  Transfer transfer;
  transfer.generation = abortGeneration.load();
  transfer.maxBody = request.maxBody;

  const CurlShared& shared = curlShared();
  if (!shared.initError.empty()) return failure(describe(request) + ": " + shared.initError, HttpFailure::notSent);

  std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
  if (!easy) return failure(describe(request) + ": the HTTP library could not start a request", HttpFailure::notSent);
  CURL* const h = easy.get();

  HeaderList headers;
  bool callerSetExpect = false;
  bool listed = true;
  for (const auto& [name, value] : request.headers) {
    callerSetExpect = callerSetExpect || equalsIgnoringCase(name, "expect");
    // curl drops "Name:" lines; "Name;" is how it sends a header with an empty value.
    listed = listed && headers.append(value.empty() ? name + ";" : name + ": " + value);
  }
  // Without this curl holds back bodies over 1 MB for up to a second, waiting
  // for a "100 Continue" that most servers never send.
  if (!callerSetExpect) listed = listed && headers.append("Expect:");
  if (!listed) return failure(describe(request) + ": out of memory", HttpFailure::notSent);

  const long limitMs = std::max<long>(1, static_cast<long>(request.timeout.count()));
  char errorBuffer[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_SHARE, shared.share);
  // The limit covers the whole shared pool, busy connections included; at
  // curl's default of 5, a sixth concurrent caller makes every finished
  // request close a connection, and almost none get reused.
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, kPoolSize);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limitMs);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limitMs);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, checkAbort);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  }

  const CURLcode result = curl_easy_perform(h);

  // Once a status line arrived the exchange counts as answered, even when the
  // body was cut short by the time limit or a reset.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status > 0 && !transfer.aborted) {
    return HttpResponse{static_cast<int>(status), std::move(transfer.body), transfer.overflow};
  }
  if (transfer.aborted) return failure(describe(request) + ": aborted", HttpFailure::aborted);

  // Not one byte of the request went out (the name did not resolve, no
  // connection, or the time ran out while connecting or in the TLS
  // handshake): the server cannot have seen it.
  long requestBytes = 0;
  curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &requestBytes);
  const bool unsent = requestBytes == 0 || result == CURLE_COULDNT_RESOLVE_HOST ||
                      result == CURLE_COULDNT_RESOLVE_PROXY || result == CURLE_COULDNT_CONNECT;
  const HttpFailure kind = unsent ? HttpFailure::notSent : HttpFailure::noResponse;

  if (result == CURLE_OPERATION_TIMEDOUT) {
    return failure(describe(request) + ": timeout after " + std::to_string(limitMs) + " ms", kind);
  }
  long osErrno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
  if (result == CURLE_COULDNT_CONNECT && osErrno == ECONNREFUSED) {
    return failure(describe(request) + ": connection refused", kind);
  }
  std::string text = describe(request) + ": " + curl_easy_strerror(result);
  // curl's own message may quote the URL; its query stays out of our texts.
  if (errorBuffer[0] != '\0' && std::string_view(errorBuffer).find('?') == std::string_view::npos) {
    text += std::string(" (") + errorBuffer + ")";
  }
  return failure(std::move(text), kind);
}

}  // namespace

std::expected<HttpResponse, HttpError> httpSend(const HttpRequest& request) noexcept {
  try {
    return send(request);
  } catch (const std::exception& e) {
    return failure(describe(request) + ": " + e.what());
  } catch (...) {
    return failure(describe(request) + ": unexpected failure");
  }
}

void httpAbortInFlight() noexcept { abortGeneration.fetch_add(1); }

}  // namespace platform
