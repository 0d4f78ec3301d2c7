#pragma once
// Pieces shared by the route files.

#include <httplib.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "http/api.hpp"
#include "http/fields.hpp"

namespace relay::http {

using Json = nlohmann::ordered_json;

struct Reply {
  int status = 200;
  Json body;
};

inline Reply okReply(Json body = Json::object()) {
  Json out{{"ok", true}};
  for (auto& [key, value] : body.items()) out[key] = std::move(value);
  return Reply{200, std::move(out)};
}

inline Reply errorReply(const ApiError& error) {
  return Reply{error.status, Json{{"ok", false}, {"error", error.message}}};
}

using Handler = std::function<Reply(const httplib::Request&)>;

/// Writes a reply as the response.
void send(httplib::Response& response, const Reply& reply);

/// The caller's address as rooms record it.
std::string callerAddress(const httplib::Request& request);

Json userJson(Services& services, const User& user);
Json roomJson(const RoomView& room);

void installAccountRoutes(httplib::Server& server, Services& services, const std::function<Handler(Handler)>& guard);
void installRoomRoutes(httplib::Server& server, Services& services, const std::function<Handler(Handler)>& guard);
void installReleaseRoutes(httplib::Server& server, Services& services, const std::function<Handler(Handler)>& guard);

/// Registers a handler for a method and path.
void route(httplib::Server& server, const char* method, const std::string& pattern, Handler handler);

}  // namespace relay::http
