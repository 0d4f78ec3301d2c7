#pragma once
// Small helpers shared by the application tests: a temporary folder, a
// scoped environment variable and a scripted relay service.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/system.hpp"
#include "support/test_http_server.hpp"

namespace testing_support {

/// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    static std::atomic<unsigned> serial{0};
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("marlix-test-" + std::to_string(rd()) + "-" + std::to_string(serial++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

/// Sets an environment variable (nullopt unsets it) and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), old_(platform::getEnv(name_)) {
    platform::setEnv(name_, value);
  }
  ~ScopedEnv() { platform::setEnv(name_, old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeAll(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

/// A relay service stand-in: replies are scripted per "METHOD /path" (the
/// query is not part of the key); anything else gets a 404 refusal.
/// DOVREL_RELAY points at it while it lives.
class StubService {
 public:
  using Handler = std::function<HttpReply(const HttpRequestSeen&)>;

  StubService()
      : server_([this](const HttpRequestSeen& request) { return dispatch(request); }),
        env_("DOVREL_RELAY", server_.baseURL()) {}

  void on(const std::string& route, Handler handler) {
    std::lock_guard lock(mu_);
    routes_[route] = std::move(handler);
  }
  void on(const std::string& route, const nlohmann::json& body, int status = 200) {
    on(route, [text = body.dump(), status](const HttpRequestSeen&) { return HttpReply{status, text}; });
  }
  void onRaw(const std::string& route, std::string body, int status = 200) {
    on(route, [body = std::move(body), status](const HttpRequestSeen&) { return HttpReply{status, body}; });
  }

  TestHttpServer& server() { return server_; }
  std::string baseURL() const { return server_.baseURL(); }

  /// The requests whose path (without query) is path, in arrival order.
  std::vector<HttpRequestSeen> requestsTo(const std::string& path) const {
    std::vector<HttpRequestSeen> out;
    for (auto& r : server_.requests()) {
      if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
    }
    return out;
  }

 private:
  HttpReply dispatch(const HttpRequestSeen& request) {
    const std::string key = request.method + " " + request.target.substr(0, request.target.find('?'));
    Handler handler;
    {
      std::lock_guard lock(mu_);
      auto it = routes_.find(key);
      if (it != routes_.end()) handler = it->second;
    }
    if (!handler) return HttpReply{404, R"({"ok":false,"error":"no such route"})"};
    return handler(request);
  }

  std::mutex mu_;
  std::map<std::string, Handler> routes_;
  TestHttpServer server_;
  ScopedEnv env_;
};

}  // namespace testing_support
