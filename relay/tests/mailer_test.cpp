// Code mails through libcurl's SMTP against a scripted mail server on
// loopback.

#include <gtest/gtest.h>

#include <thread>

#include "core/relay.hpp"
#include "core/text.hpp"
#include "service/mailer.hpp"
#include "support.hpp"

namespace relay::test {
namespace {

/// Speaks just enough SMTP for one message and records the conversation.
class FakeSmtp {
 public:
  // Port 0 lets the system pick a free port, which url() reports later. A listen failure throws so
  // the test never waits on a server that was never listening. The thread starts last because
  // serve() uses listener_.
  FakeSmtp() {
    auto listener = platform::TcpListener::listen("127.0.0.1", 0);
    if (!listener) throw std::runtime_error(listener.error());
    listener_ = std::move(*listener);
    thread_ = std::thread([this] { serve(); });
  }
  // The listener is shut before the join so that serve(), if no client ever connected, can leave
  // accept() and return.
  ~FakeSmtp() {
    listener_->shutdown();
    thread_.join();
  }
  std::string url() const { return "smtp://127.0.0.1:" + std::to_string(listener_->port()); }
  // commands gets every line the client sent outside DATA, each ended by "\n". message gets the
  // DATA body lines up to the lone "." line.
  std::string commands;
  std::string message;

 private:
  // Handles a single connection and then returns. Every command other than the ones handled here
  // gets a plain 250, which is enough for MAIL FROM and RCPT TO.
  void serve() {
    auto accepted = listener_->accept();
    if (!accepted) return;
    auto conn = *accepted;
    conn->setReadDeadline(platform::TcpConn::Clock::now() + 10s);
    std::string pending;
    // Returns the next line without its CRLF and keeps any bytes after it for the next call. For
    // example, pending "EHLO x\r\nMAIL" gives "EHLO x" and leaves "MAIL". It reads 4096-byte
    // chunks until a line is complete, and gives nullopt on a read error, the deadline or end of
    // stream.
    const auto line = [&]() -> std::optional<std::string> {
      for (;;) {
        const std::size_t end = pending.find("\r\n");
        if (end != std::string::npos) {
          std::string out = pending.substr(0, end);
          pending.erase(0, end + 2);
          return out;
        }
        char buffer[4096];
        auto got = conn->readSome(buffer);
        if (!got || *got == 0) return std::nullopt;
        pending.append(buffer, *got);
      }
    };
    (void)conn->writeAll("220 fake ESMTP\r\n");
    // Ends at QUIT or when the client stops sending.
    while (auto command = line()) {
      commands += *command + "\n";
      if (command->starts_with("EHLO") || command->starts_with("HELO")) {
        (void)conn->writeAll("250 fake\r\n");
      } else if (*command == "DATA") {
        (void)conn->writeAll("354 go on\r\n");
        // Body lines are kept as sent, with no dot-unstuffing, until the "." terminator.
        while (auto body = line()) {
          if (*body == ".") break;
          message += *body + "\n";
        }
        (void)conn->writeAll("250 queued\r\n");
      } else if (*command == "QUIT") {
        (void)conn->writeAll("221 bye\r\n");
        return;
      } else {
        (void)conn->writeAll("250 ok\r\n");
      }
    }
  }

  std::unique_ptr<platform::TcpListener> listener_;
  std::thread thread_;
};

TEST(Mailer, SendsTheCodeToTheAddressOverSmtp) {
  FakeSmtp server;
  Options options = testOptions();
  options.smtp = SmtpSettings{server.url(), "", "", "relay@example.com", std::chrono::seconds(10), true};
  {
    // The relay lives in an inner scope, so it is destroyed before the server's records are
    // checked.
    TestRelay relay(options);
    const Answer sent = relay.post("/v1/auth/email-code", {{"email", "mia@example.com"}});
    ASSERT_EQ(sent.status, 200) << sent.body.dump();
    EXPECT_EQ(sent.body["sent"], true);
    // With SMTP configured, the answer carries an empty devCode.
    EXPECT_EQ(sent.body["devCode"], "");
  }
  EXPECT_NE(server.commands.find("MAIL FROM:<relay@example.com>"), std::string::npos) << server.commands;
  EXPECT_NE(server.commands.find("RCPT TO:<mia@example.com>"), std::string::npos) << server.commands;
  EXPECT_NE(server.message.find("To: <mia@example.com>\n"), std::string::npos) << server.message;
  // The headers end at the first blank line. The body after it is read as base64 that may be split
  // over several lines.
  const std::size_t blank = server.message.find("\n\n");
  ASSERT_NE(blank, std::string::npos);
  std::string encoded = server.message.substr(blank + 2);
  // The line breaks are removed so that the base64 decodes as one piece.
  std::erase(encoded, '\n');
  const auto body = base64Decode(encoded);
  ASSERT_TRUE(body);
  // The decoded body must contain the Chinese word for verification code.
  EXPECT_NE(body->find("验证码"), std::string::npos);
}

}  // namespace
}  // namespace relay::test
