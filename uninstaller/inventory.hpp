#pragma once
// What the client left on the machine: its program files and personal data
// in the installation folder, and its two cache folders under the roaming
// application-data folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace uninstaller {

struct Entry {
  std::filesystem::path path;
  std::uint64_t size = 0;
};

/// Present entries in their fixed order, with their total size.
struct Listing {
  std::vector<Entry> entries;
  std::uint64_t total = 0;
};

struct Inventory {
  Listing programFiles;
  Listing personalData;
  /// The two cache folders; without an application-data folder they have no
  /// path at all, so that nothing relative to the current folder is touched.
  std::optional<std::filesystem::path> webViewCache;
  std::optional<std::filesystem::path> legacyConfig;
};

/// Names of the program files, in the order they are listed and removed.
std::vector<std::string> programFileNames(std::string_view clientExecutable);

/// Names of the personal data in the folder: the fixed names, then every
/// other entry whose name ends in ".log", in name order.
std::vector<std::string> personalDataNames(const std::filesystem::path& folder);

/// Looks up everything present, with sizes.
Inventory takeInventory(const std::filesystem::path& installFolder,
                        const std::optional<std::filesystem::path>& appData,
                        std::string_view clientExecutable);

}  // namespace uninstaller
