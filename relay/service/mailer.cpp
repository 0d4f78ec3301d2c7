/*
 * Sends mail over SMTP with libcurl. makeSmtpMailer sets up libcurl once and returns an
 * SmtpMailer. Its send builds the full message with composeMail and streams it to the server
 * through readPayload from an Upload buffer. Each send creates and cleans up its own curl handle,
 * so no connection state is shared between calls.
 */
#include "service/mailer.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "core/text.hpp"
#include "service/secrets.hpp"

namespace relay {
namespace {

struct Upload {
  std::string data;
  std::size_t offset = 0;
};

std::size_t readPayload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  // Copies at most the buffer size libcurl offers. Returning 0 once offset reaches the end tells
  // libcurl the upload is complete.
  const std::size_t n = std::min(size * count, upload->data.size() - upload->offset);
  std::memcpy(buffer, upload->data.data() + upload->offset, n);
  upload->offset += n;
  return n;
}

std::string rfc2822Date() {
  char text[64] = "";
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  // If gmtime_r fails, the text stays empty and the Date header goes out with no value.
  if (gmtime_r(&now, &utc)) std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", &utc);
  return text;
}

class SmtpMailer final : public Mailer {
 public:
  explicit SmtpMailer(SmtpSettings settings) : settings_(std::move(settings)) {}

  std::expected<void, std::string> send(const std::string& to, const std::string& subject,
                                        const std::string& body) override {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return std::unexpected(std::string("curl_easy_init failed"));
    Upload upload{composeMail(settings_.from, to, subject, body, rfc2822Date())};
    // The one recipient, in angle brackets. The list is freed only after curl_easy_perform
    // returns, because the handle reads it during the transfer.
    curl_slist* recipients = curl_slist_append(nullptr, ("<" + to + ">").c_str());
    const std::string from = "<" + settings_.from + ">";
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, settings_.url.c_str());
    // Restricts the handle to SMTP and SMTPS, so a URL with any other scheme fails instead of
    // being fetched.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    if (!settings_.allowPlain) curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    if (!settings_.user.empty()) {
      curl_easy_setopt(c, CURLOPT_USERNAME, settings_.user.c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, settings_.password.c_str());
    }
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &readPayload);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(settings_.timeout.count()));
    // Stops libcurl from using signals for its timeout, which matters when sends run on several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    const CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(recipients);
    if (rc != CURLE_OK) return std::unexpected(std::string("smtp: ") + curl_easy_strerror(rc));
    return {};
  }

 private:
  SmtpSettings settings_;
};

}  // namespace

std::unique_ptr<Mailer> makeSmtpMailer(SmtpSettings settings) {
  // libcurl's global set-up is not thread-safe: do it once, before any send.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  return std::make_unique<SmtpMailer>(std::move(settings));
}

std::string composeMail(const std::string& from, const std::string& to, const std::string& subject,
                        const std::string& body, const std::string& date) {
  std::string mail;
  mail += "Date: " + date + "\r\n";
  mail += "From: <" + from + ">\r\n";
  mail += "To: <" + to + ">\r\n";
  mail += "Subject: =?UTF-8?B?" + base64Encode(subject) + "?=\r\n";
  mail += "MIME-Version: 1.0\r\n";
  mail += "Content-Type: text/plain; charset=UTF-8\r\n";
  mail += "Content-Transfer-Encoding: base64\r\n";
  mail += "\r\n";
  const std::string encoded = base64Encode(body);
  // Splits the base64 body into lines of at most 76 characters. For example, a 100-character
  // encoding becomes lines of 76 and 24, each ending in CR LF.
  for (std::size_t i = 0; i < encoded.size(); i += 76) mail += encoded.substr(i, 76) + "\r\n";
  return mail;
}

}  // namespace relay
