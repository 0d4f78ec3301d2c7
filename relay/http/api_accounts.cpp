// Accounts and profiles: /v1/auth/*, /v1/profile, /v1/user/profile and
// /v1/avatar/<user>.

#include "http/api_internal.hpp"

namespace relay::http {
namespace {

// Serializes the caller's own profile; avatarUrl repeats avatarPath under a second key.
Json profileJson(const Profile& profile) {
  // The client computes the picture's absolute address from avatarPath;
  // avatarData stays empty so a profile reply never carries a megabyte.
  return Json{{"username", profile.username},
              {"bio", profile.bio},
              {"name", profile.name},
              {"avatarPath", profile.avatarPath},
              {"avatarUrl", profile.avatarPath},
              {"avatarData", ""}};
}

// A failed registration or login passes its ApiError through unchanged; success gives the token
// and the user with the nickname fallback.
Reply sessionReply(Services& services, const Result<Session>& session) {
  if (!session) return errorReply(session.error());
  return okReply({{"token", session->token}, {"user", userJson(services, session->user)}});
}

}  // namespace

// Every route here except the avatar one goes through guard, so the body limits and exception
// catching apply to them; the avatar handler writes its response itself and catches only
// std::exception.
void installAccountRoutes(httplib::Server& server, Services& services, const std::function<Handler(Handler)>& guard) {
  route(server, "POST", "/v1/auth/email-code", guard([&services](const httplib::Request& request) {
          // Each POST parses the body, reads every field it needs, then checks fault once, so a
          // missing or malformed field is refused before any service call.
          auto fields = Fields::parse(request.body);
          if (!fields) return errorReply(fields.error());
          const std::string email = fields->text("email");
          if (auto fault = fields->fault()) return errorReply(*fault);
          auto receipt = services.accounts.sendCode(email);
          if (!receipt) return errorReply(receipt.error());
          // Fields pass through as Accounts sets them; per Options, a code comes back in the reply
          // when no SMTP URL is set.
          return okReply({{"sent", receipt->sent}, {"devCode", receipt->devCode}, {"hint", receipt->hint}});
        }));

  route(server, "POST", "/v1/auth/register", guard([&services](const httplib::Request& request) {
          auto fields = Fields::parse(request.body);
          if (!fields) return errorReply(fields.error());
          const std::string username = fields->text("username");
          const std::string email = fields->text("email");
          const std::string password = fields->text("password");
          const std::string code = fields->text("code");
          if (auto fault = fields->fault()) return errorReply(*fault);
          return sessionReply(services, services.accounts.registerUser(username, email, password, code));
        }));

  route(server, "POST", "/v1/auth/login", guard([&services](const httplib::Request& request) {
          auto fields = Fields::parse(request.body);
          if (!fields) return errorReply(fields.error());
          const std::string account = fields->text("account");
          const std::string password = fields->text("password");
          if (auto fault = fields->fault()) return errorReply(*fault);
          // login receives the caller's address after normalizeAddress, so IPv4-mapped and plain
          // IPv4 connections count as one.
          return sessionReply(services, services.accounts.login(account, password, callerAddress(request)));
        }));

  route(server, "POST", "/v1/auth/me", guard([&services](const httplib::Request& request) {
          auto fields = Fields::parse(request.body);
          if (!fields) return errorReply(fields.error());
          const std::string token = fields->text("token");
          if (auto fault = fields->fault()) return errorReply(*fault);
          auto user = services.accounts.userByToken(token);
          if (!user) return errorReply(user.error());
          return okReply({{"user", userJson(services, *user)}});
        }));

  route(server, "POST", "/v1/auth/logout", guard([&services](const httplib::Request& request) {
          auto fields = Fields::parse(request.body);
          if (!fields) return errorReply(fields.error());
          const std::string token = fields->text("token");
          if (auto fault = fields->fault()) return errorReply(*fault);
          // The result of logout is not inspected; the reply is ok for any well-formed body.
          services.accounts.logout(token);
          return okReply();
        }));

  route(server, "GET", "/v1/profile", guard([&services](const httplib::Request& request) {
          // The token comes from the query string here; the logger prints only the path, so it is
          // not logged.
          auto user = services.accounts.userByToken(request.get_param_value("token"));
          if (!user) return errorReply(user.error());
          auto profile = services.profiles.get(*user);
          if (!profile) return errorReply(profile.error());
          return okReply({{"profile", profileJson(*profile)}});
        }));

  route(server, "POST", "/v1/profile", guard([&services](const httplib::Request& request) {
          auto fields = Fields::parse(request.body);
          if (!fields) return errorReply(fields.error());
          const std::string token = fields->text("token");
          // The optional fields are read before the single fault check, just like the required
          // token.
          ProfileChange change{fields->optionalText("name"), fields->optionalText("bio"),
                               fields->optionalText("avatar")};
          if (auto fault = fields->fault()) return errorReply(*fault);
          auto user = services.accounts.userByToken(token);
          if (!user) return errorReply(user.error());
          auto profile = services.profiles.update(*user, change);
          if (!profile) return errorReply(profile.error());
          return okReply({{"profile", profileJson(*profile)}});
        }));

  route(server, "GET", "/v1/user/profile", guard([&services](const httplib::Request& request) {
          // Needs no token; the reply carries only username, bio, name and avatarUrl.
          auto profile = services.profiles.byUsername(request.get_param_value("user"));
          if (!profile) return errorReply(profile.error());
          return okReply({{"profile", Json{{"username", profile->username},
                                           {"bio", profile->bio},
                                           {"name", profile->name},
                                           {"avatarUrl", profile->avatarPath}}}});
        }));

  // The pattern admits 1 to 32 ASCII letters and digits; any other name matches no route and gets
  // the JSON 404 from the error handler.
  server.Get(R"(/v1/avatar/([A-Za-z0-9]{1,32}))", [&services](const httplib::Request& request,
                                                               httplib::Response& response) {
    try {
      auto avatar = services.profiles.avatar(request.matches[1].str());
      // send returns void, so this return both writes the refusal and leaves the lambda.
      if (!avatar) return send(response, errorReply(avatar.error()));
      // Clients and proxies may cache the picture for a day (86400 s); nosniff asks browsers to
      // keep the declared type.
      response.set_header("Cache-Control", "public, max-age=86400");
      response.set_header("X-Content-Type-Options", "nosniff");
      response.set_content(avatar->bytes, avatar->mime.c_str());
    } catch (const std::exception&) {
      send(response, errorReply({500, "服务端内部错误，请稍后再试"}));
    }
  });
}

}  // namespace relay::http
