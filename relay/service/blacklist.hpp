#pragma once
// The personal blacklist: users that an account keeps out of the rooms it
// hosts, everywhere ("perm") or in one room ("room").

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "service/accounts.hpp"
#include "storage/store.hpp"

namespace relay {

struct BlacklistEntry {
  std::string target;
  std::string targetName;
  std::string scope;
  std::string roomId;
  std::int64_t at = 0;
};

class Blacklist {
 public:
  Blacklist(storage::Store& store, Clock& clock) : store_(store), clock_(clock) {}

  /// scope is "perm" (roomId ignored) or "room" (roomId required).
  Result<void> add(const User& owner, const User& target, std::string_view scope, std::string_view roomId);
  Result<void> remove(const User& owner, const User& target, std::string_view scope, std::string_view roomId);
  Result<std::vector<BlacklistEntry>> list(const User& owner);
  /// Whether owner keeps target out of roomId.
  Result<bool> bars(std::int64_t ownerId, std::int64_t targetId, std::string_view roomId);
  /// Every (owner, room) keeping target out; room is empty for "perm".
  Result<std::set<std::pair<std::int64_t, std::string>>> barredBy(std::int64_t targetId);

 private:
  storage::Store& store_;
  Clock& clock_;
};

/// Six characters, digits and upper-case A to F.
bool validRoomId(std::string_view id);

}  // namespace relay
