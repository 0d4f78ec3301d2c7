#pragma once
// The persisted configuration: its record, the folder it lives in, the
// migration of the older plain file and the encrypted "config.dat".

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "app/result.hpp"

namespace marlix {

/// The built-in service base URL (HTTPS, no trailing slash).
inline constexpr std::string_view kDefaultServiceURL = "https://relay.marlix.app";

/// The largest "config.dat" or "config.json" that is read; a larger one is
/// treated like a damaged file.
inline constexpr std::uintmax_t kMaxConfigFileSize = 1 << 20;

struct config {
  std::string Nickname;
  std::string Relay{kDefaultServiceURL};
  std::string Email;
  std::string Token;
  bool Remember = false;

  bool operator==(const config&) const = default;
};

/// Compact JSON with the five keys in their fixed order.
std::string configJSON(const config& cfg);

/// Reads what it can of a JSON text into cfg: keys are matched by name, a
/// missing or wrongly typed key keeps the value cfg already had, and a text
/// that is not JSON at all changes nothing.
void parseConfigInto(std::string_view text, config& cfg);

/// Where the executable and the per-user data live. The process's own values
/// come from fromSystem(); tests supply their own folders.
struct ConfigPlaces {
  std::string exeDir;
  /// The roaming application-data folder, or why it is unknown.
  Result<std::string> appData;

  static ConfigPlaces fromSystem();
};

/// The folder of the running executable, or "." when its path is unknown.
std::string exeDir();

/// The configuration folder: the executable's folder when a test file can be
/// written there, else "Dovrel" under the roaming application-data folder
/// (created when missing). Each call repeats the test.
Result<std::string> configDir(const ConfigPlaces& places = ConfigPlaces::fromSystem());

/// When jsonPath does not exist, copies "config.json" from the per-user
/// folder to it, owner-only. Every failure is ignored.
void migrateConfig(const std::string& jsonPath, const ConfigPlaces& places = ConfigPlaces::fromSystem());

struct LoadedConfig {
  config cfg;
  std::string datPath;  // "config.dat" in the folder, whether or not it exists
};

/// Loads "config.dat" from dir, or converts "config.json" when the former is
/// unreadable; defaults when neither can be used.
LoadedConfig loadConfigFile(const std::string& dir);

/// Writes cfg encrypted to path (its extension forced to ".dat"), owner-only,
/// taking turns with every other process saving to the same path.
Status saveConfigFile(const std::string& path, const config& cfg);

/// "MX1", a fresh 12-byte nonce, the AES-256-GCM ciphertext and its tag.
Result<std::string> encryptConfig(std::string_view plain);
Result<std::string> decryptConfig(std::string_view data);

/// The text the configuration key is derived from: fixed word, host name,
/// USERNAME and scheme tag, joined with "|".
std::string machineSeed();

/// SHA-256 of the machine seed; derived for every use and kept nowhere.
std::array<std::uint8_t, 32> configKey();

}  // namespace marlix
