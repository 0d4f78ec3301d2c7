/*
 * Builds the inventory of what uninstalling would remove. It covers the shipped program files and
 * the client's personal data in the install folder, each with its size. When an app-data folder is
 * given, it also records a cache folder path and a legacy config folder path under it. Names come
 * from fixed lists, platform::shippedFileNames and a scan of the install folder. listPresent keeps
 * only the names that exist and sums their sizes.
 */
#include "inventory.hpp"

#include <algorithm>
#include <system_error>

#include "platform.hpp"

namespace fs = std::filesystem;

namespace uninstaller {
namespace {

constexpr std::string_view kLogSuffix = ".log";
constexpr std::string_view kConfigLock = "config.dat.lock";
constexpr std::string_view kConfigTempPrefix = "config.dat.tmp";

// Names absent under the lookup's link rule are left out, so a listing holds present entries only.
// total is the sum of their sizes.
Listing listPresent(const fs::path& folder, const std::vector<Lookup>& lookups) {
  Listing listing;
  for (const Lookup& lookup : lookups) {
    fs::path path = folder / toPath(lookup.name);
    if (!isPresent(path, lookup.links)) continue;
    const std::uint64_t size = entrySize(path, lookup.links);
    listing.total += size;
    listing.entries.push_back(Entry{std::move(path), size, lookup.links});
  }
  return listing;
}

/// Names of the entries directly in the folder, in byte order: for UTF-8 that
/// is code-point order, the same on every platform.
std::vector<std::string> sortedNames(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  // An unreadable folder yields no names rather than an error. A failure partway keeps the names
  // read so far.
  if (!error) {
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
      if (error) break;
      names.push_back(pathText(it->path().filename()));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::vector<std::string> programFileNames(std::string_view clientExecutable) {
  std::vector<std::string> names{std::string(clientExecutable), "icon.ico", "说明.md", "启动Marlix.bat",
                                 "以管理员身份启动.bat"};
  for (std::string& name : platform::shippedFileNames()) names.push_back(std::move(name));
  return names;
}

std::vector<Lookup> personalDataNames(const fs::path& folder) {
  const std::vector<std::string> present = sortedNames(folder);

  std::vector<Lookup> lookups{{"config.json"}, {"config.dat"}};
  // A save writes a temporary file and renames it over "config.dat", under a
  // lock file that stays; a crash leaves the temporary file behind. Folders
  // by those names are not the client's.
  for (const std::string& name : present) {
    if (name == kConfigLock || name.starts_with(kConfigTempPrefix)) {
      // These lookups use Links::Own, so a lock or temporary entry that is a link is listed and
      // sized as the link itself.
      if (isNonFolder(folder / toPath(name))) lookups.push_back(Lookup{name, Links::Own});
    }
  }
  for (const char* name : {"data", "link-debug.log", "link-debug.log.old"}) lookups.push_back(Lookup{name});

  // Any other ".log" entry directly in the folder is added once, after the fixed names. The any_of
  // check stops link-debug.log being listed twice: a folder holding a.log and link-debug.log adds
  // only a.log here.
  for (const std::string& name : present) {
    if (!name.ends_with(kLogSuffix)) continue;
    const bool listed = std::any_of(lookups.begin(), lookups.end(),
                                    [&name](const Lookup& lookup) { return lookup.name == name; });
    if (!listed) lookups.push_back(Lookup{name});
  }
  return lookups;
}

Inventory takeInventory(const fs::path& installFolder, const std::optional<fs::path>& appData,
                        std::string_view clientExecutable) {
  Inventory inventory;
  std::vector<Lookup> programFiles;
  for (std::string& name : programFileNames(clientExecutable)) programFiles.push_back(Lookup{std::move(name)});
  inventory.programFiles = listPresent(installFolder, programFiles);
  // Personal data is scanned in the install folder too, so both listings come from the same
  // folder.
  inventory.personalData = listPresent(installFolder, personalDataNames(installFolder));
  if (appData) {
    // Both paths are only built, never checked for presence. Without appData they are left
    // untouched.
    inventory.webViewCache = *appData / toPath(clientExecutable);
    inventory.legacyConfig = *appData / "Dovrel";
  }
  return inventory;
}

}  // namespace uninstaller
