#include "platform/http.hpp"
#include "platform/utf16_windows.hpp"

#include <windows.h>
#include <process.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

class Handle {
 public:
  explicit Handle(HINTERNET handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (handle_ != nullptr) WinHttpCloseHandle(handle_);
  }
  HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HINTERNET handle_;
};

// One session for the whole process: WinHTTP keeps its connection pool per
// session, so every call made through it can reuse an idle connection. It is
// never closed; detached workers may still be using it at exit.
struct Session {
  HINTERNET handle = nullptr;
  DWORD error = 0;
};

const Session& session() {
  static std::once_flag once;
  static Session shared;
  std::call_once(once, [] {
    shared.handle = WinHttpOpen(L"Marlix", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, 0);
    if (shared.handle == nullptr) shared.error = GetLastError();
  });
  return shared;
}

const char* meaningOf(DWORD error) {
  switch (error) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return ": host name not resolved";
    case ERROR_WINHTTP_CONNECTION_ERROR: return ": connection reset";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return ": invalid server response";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return ": TLS handshake or certificate failed";
    case ERROR_WINHTTP_REDIRECT_FAILED: return ": redirect failed";
    case ERROR_WINHTTP_INVALID_URL: return ": invalid URL";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return ": unsupported URL scheme";
    default: return "";
  }
}

// Callers classify failures by the words "timeout" and "refused". 12029 says
// that no connection could be made; on loopback that means a refused port.
std::string errorText(const char* step, DWORD error) {
  const auto code = static_cast<unsigned long>(error);
  char buffer[128];
  if (error == ERROR_WINHTTP_TIMEOUT) {
    std::snprintf(buffer, sizeof buffer, "%s timeout (WinHTTP error %lu)", step, code);
  } else if (error == ERROR_WINHTTP_CANNOT_CONNECT) {
    std::snprintf(buffer, sizeof buffer, "connection refused (%lu)", code);
  } else {
    std::snprintf(buffer, sizeof buffer, "HTTP %s failed (WinHTTP error %lu%s)", step, code,
                  meaningOf(error));
  }
  return buffer;
}

// What the caller and the worker share. The request fields are written before
// the worker starts and only read afterwards.
struct Exchange {
  std::wstring host;
  INTERNET_PORT port = 0;
  bool secure = false;
  std::wstring method;
  std::wstring target;
  std::wstring headers;
  std::string body;
  std::size_t maxBody = 0;
  Clock::time_point deadline;

  std::mutex mutex;  // guards the fields below
  std::condition_variable changed;
  bool finished = false;   // the worker is done and its handles are closed
  bool abandoned = false;  // the caller has returned; the worker drops its results
  bool abortRequested = false;  // httpAbortInFlight asked the caller to return
  bool gotHeaders = false;
  bool overflow = false;
  int status = 0;
  std::string received;
  std::string error;  // set when finished without headers
  HttpFailure kind = HttpFailure::noResponse;
};

// Every exchange whose caller is still waiting, so httpAbortInFlight can
// wake it.
struct InFlight {
  std::mutex mutex;  // guards list
  std::vector<std::weak_ptr<Exchange>> list;
};

InFlight& inFlight() {
  static InFlight* shared = new InFlight;  // never freed: workers may outlive main
  return *shared;
}

class Registration {
 public:
  explicit Registration(const std::shared_ptr<Exchange>& x) : x_(x) {
    std::lock_guard lock(inFlight().mutex);
    inFlight().list.push_back(x);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() {
    std::lock_guard lock(inFlight().mutex);
    auto& list = inFlight().list;
    std::erase_if(list, [this](const std::weak_ptr<Exchange>& w) {
      const auto live = w.lock();
      return !live || live == x_;
    });
  }

 private:
  std::shared_ptr<Exchange> x_;
};

// The remaining budget as a WinHTTP time-out, where 0 would mean "no limit".
int remainingMs(const Exchange& x) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(x.deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 1, std::numeric_limits<int>::max()));
}

bool abandoned(Exchange& x) {
  std::lock_guard lock(x.mutex);
  return x.abandoned;
}

