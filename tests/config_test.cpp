/*
 * Exercises the encrypted configuration file and the folder it lives in: saving and loading
 * config.dat, falling back to defaults for damaged, foreign or oversized files, and converting a
 * plain config.json. Tests also cover choosing the executable's folder or a per-user fallback. A
 * reference decryptor rebuilds the file format outside the code under test. USERNAME is pinned in
 * the fixture because it feeds the file key. One test reruns this same executable as child
 * processes to show that concurrent saves never expose a partial file.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/config.hpp"
#include "app/files.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"
#include "support/fixtures.hpp"

namespace fs = std::filesystem;
using marlix::config;
using testing_support::readAll;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::writeAll;

namespace {

// Decrypts "config.dat" without the code under test: SHA-256 of the seed as
// the key, bytes 3..14 as the nonce, the tag at the end.
std::optional<std::string> decryptIndependently(const std::string& file) {
  // Mark (3 bytes), nonce (12) and tag (16) make 31 bytes of overhead, so anything shorter cannot
  // hold even an empty plaintext.
  if (file.size() < 31 || file.substr(0, 3) != "MX1") return std::nullopt;
  // The key depends on the host name and USERNAME, which is why a file saved under one user does
  // not open under another.
  const std::string seed = "Lanrelay|" + platform::hostName() + "|" +
                           platform::getEnv("USERNAME").value_or("") + "|cfg-v1";
  const auto key = platform::crypto::sha256(seed);
  auto plain = platform::crypto::aesGcmOpen(key, file.substr(3, 12), file.substr(15));
  if (!plain) return std::nullopt;
  return *plain;
}

// A JSON text of exactly size bytes, padded inside the token.
std::string jsonOfSize(std::size_t size) {
  const std::string head = R"({"nickname":"big","token":")";
  const std::string tail = R"("})";
  // The head is 27 bytes and the tail 2, so size must be at least 29; jsonOfSize(100) pads with 71
  // 't's.
  return head + std::string(size - head.size() - tail.size(), 't') + tail;
}

config sample() {
  config cfg;
  cfg.Nickname = "小明";
  cfg.Relay = "http://10.0.0.1:9100";
  cfg.Email = "m@example.com";
  cfg.Token = "tok-123";
  cfg.Remember = true;
  return cfg;
}

class ConfigTest : public ::testing::Test {
 protected:
  ScopedEnv user_{"USERNAME", "alice"};
  TempDir exe_;
  TempDir appData_;
  marlix::ConfigPlaces places() const { return {exe_.str(), appData_.str()}; }
  fs::path dat() const { return exe_ / "config.dat"; }
};

TEST_F(ConfigTest, SavedFileHasTheDocumentedLayout) {
  ASSERT_TRUE(marlix::saveConfigFile(dat().string(), sample()));
  const std::string file = readAll(dat());
  const std::string json =
      R"({"nickname":"小明","relay":"http://10.0.0.1:9100","email":"m@example.com","token":"tok-123","remember":true})";
  EXPECT_EQ(file.substr(0, 3), "MX1");
  // The ciphertext is as long as the JSON, so the whole file is exactly 31 bytes longer.
  EXPECT_EQ(file.size(), json.size() + 31);
  EXPECT_EQ(decryptIndependently(file), json);
}

TEST_F(ConfigTest, EverySaveUsesAFreshNonceAndBothLoad) {
  ASSERT_TRUE(marlix::saveConfigFile(dat().string(), sample()));
  const std::string first = readAll(dat());
  ASSERT_TRUE(marlix::saveConfigFile(dat().string(), sample()));
  const std::string second = readAll(dat());
  // Bytes 3 to 14 hold the nonce; two saves of the same config must differ there.
  EXPECT_NE(first.substr(3, 12), second.substr(3, 12));
  EXPECT_NE(first, second);
  for (const std::string& file : {first, second}) {
    auto plain = marlix::decryptConfig(file);
    ASSERT_TRUE(plain);
    config loaded;
    marlix::parseConfigInto(*plain, loaded);
    EXPECT_EQ(loaded, sample());
  }
}

TEST_F(ConfigTest, UnusableFilesGiveTheDefaults) {
  ASSERT_TRUE(marlix::saveConfigFile(dat().string(), sample()));
  const std::string good = readAll(dat());
  std::string tampered = good;
  // Byte 20 lies past the 15-byte mark and nonce, inside the ciphertext; the next case flips a bit
  // of the tag instead.
  tampered[20] = static_cast<char>(tampered[20] ^ 0x01);
  std::string badTag = good;
  badTag.back() = static_cast<char>(badTag.back() ^ 0x80);

  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"14 bytes", good.substr(0, 14)},
      {"header only", good.substr(0, 15)},
      {"foreign mark", "MX2" + good.substr(3)},
      {"plain JSON", R"({"nickname":"x"})"},
      {"tampered ciphertext", tampered},
      {"tampered tag", badTag},
      {"truncated", good.substr(0, good.size() - 1)},
  };
  // Whatever is wrong, loading gives the default config but still reports the config.dat path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeAll(dat(), c.bytes);
    const auto loaded = marlix::loadConfigFile(exe_.str());
    EXPECT_EQ(loaded.cfg, config{});
    EXPECT_EQ(loaded.datPath, dat().string());
  }
}

TEST_F(ConfigTest, DecryptErrorsNameTheFault) {
  // Input under 15 bytes is a format error; input long enough but without the MX1 mark gets a
  // different message.
  EXPECT_EQ(marlix::decryptConfig(std::string(14, 'x')).error(), "配置格式不对");
  EXPECT_EQ(marlix::decryptConfig("ABC" + std::string(40, 'x')).error(), "不是加密配置");
}

TEST_F(ConfigTest, FileFromAnotherUserOrMachineIsNotReadable) {
  ASSERT_TRUE(marlix::saveConfigFile(dat().string(), sample()));
  // Changing USERNAME changes the key, so the same bytes no longer decrypt and loading falls back
  // to the defaults.
  ScopedEnv otherUser("USERNAME", "bob");
  EXPECT_FALSE(marlix::decryptConfig(readAll(dat())));
  EXPECT_EQ(marlix::loadConfigFile(exe_.str()).cfg, config{});
}

TEST_F(ConfigTest, SavePathGetsTheDatExtension) {
  const struct {
    std::string given;
    std::string written;
  } cases[] = {
      {"config.json", "config.dat"},
      {"config.DAT", "config.DAT"},
      {"Config.Dat", "Config.Dat"},
      {"config", "config.dat"},
      {"a.b/config", "a.b/config.dat"},
      {"config.dat.bak", "config.dat.dat"},
  };
  fs::create_directories(exe_ / "a.b");
  // Only the last extension is checked, ignoring case. .DAT and .Dat stay, while .json and .bak
  // are replaced, and a dot in a folder name is not taken as an extension.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    ASSERT_TRUE(marlix::saveConfigFile((exe_.path() / c.given).string(), sample()));
    EXPECT_TRUE(fs::exists(exe_.path() / c.written));
    fs::remove(exe_.path() / c.written);
  }
  // Nothing else was written, not even a temporary file; only each save's
  // lock file stays.
  for (const auto& entry : fs::directory_iterator(exe_.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "a.b" || name.ends_with(".lock")) << name;
  }
}

TEST_F(ConfigTest, ReadingKeepsWhatParsedAndIgnoresTheRest) {
  config cfg;
  // Fields of the wrong type keep their defaults and unknown keys are ignored. JSON that does not
  // parse leaves the whole config at defaults rather than half-filled.
  marlix::parseConfigInto(R"({"nickname":"n","remember":"yes","token":7,"email":"e","extra":[1]})", cfg);
  EXPECT_EQ(cfg.Nickname, "n");
  EXPECT_EQ(cfg.Email, "e");
  EXPECT_EQ(cfg.Token, "");
  EXPECT_FALSE(cfg.Remember);
  EXPECT_EQ(cfg.Relay, marlix::kDefaultServiceURL);

  config broken;
  marlix::parseConfigInto(R"({"nickname":"n","email":)", broken);
  EXPECT_EQ(broken, config{});
}

TEST_F(ConfigTest, FolderIsBesideTheExecutableWhenWritable) {
  // A writable executable folder is chosen without touching the per-user folder, and the write
  // probe is removed afterwards.
  auto dir = marlix::configDir(places());
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, exe_.str());
  EXPECT_FALSE(fs::exists(exe_ / ".write-test"));
  EXPECT_FALSE(fs::exists(appData_ / "Dovrel"));
}

TEST_F(ConfigTest, FolderFallsBackToThePerUserFolder) {
  // A missing executable folder makes the per-user subfolder the choice, created on demand. With
  // neither usable, configDir fails and NewApp runs with an empty config path and the defaults.
  const marlix::ConfigPlaces unwritable{(exe_ / "missing" / "deeper").string(), appData_.str()};
  auto dir = marlix::configDir(unwritable);
  ASSERT_TRUE(dir);
  EXPECT_EQ(fs::path(*dir), appData_ / "Dovrel");
  EXPECT_TRUE(fs::is_directory(appData_ / "Dovrel"));
  EXPECT_FALSE(fs::exists(appData_ / "Dovrel" / ".write-test"));

  const marlix::ConfigPlaces nowhere{(exe_ / "missing").string(), std::unexpected(std::string("no AppData"))};
  EXPECT_FALSE(marlix::configDir(nowhere));
  auto app = marlix::NewApp(nowhere);
  EXPECT_EQ(app->cfgAt, "");
  EXPECT_EQ(app->cfg, config{});
}

TEST_F(ConfigTest, PlainFileIsConvertedAndRemoved) {
  const std::string json = R"({"nickname":"老王","relay":"http://r","email":"w@x","token":"t","remember":true})";
  writeAll(exe_ / "config.json", json);
  // A plain config.json with no config.dat beside it is loaded, saved as config.dat and deleted.
  auto app = marlix::NewApp(places());
  EXPECT_EQ(app->cfg.Nickname, "老王");
  EXPECT_EQ(app->cfgAt, dat().string());
  EXPECT_FALSE(fs::exists(exe_ / "config.json"));
  // The bytes were carried over exactly as they were.
  EXPECT_EQ(decryptIndependently(readAll(dat())), json);
}

TEST_F(ConfigTest, PlainFileBesideAValidDatIsIgnored) {
  ASSERT_TRUE(marlix::saveConfigFile(dat().string(), sample()));
  writeAll(exe_ / "config.json", R"({"nickname":"other"})");
  // A valid config.dat wins, and the plain file is neither used nor removed.
  auto app = marlix::NewApp(places());
  EXPECT_EQ(app->cfg, sample());
  EXPECT_TRUE(fs::exists(exe_ / "config.json"));
}

TEST_F(ConfigTest, PlainFileInThePerUserFolderIsCopiedThenConverted) {
  fs::create_directories(appData_ / "Dovrel");
  const std::string json = R"({"nickname":"迁移","remember":true,"token":"t"})";
  writeAll(appData_ / "Dovrel" / "config.json", json);
  // The per-user plain file is copied beside the executable and converted there; the per-user
  // original is left as it was.
  auto app = marlix::NewApp(places());
  EXPECT_EQ(app->cfg.Nickname, "迁移");
  EXPECT_EQ(app->cfg.Token, "t");
  EXPECT_TRUE(fs::exists(dat()));
  EXPECT_FALSE(fs::exists(exe_ / "config.json"));
  EXPECT_EQ(readAll(appData_ / "Dovrel" / "config.json"), json);
}

TEST_F(ConfigTest, UnrememberedSignInIsClearedAtStartAndOnDisk) {
  config cfg = sample();
  cfg.Remember = false;
  ASSERT_TRUE(marlix::saveConfigFile(dat().string(), cfg));
  // Without Remember, every sign-in field is dropped both in memory and in the rewritten file, and
  // only the relay address survives.
  auto app = marlix::NewApp(places());

  config expected;
  expected.Relay = cfg.Relay;
  EXPECT_EQ(app->cfg, expected);
  auto onDisk = decryptIndependently(readAll(dat()));
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(*onDisk, marlix::configJSON(expected));
}

TEST_F(ConfigTest, BlankRelayFallsBackToTheDefaultInMemory) {
  for (const char* relay : {"", "  \t "}) {
    SCOPED_TRACE(relay);
    config cfg = sample();
    cfg.Relay = relay;
    ASSERT_TRUE(marlix::saveConfigFile(dat().string(), cfg));
    // An empty or whitespace-only relay becomes the default on loading, while the other fields
    // load as saved.
    auto app = marlix::NewApp(places());
    EXPECT_EQ(app->cfg.Relay, marlix::kDefaultServiceURL);
    EXPECT_EQ(app->cfg.Token, "tok-123");
  }
}

TEST_F(ConfigTest, FilesOverOneMebibyteAreNotRead) {
  // 1 << 20 is 1,048,576 bytes; a file of exactly that size is read, and one byte more is refused.
  constexpr std::size_t kMiB = 1 << 20;
  const struct {
    const char* name;
    const char* file;
    std::size_t size;
    bool read;
  } cases[] = {
      {"config.dat of 1 MiB", "config.dat", kMiB, true},
      {"config.dat of 1 MiB + 1", "config.dat", kMiB + 1, false},
      {"config.json of 1 MiB", "config.json", kMiB, true},
      {"config.json of 1 MiB + 1", "config.json", kMiB + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dat());
    fs::remove(exe_ / "config.json");
    std::string bytes = jsonOfSize(c.size);
    if (c.file == std::string("config.dat")) {
      // The plaintext is 31 bytes shorter so that the sealed file is exactly c.size.
      auto sealed = marlix::encryptConfig(jsonOfSize(c.size - 31));
      ASSERT_TRUE(sealed);
      bytes = *sealed;
    }
    ASSERT_EQ(bytes.size(), c.size);
    writeAll(exe_ / c.file, bytes);

    const auto loaded = marlix::loadConfigFile(exe_.str());
    EXPECT_EQ(loaded.cfg.Nickname, c.read ? "big" : "");
    // A refused file is left alone, like a damaged one.
    if (!c.read) {
      EXPECT_TRUE(readAll(exe_ / c.file) == bytes);
    }
  }
}

TEST_F(ConfigTest, MigrationCopyFollowsNoLinkAndIsOwnerOnly) {
  fs::create_directories(appData_ / "Dovrel");
  const std::string json = R"({"nickname":"迁移","token":"secret","remember":true})";
  writeAll(appData_ / "Dovrel" / "config.json", json);
  const fs::path copy = exe_ / "config.json";

  // A dangling link where the copy goes: the copy must not land at its target.
  std::error_code linkError;
  // When the link cannot be created, this half is skipped and only the plain copy is checked.
  fs::create_symlink(exe_ / "elsewhere", copy, linkError);
  if (!linkError) {
    marlix::migrateConfig(copy.string(), places());
    EXPECT_FALSE(fs::exists(exe_ / "elsewhere"));
    fs::remove(copy);
  }

  marlix::migrateConfig(copy.string(), places());
  EXPECT_EQ(readAll(copy), json);
#ifndef _WIN32
  // Outside Windows, the copy must be readable and writable by its owner only.
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
      << "the copy holds the sign-in token in plain text";
#endif
}

// The children of SavesFromManyProcessesNeverLeaveAPartialFile find their
// folder here.
constexpr const char* kSaverFolderEnv = "MARLIX_TEST_SAVER_FOLDER";
constexpr int kSaverChildren = 4;
constexpr int kSaverRounds = 150;

// Not a test of its own: the body of each child process of
// SavesFromManyProcessesNeverLeaveAPartialFile. Every save must succeed and
// every load in between must find a whole file.
TEST(ConfigSaverChild, SavesAndLoadsInALoop) {
  // Without the folder variable this test skips, so an ordinary run passes over it.
  const auto folder = platform::getEnv(kSaverFolderEnv);
  if (!folder) GTEST_SKIP() << "runs only as a child of SavesFromManyProcessesNeverLeaveAPartialFile";
  const std::string target = marlix::pathText(marlix::toPath(*folder) / "config.dat");
  config cfg = sample();
  for (int round = 0; round < kSaverRounds; ++round) {
    // Each nickname is process id, slash, round, so the surviving file shows which child saved
    // last; 150 rounds end at /149.
    cfg.Nickname = std::to_string(platform::processId()) + "/" + std::to_string(round);
    auto saved = marlix::saveConfigFile(target, cfg);
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_NE(marlix::loadConfigFile(*folder).cfg.Nickname, "") << "round " << round;
  }
}

TEST_F(ConfigTest, SavesFromManyProcessesNeverLeaveAPartialFile) {
  const std::string exe = platform::executablePath();
  ASSERT_FALSE(exe.empty());
  ASSERT_TRUE(marlix::saveConfigFile(dat().string(), sample()));
  ScopedEnv folder(kSaverFolderEnv, exe_.str());
  // Each child reruns this executable filtered to the child test and finds the folder through the
  // variable set just above.
  const std::string command = "\"" + exe + "\" --gtest_filter=ConfigSaverChild.* --gtest_brief=1";

  std::atomic<int> running{kSaverChildren};
  std::vector<int> statuses(kSaverChildren, -1);
  std::vector<std::thread> children;
  for (int i = 0; i < kSaverChildren; ++i) {
    children.emplace_back([&, i] {
      statuses[i] = std::system(command.c_str());
      --running;
    });
  }
  int reads = 0;
  int partial = 0;
  // While any child runs, the parent keeps reading and decrypting; a read that fails or does not
  // decrypt counts as partial.
  while (running > 0) {
    auto bytes = marlix::readFile(dat(), marlix::kMaxConfigFileSize);
    if (!bytes || !marlix::decryptConfig(*bytes)) ++partial;
    ++reads;
    std::this_thread::yield();
  }
  for (auto& child : children) child.join();

  // A zero status from std::system means that child's test passed.
  for (int i = 0; i < kSaverChildren; ++i) EXPECT_EQ(statuses[i], 0) << "child " << i;
  EXPECT_EQ(partial, 0) << "of " << reads << " reads";
  auto last = marlix::decryptConfig(readAll(dat()));
  ASSERT_TRUE(last);
  // The final file must come from some child's last round.
  EXPECT_NE(last->find("/" + std::to_string(kSaverRounds - 1)), std::string::npos) << *last;
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(exe_.path())) left.insert(entry.path().filename().string());
  // Only the file and its lock remain, so no temporary file was left behind.
  EXPECT_EQ(left, (std::set<std::string>{"config.dat", "config.dat.lock"}));
}

}  // namespace
