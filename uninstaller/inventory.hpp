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

#include "files.hpp"

namespace uninstaller {

/// A name looked up in a folder. Names the client writes as plain files, and
/// that a later save or crash may leave in any number, are taken as they are:
/// a link under such a name is only a link.
struct Lookup {
  std::string name;
  Links links = Links::Follow;
};

struct Entry {
  std::filesystem::path path;
  std::uint64_t size = 0;
  Links links = Links::Follow;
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

/// Names of the personal data in the folder: the fixed names, with what
/// saving the configuration leaves beside "config.dat" (its lock file and
/// every file whose name starts with "config.dat.tmp", in name order) right
/// after it; then every other entry whose name ends in ".log", in name order.
std::vector<Lookup> personalDataNames(const std::filesystem::path& folder);

/// Looks up everything present, with sizes.
Inventory takeInventory(const std::filesystem::path& installFolder,
                        const std::optional<std::filesystem::path>& appData,
                        std::string_view clientExecutable);

}  // namespace uninstaller