// Runs the whole exchange; the handles are closed on return, so a finished
// connection is back in the pool before the caller learns the result.
void exchange(Exchange& x) {
  auto fail = [&x](const char* step, DWORD error) {
    std::lock_guard lock(x.mutex);
    x.error = errorText(step, error);
    // These leave before anything was sent.
    if (error == ERROR_WINHTTP_CANNOT_CONNECT || error == ERROR_WINHTTP_NAME_NOT_RESOLVED) {
      x.kind = HttpFailure::notSent;
    }
  };

  Handle connection(WinHttpConnect(session().handle, x.host.c_str(), x.port, 0));
  if (!connection) return fail("connect", GetLastError());
  Handle request(WinHttpOpenRequest(connection.get(), x.method.c_str(), x.target.c_str(), nullptr,
                                    WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                    x.secure ? WINHTTP_FLAG_SECURE : 0));
  if (!request) return fail("request", GetLastError());

  // Cookies and automatic authentication would carry state from one call to
  // the next through the shared session. A redirect comes back as the
  // response it is, as with the other platforms' client.
  DWORD disabled =
      WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION | WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled);

  if (!x.headers.empty() &&
      !WinHttpAddRequestHeaders(request.get(), x.headers.c_str(), static_cast<DWORD>(-1L),
                                WINHTTP_ADDREQ_FLAG_ADD)) {
    return fail("header", GetLastError());
  }

  int budget = remainingMs(x);
  WinHttpSetTimeouts(request.get(), budget, budget, budget, budget);
  const DWORD bodySize = static_cast<DWORD>(x.body.size());
  if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                          x.body.empty() ? WINHTTP_NO_REQUEST_DATA : x.body.data(), bodySize,
                          bodySize, 0)) {
    return fail("send", GetLastError());
  }
  if (abandoned(x)) return;
  budget = remainingMs(x);
  WinHttpSetTimeouts(request.get(), budget, budget, budget, budget);
  if (!WinHttpReceiveResponse(request.get(), nullptr)) return fail("receive", GetLastError());

  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return fail("status", GetLastError());
  }
  DWORD length = 0;
  size = sizeof length;
  const bool knownLength =
      WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &length, &size, WINHTTP_NO_HEADER_INDEX);
  {
    std::lock_guard lock(x.mutex);
    if (x.abandoned) return;
    x.gotHeaders = true;
    x.status = static_cast<int>(status);
    if (knownLength) x.received.reserve(std::min<std::size_t>(length, x.maxBody));
  }

  // A read that fails part way ends the body; the caller gets what arrived.
  // A synchronous WinHttpReadData waits for its whole buffer (Wine waits until
  // it is full, the body ends or the connection fails, and on a reset drops
  // what it had), so each read asks only for what has already arrived. At the
  // end (0 available) one more read is still made: Wine hands the connection
  // back to the pool only from inside WinHttpReadData, so an empty body would
  // otherwise cost the connection.
  std::string chunk(64 * 1024, '\0');
  for (;;) {
    budget = remainingMs(x);
    WinHttpSetTimeouts(request.get(), budget, budget, budget, budget);
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request.get(), &available)) return;
    const DWORD wanted = std::clamp<DWORD>(available, 1, static_cast<DWORD>(chunk.size()));
    DWORD read = 0;
    if (!WinHttpReadData(request.get(), chunk.data(), wanted, &read) || read == 0) return;
    std::lock_guard lock(x.mutex);
    if (x.abandoned) return;
    if (read > x.maxBody - x.received.size()) {
      x.received.append(chunk.data(), x.maxBody - x.received.size());
      x.overflow = true;
      return;
    }
    x.received.append(chunk.data(), read);
  }
}

// The thread entry: takes over the reference that startWorker allocated.
unsigned __stdcall runWorker(void* context) noexcept {
  const std::unique_ptr<std::shared_ptr<Exchange>> owned(
      static_cast<std::shared_ptr<Exchange>*>(context));
  Exchange& x = **owned;
  try {
    exchange(x);
  } catch (...) {
    std::lock_guard lock(x.mutex);
    if (!x.gotHeaders) x.error = "HTTP request failed: out of memory";
  }
  {
    std::lock_guard lock(x.mutex);
    x.finished = true;
  }
  x.changed.notify_all();
  return 0;
}

// A plain CRT thread rather than a detached std::thread: with MinGW-w64 10's
// winpthreads, detached threads that end while others are being started now
// and then leave a new thread running another one's start argument (seen
// under Wine as two workers on one exchange, one never run, a double free).
bool startWorker(const std::shared_ptr<Exchange>& x) {
  auto context = std::make_unique<std::shared_ptr<Exchange>>(x);
  const std::uintptr_t thread = _beginthreadex(nullptr, 0, runWorker, context.get(), 0, nullptr);
  if (thread == 0) return false;
  context.release();
  CloseHandle(reinterpret_cast<HANDLE>(thread));
  return true;
}

