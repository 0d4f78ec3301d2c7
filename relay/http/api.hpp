#pragma once
// The HTTP/JSON interface under /v1/ on a cpp-httplib server. Every answer
// is a JSON object with "ok"; a refusal carries "error" with a sentence for
// the user and a fitting status.

#include <cstddef>
#include <string>

#include "core/clock.hpp"
#include "service/accounts.hpp"
#include "service/blacklist.hpp"
#include "service/profiles.hpp"
#include "service/releases.hpp"
#include "service/rooms.hpp"

namespace httplib {
class Server;
}

namespace relay::http {

struct Services {
  Accounts& accounts;
  Profiles& profiles;
  Rooms& rooms;
  Blacklist& blacklist;
  Releases& releases;
  Clock& clock;
  /// The host name replies carry in "public".
  std::string publicHost;
};

struct BodyLimits {
  std::size_t general = 64 * 1024;
  /// POST /v1/profile carries an avatar as a data URL.
  std::size_t profile = 2 * 1024 * 1024;
};

/// Installs every route, the JSON error pages and the body limits.
void installRoutes(httplib::Server& server, Services& services, BodyLimits limits);

}  // namespace relay::http
