/*
 * Reads and writes the client's configuration record. configDir picks the folder: the executable's
 * folder when a test file can be written there, otherwise a per-user folder. migrateConfig copies
 * an older plain "config.json" from the per-user folder. loadConfigFile prefers the encrypted
 * "config.dat" and otherwise converts "config.json" into it. saveConfigFile encrypts and writes
 * the whole record on every save.
 */
#include "app/config.hpp"

#include <filesystem>
#include <system_error>

#include "app/files.hpp"
#include "app/json_io.hpp"
#include "app/text.hpp"
#include "platform/system.hpp"

namespace fs = std::filesystem;

namespace marlix {
namespace {

constexpr std::string_view kUserFolder = "Dovrel";

// The key names must match those written by configJSON, or a saved value is lost on the next load.
void decode(JsonIn& in, config& cfg) {
  in.field("nickname", cfg.Nickname);
  in.field("relay", cfg.Relay);
  in.field("email", cfg.Email);
  in.field("token", cfg.Token);
  in.field("remember", cfg.Remember);
}

}  // namespace

std::string configJSON(const config& cfg) {
  OrderedJson j;
  j["nickname"] = cfg.Nickname;
  j["relay"] = cfg.Relay;
  j["email"] = cfg.Email;
  j["token"] = cfg.Token;
  j["remember"] = cfg.Remember;
  return dumpJSON(j);
}

void parseConfigInto(std::string_view text, config& cfg) {
  // With exceptions off, bad input yields a discarded value, which is not an object, so the early
  // return leaves cfg untouched.
  const Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return;
  JsonIn in(j);
  decode(in, cfg);  // fields of the wrong type are skipped; the rest are read
}

ConfigPlaces ConfigPlaces::fromSystem() {
  return ConfigPlaces{marlix::exeDir(), platform::roamingAppData()};
}

std::string exeDir() {
  const std::string exe = platform::executablePath();
  if (exe.empty()) return ".";
  return pathText(toPath(exe).parent_path());
}

Result<std::string> configDir(const ConfigPlaces& places) {
  // A file is actually written and then removed, so the test reflects real write access to the
  // folder.
  const fs::path probe = toPath(places.exeDir) / ".write-test";
  if (writeFile(probe, "ok")) {
    std::error_code ignored;
    fs::remove(probe, ignored);
    return places.exeDir;
  }
  // Without a per-user folder the reason is passed on; NewApp then runs without saving anything.
  if (!places.appData) return fail(places.appData.error());
  const fs::path dir = toPath(*places.appData) / toPath(kUserFolder);
  std::error_code ec;
  const bool created = fs::create_directories(dir, ec);
  // create_directories reports an existing folder as false without an error, so that case goes on
  // to return the path.
  if (ec) return fail("cannot create " + pathText(dir) + ": " + ec.message());
  if (created) {
    // An existing folder keeps whatever rights its owner gave it.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace, ec);
  }
  return pathText(dir);
}

void migrateConfig(const std::string& jsonPath, const ConfigPlaces& places) {
  std::error_code ec;
  (void)fs::status(toPath(jsonPath), ec);
  if (!ec) return;  // the file exists (or at least its status can be read)
  if (!places.appData) return;
  const fs::path old = toPath(*places.appData) / toPath(kUserFolder) / "config.json";
  // Creating the file new never follows a link planted at its name.
  if (auto bytes = readFile(old, kMaxConfigFileSize)) (void)createFile(toPath(jsonPath), *bytes);
}

LoadedConfig loadConfigFile(const std::string& dir) {
  LoadedConfig loaded;
  const fs::path datPath = toPath(dir) / "config.dat";
  loaded.datPath = pathText(datPath);

  // A missing, oversized or undecryptable "config.dat" falls through to the plain file.
  if (auto data = readFile(datPath, kMaxConfigFileSize)) {
    if (auto plain = decryptConfig(*data)) {
      parseConfigInto(*plain, loaded.cfg);
      return loaded;
    }
  }

  const fs::path jsonPath = toPath(dir) / "config.json";
  auto bytes = readFile(jsonPath, kMaxConfigFileSize);
  if (!bytes) return loaded;
  parseConfigInto(*bytes, loaded.cfg);
  // The bytes are carried over exactly as read, not re-serialised.
  if (auto sealed = encryptConfig(*bytes)) {
    // The plain file is removed only after the sealed copy has replaced "config.dat", so a failed
    // write keeps it for the next start; the parsed values are used for this run either way.
    if (replaceFile(datPath, *sealed)) {
      std::error_code ignored;
      fs::remove(jsonPath, ignored);
    }
  }
  return loaded;
}

Status saveConfigFile(const std::string& path, const config& cfg) {
  auto sealed = encryptConfig(configJSON(cfg));
  if (!sealed) return fail(sealed.error());

  // Example: "C:\cfg\config.json" becomes "C:\cfg\config.dat". In "dir.v2/config" the last dot
  // comes before the separator, so nothing is erased and ".dat" is appended. "CONFIG.DAT" is kept
  // as it is.
  std::string target = path;
  if (!asciiLower(target).ends_with(".dat")) {
    // The extension starts at the last "." after the last separator.
    const std::size_t sep = target.find_last_of("/\\");
    const std::size_t dot = target.rfind('.');
    if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) target.erase(dot);
    target += ".dat";
  }
  return replaceFile(toPath(target), *sealed);
}

}  // namespace marlix
