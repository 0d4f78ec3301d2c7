// The client release: /v1/version and the download paths.

#include <fstream>
#include <memory>

#include "http/api_internal.hpp"

namespace relay::http {
namespace {

// The version reply hands these same constants out as "url" and "signatureUrl", and the GET routes
// below register them, so the advertised paths and the served paths cannot drift apart.
constexpr const char* kDownloadPath = "/v1/client/download";
constexpr const char* kSignaturePath = "/v1/client/signature";
// The most bytes read per provider call. A request for 200 KiB is served as 64 KiB, and the
// provider is called again from the new offset for the rest.
constexpr std::size_t kChunk = 64 * 1024;

/// Streams a file as the response body, or answers 404 when it is missing.
void serveFile(httplib::Response& response, const std::filesystem::path& path, const std::string& filename) {
  std::error_code ec;
  // The total size is read first because set_content_provider needs the full length. Taking an
  // error code instead of an exception turns a missing file into the 404 below.
  const auto size = std::filesystem::file_size(path, ec);
  // The stream is shared with the provider lambda, which runs after this function returns. It
  // stays open as long as that lambda lives.
  auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
  if (ec || !*file) {
    send(response, errorReply({404, "服务端还没有上传新客户端"}));
    return;
  }
  response.set_header("Content-Disposition", "attachment; filename=\"" + filename + "\"");
  response.set_content_provider(
      static_cast<std::size_t>(size), "application/octet-stream",
      [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::string buffer(std::min(length, kChunk), '\0');
        file->seekg(static_cast<std::streamoff>(offset));
        file->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<std::size_t>(file->gcount());
        // Nothing read, for example because the file shrank after its size was taken, ends the
        // response instead of writing an empty chunk.
        if (got == 0) return false;
        return sink.write(buffer.data(), got);
      });
}

}  // namespace

void installReleaseRoutes(httplib::Server& server, Services& services, const std::function<Handler(Handler)>& guard) {
  route(server, "GET", "/v1/version", guard([&services](const httplib::Request&) {
          const auto release = services.releases.latest();
          if (!release) return errorReply({404, "服务端还没有发布客户端版本"});
          return okReply({{"version", release->version},
                          {"url", kDownloadPath},
                          {"notes", release->notes},
                          {"size", release->size},
                          {"signatureUrl", kSignaturePath}});
        }));
  // The downloads are registered straight on the server, without guard or route, and write their
  // own replies through serveFile.
  server.Get(kDownloadPath, [&services](const httplib::Request&, httplib::Response& response) {
    serveFile(response, services.releases.executable(), "Marlix.exe");
  });
  server.Get(kSignaturePath, [&services](const httplib::Request&, httplib::Response& response) {
    serveFile(response, services.releases.signature(), "Marlix.exe.sig");
  });
}

}  // namespace relay::http
