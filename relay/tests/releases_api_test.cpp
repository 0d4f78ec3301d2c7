// /v1/version and the download paths, served from the releases folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "support.hpp"

namespace relay::test {
namespace {

// Each test gets its own temporary releases folder, with a random suffix in its name, and a relay
// pointed at it. The folder is created before the relay starts, so the option names an existing
// directory.
class Releases : public ::testing::Test {
 protected:
  Releases() : folder(std::filesystem::temp_directory_path() / ("relay-releases-" + std::to_string(std::random_device{}()))) {
    std::filesystem::create_directories(folder);
    Options options = testOptions();
    options.releases = folder.string();
    relay = std::make_unique<TestRelay>(options);
  }
  // The relay is reset first so it stops before its folder is removed. The error_code overload
  // keeps a failed cleanup from throwing out of the destructor.
  ~Releases() override {
    relay.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  // Replaces any existing file of that name. Binary mode keeps bytes unchanged. The temporary
  // stream closes at the end of the statement, so the file is complete before the next request
  // reads it.
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(folder / name, std::ios::binary) << bytes;
  }
  // A raw httplib call instead of relay->get, because download bodies are binary, not JSON.
  httplib::Result download(const std::string& path) {
    httplib::Client client("127.0.0.1", relay->httpPort());
    return client.Get(path);
  }

  std::filesystem::path folder;
  std::unique_ptr<TestRelay> relay;
};

TEST_F(Releases, NothingPublishedIsARefusal) {
  const Answer version = relay->get("/v1/version");
  EXPECT_EQ(version.status, 404);
  EXPECT_EQ(version.body["ok"], false);
  auto exe = download("/v1/client/download");
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->status, 404);
  EXPECT_EQ(Json::parse(exe->body)["ok"], false);

  // A version.txt is present but holds no version, and the endpoint still refuses.
  write("version.txt", "not a version!\n");
  EXPECT_EQ(relay->get("/v1/version").status, 404);
}

TEST_F(Releases, VersionNotesAndTheFilesAreServedAsTheyAre) {
  // 3 MiB plus 17 bytes, 3145745 in all, so the size is not round. The fixed seed 7 gives the same
  // content on every run.
  std::string executable(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 random(7);
  for (char& c : executable) c = static_cast<char>(random());
  // The spaces and the second line must not reach the answer, which reports just "4.7.0".
  write("version.txt", " 4.7.0 \nignored second line\n");
  write("notes.txt", "修复了若干问题\n");
  write("Marlix.exe", executable);
  write("Marlix.exe.sig", "signature bytes");

  const Answer version = relay->get("/v1/version");
  ASSERT_EQ(version.status, 200) << version.body.dump();
  EXPECT_EQ(version.body["version"], "4.7.0");
  EXPECT_EQ(version.body["url"], "/v1/client/download");
  EXPECT_EQ(version.body["notes"], "修复了若干问题");
  EXPECT_EQ(version.body["size"], executable.size());

  // Follows the url the relay advertises instead of a hard-coded path.
  auto exe = download(version.body["url"]);
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->status, 200);
  EXPECT_EQ(exe->get_header_value("Content-Type"), "application/octet-stream");
  // EXPECT_TRUE around == keeps gtest from printing two 3 MiB strings on a mismatch.
  EXPECT_TRUE(exe->body == executable) << "the executable changed on the way";
  auto sig = download(version.body["signatureUrl"]);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->body, "signature bytes");

  // A new release is picked up without a restart.
  write("version.txt", "4.8.0");
  EXPECT_EQ(relay->get("/v1/version").body["version"], "4.8.0");
}

}  // namespace
}  // namespace relay::test
