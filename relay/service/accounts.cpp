/*
 * Handles accounts: e-mail codes for sign-up, registration, password login with per-address
 * throttling, and session tokens. sendCode stores a hashed code per e-mail; registerUser checks
 * it, counting wrong tries, then consumes it in a second transaction that also inserts the user
 * and profile. login verifies against the stored hash or a decoy, and openSession issues a random
 * token whose SHA-256 alone is stored; userByToken resolves and refreshes it. Database work goes
 * through store_.with, while login-failure counts live in memory in failures_ under throttleMu_.
 */
#include "service/accounts.hpp"

#include <algorithm>
#include <cstdio>

#include "core/log.hpp"
#include "core/text.hpp"

namespace relay {
namespace {

using storage::Blob;
using storage::Database;

// 32 random bytes become a 64-character hex token, the only length userByToken accepts.
constexpr std::size_t kTokenBytes = 32;
// Both password bounds count code points via codePoints, not bytes.
constexpr std::size_t kMinPassword = 6;
constexpr std::size_t kMaxPassword = 256;
// Writing last_used on every request would turn reads into writes; a minute
// of slack does not matter against 30 days.
constexpr std::int64_t kTouchSlack = 60;
// A failure record whose last failure is older than this is ignored and discarded by both
// checkThrottle and noteFailure.
constexpr auto kForgetFailures = std::chrono::minutes(15);
// Upper bound on failures_ entries; noteFailure prunes or clears the map on reaching it.
constexpr std::size_t kMaxTrackedAddresses = 10'000;

// The same message serves an unknown account and a wrong password, so the reply does not reveal
// which one failed.
const char* const kBadCredentials = "账号或密码错误";
const char* const kSignedOut = "登录已失效，请重新登录";

// The code is hashed together with the lower-cased e-mail, so the same six digits give a different
// stored hash for each address.
std::string codeHash(std::string_view email, std::string_view code) {
  return sha256(asciiLower(email) + ":" + std::string(code));
}

// Anything other than exactly six ASCII digits fails before hashing and, in registerUser, counts
// as a wrong try.
bool sixDigits(std::string_view code) {
  return code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Any column other than "email" selects by username; the value is bound, never spliced into SQL.
// No row yields an empty optional, and passwordHash is filled only when a row exists and the
// pointer is non-null.
std::expected<std::optional<User>, std::string> findUser(Database& db, std::string_view column,
                                                         std::string_view value, std::string* passwordHash) {
  auto stmt = db.prepare(column == "email" ? "SELECT id, username, email, password_hash FROM users WHERE email = ?"
                                           : "SELECT id, username, email, password_hash FROM users WHERE username = ?");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bindAll(value);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<User>();
  if (passwordHash) *passwordHash = stmt->text(3);
  return std::optional<User>(User{stmt->integer(0), stmt->text(1), stmt->text(2)});
}

}  // namespace

// Three to ten ASCII letters or digits; "ab" and "user_1" both fail.
bool validUsername(std::string_view name) {
  return name.size() >= 3 && name.size() <= 10 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

bool validEmail(std::string_view email) {
  if (email.size() < 3 || email.size() > 254) return false;
  for (char c : email) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
    if (std::string_view("<>()[]\\,;:\"").find(c) != std::string_view::npos) return false;
  }
  const std::size_t at = email.find('@');
  if (at == 0 || at == std::string_view::npos || email.find('@', at + 1) != std::string_view::npos) return false;
  const std::string_view domain = email.substr(at + 1);
  const std::size_t dot = domain.find('.');
  return dot != std::string_view::npos && dot > 0 && domain.back() != '.';
}

Accounts::Accounts(storage::Store& store, Clock& clock, Mailer* mailer, AccountOptions options)
    : store_(store), clock_(clock), mailer_(mailer), options_(options) {
  // Hashed once with the configured iterations so login on an unknown account still pays for a
  // full verifyPassword.
  decoyHash_ = hashPassword("decoy password", options_.passwordIterations).value_or("");
}

Result<CodeReceipt> Accounts::sendCode(std::string_view emailIn) {
  const std::string email = trim(emailIn);
  if (!validEmail(email)) return refuse(400, "邮箱格式不正确");
  // randomBelow yields 0 to 999999; "%06u" zero-pads it, so 42 becomes "000042", and the 8-byte
  // buffer holds six digits plus the terminator.
  auto number = randomBelow(1'000'000);
  if (!number) return internalError(number.error());
  char digits[8];
  std::snprintf(digits, sizeof digits, "%06u", static_cast<unsigned>(*number));
  const std::string code = digits;
  const std::int64_t now = clock_.unixSeconds();

  // One transaction refuses registered addresses, enforces codeInterval between sends, and writes
  // the new code.
  auto stored = store_.with([&](Database& db) -> Result<void> {
    auto tx = storage::Transaction::begin(db);
    if (!tx) return internalError(tx.error());
    auto existing = findUser(db, "email", email, nullptr);
    if (!existing) return internalError(existing.error());
    if (*existing) return refuse(409, "该邮箱已注册，请直接登录");
    auto last = db.prepare("SELECT sent_at FROM email_codes WHERE email = ?");
    if (!last) return internalError(last.error());
    last->bindAll(email);
    auto row = last->step();
    if (!row) return internalError(row.error());
    // With a codeInterval of 60 s, a code sent 30 s earlier gives now - sent_at = 30 < 60 and the
    // request is refused.
    if (*row && now - last->integer(0) < options_.codeInterval.count()) {
      return refuse(429, "验证码发送太频繁，请一分钟后再试");
    }
    // The upsert replaces any earlier code and resets tries to 0, so each new code gets a fresh
    // allowance of tries.
    auto saved = db.run(
        "INSERT INTO email_codes(email, code_hash, sent_at, tries) VALUES(?, ?, ?, 0) "
        "ON CONFLICT(email) DO UPDATE SET code_hash = excluded.code_hash, sent_at = excluded.sent_at, tries = 0",
        email, Blob{codeHash(email, code)}, now);
    if (!saved) return internalError(saved.error());
    if (auto committed = tx->commit(); !committed) return internalError(committed.error());
    return {};
  });
  if (!stored) return std::unexpected(stored.error());

  // Without a mailer the code is handed back in the receipt, marked as not delivered.
  if (!mailer_) {
    return CodeReceipt{false, code, "服务端没有配置邮件发送，验证码直接显示在这里，10 分钟内有效"};
  }
  const std::string body = "你的 Marlix 注册验证码是 " + code + "，10 分钟内有效。\n如果不是你本人操作，请忽略这封邮件。\n";
  if (auto sent = mailer_->send(email, "Marlix 注册验证码", body); !sent) {
    // Forget the code that never arrived, so that asking again is not held
    // back by the one-a-minute rule.
    store_.with([&](Database& db) {
      // Matching sent_at = now removes only the row this call wrote.
      return db.run("DELETE FROM email_codes WHERE email = ? AND sent_at = ?", email, now);
    });
    logLine("e-mail code not sent: " + sent.error());
    return refuse(502, "验证码邮件发送失败，请稍后再试");
  }
  return CodeReceipt{true, "", "验证码已发送到 " + email + "，10 分钟内有效"};
}

Result<Session> Accounts::registerUser(std::string_view usernameIn, std::string_view emailIn,
                                       std::string_view password, std::string_view codeIn) {
  const std::string username = trim(usernameIn);
  const std::string email = trim(emailIn);
  const std::string code = trim(codeIn);
  if (!validUsername(username)) return refuse(400, "用户名须为 3 到 10 位英文字母或数字");
  if (!validEmail(email)) return refuse(400, "邮箱格式不正确");
  if (codePoints(password) < kMinPassword) return refuse(400, "密码至少 6 位");
  if (codePoints(password) > kMaxPassword) return refuse(400, "密码太长");

  // Checks the code without using it up; a wrong one counts as a try.
  std::int64_t codeSentAt = 0;
  // A first pass without a transaction: refuse taken names and addresses and validate the code.
  // Password hashing then runs between the two store_.with calls, and the second pass rechecks
  // everything under a transaction.
  auto checked = store_.with([&](Database& db) -> Result<void> {
    auto byName = findUser(db, "username", username, nullptr);
    if (!byName) return internalError(byName.error());
    if (*byName) return refuse(409, "用户名已被注册");
    auto byEmail = findUser(db, "email", email, nullptr);
    if (!byEmail) return internalError(byEmail.error());
    if (*byEmail) return refuse(409, "该邮箱已注册，请直接登录");

    auto stmt = db.prepare("SELECT code_hash, sent_at, tries FROM email_codes WHERE email = ?");
    if (!stmt) return internalError(stmt.error());
    stmt->bindAll(email);
    auto row = stmt->step();
    if (!row) return internalError(row.error());
    if (!*row) return refuse(400, "请先获取邮箱验证码");
    const std::string expected = stmt->blob(0);
    codeSentAt = stmt->integer(1);
    const std::int64_t tries = stmt->integer(2);
    // The try limit is checked before expiry and before the code, so once it is reached even the
    // correct code is refused.
    if (tries >= options_.codeTries) return refuse(400, "验证码错误次数过多，请重新获取");
    if (clock_.unixSeconds() - codeSentAt > options_.codeLifetime.count()) {
      return refuse(400, "验证码已过期，请重新获取");
    }
    if (!sixDigits(code) || !sameSecret(codeHash(email, code), expected)) {
      if (auto counted = db.run("UPDATE email_codes SET tries = tries + 1 WHERE email = ?", email); !counted) {
        return internalError(counted.error());
      }
      // With codeTries of 5, a wrong code at tries = 4 makes tries 5 and reports the limit instead
      // of a plain mismatch.
      if (tries + 1 >= options_.codeTries) return refuse(400, "验证码错误次数过多，请重新获取");
      return refuse(400, "验证码不正确");
    }
    return {};
  });
  if (!checked) return std::unexpected(checked.error());

  auto hash = hashPassword(password, options_.passwordIterations);
  if (!hash) return internalError(hash.error());

  auto created = store_.with([&](Database& db) -> Result<User> {
    auto tx = storage::Transaction::begin(db);
    if (!tx) return internalError(tx.error());
    // The code must still be the one checked above: a second registration
    // with the same code loses here.
    auto consumed = db.run("DELETE FROM email_codes WHERE email = ? AND sent_at = ?", email, codeSentAt);
    if (!consumed) return internalError(consumed.error());
    // Zero rows deleted means another registration consumed this code first or sendCode replaced
    // it with a new sent_at, so this attempt fails.
    if (db.changes() != 1) return refuse(400, "验证码已失效，请重新获取");
    // Uniqueness is rechecked inside the transaction because the earlier check ran outside any
    // transaction.
    auto byName = findUser(db, "username", username, nullptr);
    auto byEmail = findUser(db, "email", email, nullptr);
    if (!byName || !byEmail) return internalError(!byName ? byName.error() : byEmail.error());
    if (*byName) return refuse(409, "用户名已被注册");
    if (*byEmail) return refuse(409, "该邮箱已注册，请直接登录");
    auto inserted = db.run("INSERT INTO users(username, email, password_hash, created_at) VALUES(?, ?, ?, ?)",
                           username, email, *hash, clock_.unixSeconds());
    if (!inserted) return internalError(inserted.error());
    const std::int64_t id = db.lastInsertId();
    // Each registered user gets a profile row in the same transaction, so neither row exists
    // without the other.
    if (auto profile = db.run("INSERT INTO profiles(user_id) VALUES(?)", id); !profile) {
      return internalError(profile.error());
    }
    if (auto committed = tx->commit(); !committed) return internalError(committed.error());
    return User{id, username, email};
  });
  if (!created) return std::unexpected(created.error());
  logLine("registered " + created->username);
  return openSession(*created);
}

Result<Session> Accounts::login(std::string_view accountIn, std::string_view password, const std::string& address) {
  const std::string account = trim(accountIn);
  if (account.empty() || password.empty()) return refuse(400, "请填写账号和密码");
  if (auto allowed = checkThrottle(address); !allowed) return std::unexpected(allowed.error());

  std::string storedHash;
  auto found = store_.with([&](Database& db) {
    // An account containing '@' is looked up by e-mail, any other by username.
    return findUser(db, account.find('@') != std::string::npos ? "email" : "username", account, &storedHash);
  });
  if (!found) return internalError(found.error());
  // verifyPassword runs whether or not the account exists, against the decoy hash when it does
  // not, keeping both failure paths alike.
  const bool matches = verifyPassword(password, *found ? storedHash : decoyHash_);
  if (!*found || !matches) {
    noteFailure(address);
    return refuse(401, kBadCredentials);
  }
  {
    std::lock_guard lock(throttleMu_);
    // A successful login wipes the address's failure record, resetting its delay.
    failures_.erase(address);
  }
  return openSession(**found);
}

Result<Session> Accounts::openSession(const User& user) {
  auto raw = randomBytes(kTokenBytes);
  if (!raw) return internalError(raw.error());
  // The caller gets the hex token; the tokens table keeps only its SHA-256, so the raw token is
  // never stored.
  Session session{hexEncode(*raw), user};
  const std::int64_t now = clock_.unixSeconds();
  auto saved = store_.with([&](Database& db) {
    return db.run("INSERT INTO tokens(hash, user_id, created_at, last_used) VALUES(?, ?, ?, ?)",
                  Blob{sha256(session.token)}, user.id, now, now);
  });
  if (!saved) return internalError(saved.error());
  return session;
}

Result<User> Accounts::userByToken(std::string_view token) {
  // A token of any other length is refused without touching the database.
  if (token.size() != kTokenBytes * 2) return refuse(401, kSignedOut);
  const std::string hash = sha256(token);
  const std::int64_t now = clock_.unixSeconds();
  return store_.with([&](Database& db) -> Result<User> {
    auto stmt = db.prepare(
        "SELECT users.id, users.username, users.email, tokens.last_used "
        "FROM tokens JOIN users ON users.id = tokens.user_id WHERE tokens.hash = ?");
    if (!stmt) return internalError(stmt.error());
    stmt->bindAll(Blob{hash});
    auto row = stmt->step();
    if (!row) return internalError(row.error());
    if (!*row) return refuse(401, kSignedOut);
    User user{stmt->integer(0), stmt->text(1), stmt->text(2)};
    const std::int64_t lastUsed = stmt->integer(3);
    // Idle expiry counts from last_used, not created_at; the expired row is deleted on sight,
    // ignoring any delete error.
    if (now - lastUsed > options_.tokenIdle.count()) {
      (void)db.run("DELETE FROM tokens WHERE hash = ?", Blob{hash});
      return refuse(401, kSignedOut);
    }
    // last_used is rewritten only once it is at least kTouchSlack seconds old.
    if (now - lastUsed >= kTouchSlack) {
      if (auto touched = db.run("UPDATE tokens SET last_used = ? WHERE hash = ?", now, Blob{hash}); !touched) {
        return internalError(touched.error());
      }
    }
    return user;
  });
}

void Accounts::logout(std::string_view token) {
  if (token.empty()) return;
  // Deletion succeeds silently when no token matches; only database errors are logged.
  auto removed = store_.with([&](Database& db) { return db.run("DELETE FROM tokens WHERE hash = ?", Blob{sha256(token)}); });
  if (!removed) logLine("logout: " + removed.error());
}

void Accounts::purgeExpired() {
  const std::int64_t now = clock_.unixSeconds();
  auto purged = store_.with([&](Database& db) -> std::expected<void, std::string> {
    // Uses the same cutoffs as userByToken and registerUser, so it removes only rows those checks
    // would already refuse.
    if (auto tokens = db.run("DELETE FROM tokens WHERE last_used < ?", now - options_.tokenIdle.count()); !tokens) {
      return tokens;
    }
    return db.run("DELETE FROM email_codes WHERE sent_at < ?", now - options_.codeLifetime.count());
  });
  if (!purged) logLine("purging expired tokens and codes: " + purged.error());
}

Result<std::optional<User>> Accounts::userByName(std::string_view username) {
  // A name that could never be registered returns "no user" without a query.
  if (!validUsername(username)) return std::optional<User>();
  auto found = store_.with([&](Database& db) { return findUser(db, "username", username, nullptr); });
  if (!found) return internalError(found.error());
  return *found;
}

Result<void> Accounts::checkThrottle(const std::string& address) {
  std::lock_guard lock(throttleMu_);
  const auto it = failures_.find(address);
  if (it == failures_.end()) return {};
  const auto now = clock_.monotonic();
  if (now - it->second.last > kForgetFailures) {
    failures_.erase(it);
    return {};
  }
  // The first freeLoginFailures failures cost nothing; each one beyond adds delay.
  const int over = it->second.count - options_.freeLoginFailures;
  if (over < 0) return {};
  // One second after the first failure over the limit, doubling with each
  // further one, up to the cap.
  const auto delay = std::min<std::chrono::seconds>(std::chrono::seconds(1LL << std::min(over, 20)),
                                                    options_.maxLoginDelay);
  const auto wait = it->second.last + delay - now;
  if (wait <= Clock::Monotonic::duration::zero()) return {};
  // Rounding up means 0.2 s left is reported as 1 second, never 0.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
  return refuse(429, "登录失败次数过多，请 " + std::to_string(seconds) + " 秒后再试");
}

void Accounts::noteFailure(const std::string& address) {
  std::lock_guard lock(throttleMu_);
  const auto now = clock_.monotonic();
  if (failures_.size() >= kMaxTrackedAddresses) {
    // When full, stale entries are pruned first.
    std::erase_if(failures_, [&](const auto& entry) { return now - entry.second.last > kForgetFailures; });
    // Still full of fresh entries: a flood from many addresses. Forgetting
    // them all beats growing without bound.
    if (failures_.size() >= kMaxTrackedAddresses) failures_.clear();
  }
  Failures& entry = failures_[address];
  // A record whose last failure is older than the forget window starts counting again from zero.
  if (now - entry.last > kForgetFailures) entry.count = 0;
  ++entry.count;
  entry.last = now;
}

}  // namespace relay