bool validHeader(const std::string& name, const std::string& value) {
  if (name.empty() || name.find_first_of(":\r\n") != std::string::npos) return false;
  return value.find_first_of("\r\n") == std::string::npos;
}

std::unexpected<HttpError> failure(std::string text, HttpFailure kind = HttpFailure::notSent) {
  return std::unexpected(HttpError{std::move(text), kind});
}

std::expected<HttpResponse, HttpError> send(const HttpRequest& request) {
  const Clock::time_point deadline = Clock::now() + request.timeout;

  const std::wstring url = widen(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (url.empty() || !WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
    return failure(errorText("URL", url.empty() ? ERROR_WINHTTP_INVALID_URL : GetLastError()));
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return failure(errorText("URL", ERROR_WINHTTP_UNRECOGNIZED_SCHEME));
  }
  if (request.body.size() > std::numeric_limits<DWORD>::max()) {
    return failure("HTTP request body too large");
  }
  const Session& shared = session();
  if (shared.handle == nullptr) return failure(errorText("session", shared.error));

  auto x = std::make_shared<Exchange>();
  x->host.assign(parts.lpszHostName, parts.dwHostNameLength);
  x->port = parts.nPort;
  x->secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  x->method = request.method.empty() ? std::wstring(L"GET") : widen(request.method);
  if (parts.lpszUrlPath != nullptr) x->target.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo != nullptr) {
    x->target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  }
  // The fragment is not sent. Wine leaves it in the path when there is no
  // query; Windows puts it in the extra information.
  x->target.erase(std::min(x->target.find(L'#'), x->target.size()));
  if (x->target.empty() || x->target.front() != L'/') x->target.insert(0, 1, L'/');
  for (const auto& [name, value] : request.headers) {
    if (!validHeader(name, value)) {
      return failure("invalid HTTP header \"" + name + "\"");
    }
    x->headers += widen(name) + L": " + widen(value) + L"\r\n";
  }
  x->body = request.body;
  x->maxBody = request.maxBody;
  x->deadline = deadline;
  const Registration registered(x);

  // WinHTTP has no overall limit, and under Wine its receive time-outs are
  // ignored and closing a handle does not wake a blocked synchronous call. So
  // the synchronous exchange runs on a worker that shares only `x` with us; at
  // the deadline we mark it abandoned and return at once. We do not close the
  // worker's handle from here: handle values are reused at once (Wine hands
  // out small integers), so the worker's next call could land on another
  // request. Instead the worker sets WinHTTP's time-outs to the remaining
  // budget before each step, which ends it near the deadline on Windows, and
  // stops at its next step once it sees the mark.
  if (!startWorker(x)) return failure("HTTP request failed: no thread for it");

  std::unique_lock lock(x->mutex);
  const bool finished =
      x->changed.wait_until(lock, deadline, [&x] { return x->finished || x->abortRequested; }) && x->finished;
  if (!finished) x->abandoned = true;
  if (x->abortRequested && !finished) return failure("HTTP request aborted", HttpFailure::aborted);
  if (x->gotHeaders) return HttpResponse{x->status, std::move(x->received), x->overflow};
  if (!finished) {
    return failure("HTTP request timeout: no response within " + std::to_string(request.timeout.count()) + " ms",
                   HttpFailure::noResponse);
  }
  return failure(std::move(x->error), x->kind);
}

}  // namespace

std::expected<HttpResponse, HttpError> httpSend(const HttpRequest& request) noexcept {
  try {
    return send(request);
  } catch (const std::exception& e) {
    return failure(std::string("HTTP request failed: ") + e.what(), HttpFailure::noResponse);
  } catch (...) {
    return failure("HTTP request failed", HttpFailure::noResponse);
  }
}

void httpAbortInFlight() noexcept {
  try {
    std::vector<std::shared_ptr<Exchange>> live;
    {
      std::lock_guard lock(inFlight().mutex);
      for (const auto& w : inFlight().list) {
        if (auto x = w.lock()) live.push_back(std::move(x));
      }
    }
    for (const auto& x : live) {
      {
        std::lock_guard lock(x->mutex);
        x->abortRequested = true;
      }
      x->changed.notify_all();
    }
  } catch (...) {
    // Out of memory while collecting: the exchanges end at their deadline.
  }
}

}  // namespace platform
