#pragma once
// Outgoing mail for e-mail codes: an interface, and its SMTP form through
// libcurl. The service runs without one, handing codes back instead.

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace relay {

class Mailer {
 public:
  virtual ~Mailer() = default;
  /// Sends one plain-text message; the error is for the log.
  virtual std::expected<void, std::string> send(const std::string& to, const std::string& subject,
                                                const std::string& body) = 0;
};

struct SmtpSettings {
  /// "smtps://mail.example.com:465" or "smtp://mail.example.com:587"
  /// (STARTTLS is then required).
  std::string url;
  std::string user;
  std::string password;
  /// The sender address, "relay@example.com".
  std::string from;
  std::chrono::seconds timeout{20};
  /// Only for tests against a plain loopback server.
  bool allowPlain = false;
};

std::unique_ptr<Mailer> makeSmtpMailer(SmtpSettings settings);

/// The message as it goes on the wire: headers (the subject encoded for
/// UTF-8), a blank line and the body in base64, lines ending in CR LF.
std::string composeMail(const std::string& from, const std::string& to, const std::string& subject,
                        const std::string& body, const std::string& date);

}  // namespace relay
