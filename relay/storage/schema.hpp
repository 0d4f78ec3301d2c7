#pragma once
// The database schema as numbered forward migrations. The version reached is
// kept in the table meta under "schema"; each migration runs in its own
// transaction, so a failing one leaves the previous version intact.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/database.hpp"

namespace relay::storage {

struct Migration {
  int version = 0;
  std::vector<std::string_view> statements;
};

/// The service's migrations, oldest first.
std::span<const Migration> serviceSchema();

/// Applies every migration newer than the database's version and returns the
/// version reached. A database written by a newer service is refused.
std::expected<int, std::string> migrate(Database& db, std::span<const Migration> migrations);

/// Opens the database at path and brings it to the service's schema.
std::expected<Database, std::string> openServiceDatabase(const std::string& path);

}  // namespace relay::storage
