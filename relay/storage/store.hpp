#pragma once
// The service's one database connection, shared by the request threads.

#include <mutex>
#include <utility>

#include "storage/database.hpp"

namespace relay::storage {

class Store {
 public:
  explicit Store(Database db) : db_(std::move(db)) {}

  /// Runs f with the connection, one caller at a time. Keep f short: no
  /// hashing, mail or network inside.
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(db_);
  }

 private:
  /// Guards db_: an SQLite connection is used by one thread at a time.
  std::mutex mu_;
  Database db_;
};

}  // namespace relay::storage
