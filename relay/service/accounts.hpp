#pragma once
// Accounts: e-mail codes, registration, log-in, tokens and log-out.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "service/mailer.hpp"
#include "service/secrets.hpp"
#include "storage/store.hpp"

namespace relay {

struct User {
  std::int64_t id = 0;
  std::string username;
  std::string email;
};

struct Session {
  /// Handed to the client once; the service keeps only its SHA-256.
  std::string token;
  User user;
};

struct CodeReceipt {
  bool sent = false;
  /// The code itself when no mail could be sent by design (no SMTP set up).
  std::string devCode;
  std::string hint;
};

struct AccountOptions {
  int passwordIterations = kPasswordIterations;
  std::chrono::seconds codeLifetime{10 * 60};
  std::chrono::seconds codeInterval{60};
  int codeTries = 5;
  std::chrono::seconds tokenIdle{30 * 24 * 3600};
  /// Failed log-ins from one address before each further try must wait.
  int freeLoginFailures = 5;
  std::chrono::seconds maxLoginDelay{300};
};

class Accounts {
 public:
  /// mailer may be null: codes are then returned in the reply.
  Accounts(storage::Store& store, Clock& clock, Mailer* mailer, AccountOptions options);

  Result<CodeReceipt> sendCode(std::string_view email);
  Result<Session> registerUser(std::string_view username, std::string_view email, std::string_view password,
                               std::string_view code);
  /// account is a user name or an e-mail address; address is the caller's,
  /// for slowing down repeated failures.
  Result<Session> login(std::string_view account, std::string_view password, const std::string& address);
  /// The account a token signs in, refreshing its idle time.
  Result<User> userByToken(std::string_view token);
  void logout(std::string_view token);
  /// Deletes tokens past their idle time and codes past their lifetime,
  /// which nobody would otherwise touch again.
  void purgeExpired();
  /// The account with this user name (any letter case).
  Result<std::optional<User>> userByName(std::string_view username);

 private:
  struct Failures {
    int count = 0;
    Clock::Monotonic last{};
  };

  Result<void> checkThrottle(const std::string& address);
  void noteFailure(const std::string& address);
  Result<Session> openSession(const User& user);

  storage::Store& store_;
  Clock& clock_;
  Mailer* mailer_;
  AccountOptions options_;
  /// A hash to verify against when the account does not exist, so that a
  /// wrong name costs as long as a wrong password.
  std::string decoyHash_;

  /// Guards failures_.
  std::mutex throttleMu_;
  std::map<std::string, Failures> failures_;
};

/// 3 to 10 ASCII letters or digits.
bool validUsername(std::string_view name);
/// A plain address: printable ASCII without spaces or brackets, one "@",
/// a dotted domain, at most 254 bytes.
bool validEmail(std::string_view email);

}  // namespace relay
