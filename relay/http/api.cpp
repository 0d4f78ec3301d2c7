/*
 * Wires the HTTP surface. installRoutes sets the body limits, a pre-routing check on
 * Content-Length and a guard that every JSON handler is wrapped in. It adds the ping route, hands
 * the guard to the account, room and release route groups, and sets the error, exception and
 * logging hooks. The helpers send, callerAddress, userJson, roomJson and route turn a handler's
 * Reply into a JSON response and register it. The route group files call them through
 * api_internal.
 */
#include "http/api.hpp"

#include <algorithm>
#include <charconv>

#include "core/log.hpp"
#include "core/text.hpp"
#include "http/api_internal.hpp"

namespace relay::http {
namespace {

// Gives the sentence for statuses the server raised without a handler, such as 404 for an unknown
// path. Other 4xx get a generic sentence and every 5xx the internal one.
std::string errorText(int status) {
  switch (status) {
    case 400:
      return "请求格式不正确";
    case 404:
      return "接口不存在";
    case 405:
      return "请求方法不对";
    case 413:
      return "请求内容太大";
    default:
      return status >= 500 ? "服务端内部错误，请稍后再试" : "请求无法处理";
  }
}

}  // namespace

void send(httplib::Response& response, const Reply& reply) {
  response.status = reply.status;
  // -1 gives compact output; the replace handler substitutes invalid UTF-8 in strings instead of
  // throwing.
  response.set_content(reply.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                       "application/json; charset=utf-8");
}

std::string callerAddress(const httplib::Request& request) { return normalizeAddress(request.remote_addr); }

Json userJson(Services& services, const User& user) {
  auto name = services.profiles.displayName(user);
  // The nickname falls back to the username when the profile has no display name.
  return Json{{"email", user.email}, {"username", user.username}, {"nickname", name.value_or(user.username)}};
}

Json roomJson(const RoomView& room) {
  Json members = Json::array();
  for (const MemberView& m : room.members) {
    members.push_back(Json{{"user", m.user}, {"name", m.name}, {"avatar", m.avatar}, {"host", m.host}});
  }
  return Json{{"id", room.id},
              {"name", room.name},
              {"kind", room.kind},
              {"private", room.isPrivate},
              {"virtualHost", room.virtualHost},
              {"host", room.host},
              {"hostUser", room.hostUser},
              {"gamePort", room.gamePort},
              {"publicIp", room.publicIp},
              {"joinPort", room.joinPort},
              {"remotePort", room.joinPort},
              {"members", std::move(members)}};
}

void route(httplib::Server& server, const char* method, const std::string& pattern, Handler handler) {
  auto wrapped = [handler = std::move(handler)](const httplib::Request& request, httplib::Response& response) {
    send(response, handler(request));
  };
  // Any method other than "GET" is registered as POST.
  if (std::string_view(method) == "GET") {
    server.Get(pattern, std::move(wrapped));
  } else {
    server.Post(pattern, std::move(wrapped));
  }
}

void installRoutes(httplib::Server& server, Services& services, BodyLimits limits) {
  const auto limitFor = [limits](const std::string& path) {
    return path == "/v1/profile" ? limits.profile : limits.general;
  };
  // The absolute ceiling is the larger limit; the per-path checks enforce the smaller one. With
  // the defaults that is 2 MiB overall and 64 KiB for every path but /v1/profile.
  server.set_payload_max_length(std::max(limits.general, limits.profile));

  // Refuses an announced oversized body before reading it; the connection
  // is closed since the body was never consumed.
  server.set_pre_routing_handler([limitFor](const httplib::Request& request, httplib::Response& response) {
    if (!request.has_header("Content-Length")) return httplib::Server::HandlerResponse::Unhandled;
    const std::string announced = request.get_header_value("Content-Length");
    std::size_t length = 0;
    // "70000" on /v1/auth/login parses to 70000 > 65536 and gets 413, as does a value too large
    // for size_t. An unparseable value or one with trailing characters passes on to the server's
    // own handling.
    const auto [end, ec] = std::from_chars(announced.data(), announced.data() + announced.size(), length);
    const bool tooLarge = ec == std::errc::result_out_of_range ||
                          (ec == std::errc{} && end == announced.data() + announced.size() &&
                           length > limitFor(request.path));
    if (!tooLarge) return httplib::Server::HandlerResponse::Unhandled;
    send(response, errorReply({413, "请求内容太大"}));
    response.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  });

  // Every handler runs inside this guard: the body limit for bodies sent
  // without a length, and no exception ever reaches the server.
  const auto guard = [limitFor](Handler handler) -> Handler {
    return [handler = std::move(handler), limitFor](const httplib::Request& request) -> Reply {
      // Catches bodies without a Content-Length, such as chunked ones, after they were read; the
      // server's payload ceiling still bounds them.
      if (request.body.size() > limitFor(request.path)) return errorReply({413, "请求内容太大"});
      try {
        return handler(request);
      } catch (const std::exception& e) {
        logLine(std::string("handler for ") + request.path + " threw: " + e.what());
      } catch (...) {
        logLine("handler for " + request.path + " threw");
      }
      // Reached only after a handler threw.
      return errorReply({500, "服务端内部错误，请稍后再试"});
    };
  };

  // The limit goes by path alone, so /v1/profile gets the larger limit for GET as well as POST.
  route(server, "GET", "/v1/ping", guard([&services](const httplib::Request&) {
          return okReply({{"time", services.clock.unixSeconds()}});
        }));
  installAccountRoutes(server, services, guard);
  installRoomRoutes(server, services, guard);
  installReleaseRoutes(server, services, guard);

  // Errors the server produces itself (unknown path, unreadable request,
  // body over the absolute limit) get the same JSON shape.
  server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
    // A reply from a handler already has a body and is kept; only empty bodies, such as the
    // server's own 404, get the JSON error.
    if (!response.body.empty()) return;
    send(response, errorReply({response.status, errorText(response.status)}));
  });
  // Catches what escapes handlers not wrapped in guard; the exception itself is not inspected.
  server.set_exception_handler([](const httplib::Request& request, httplib::Response& response, std::exception_ptr) {
    logLine("unhandled exception for " + request.path);
    send(response, errorReply({500, errorText(500)}));
  });
  server.set_logger([](const httplib::Request& request, const httplib::Response& response) {
    // Paths only: queries carry tokens.
    if (response.status >= 500) logLine(request.method + " " + request.path + " -> " + std::to_string(response.status));
  });
}

}  // namespace relay::http
