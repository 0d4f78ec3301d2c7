#include "inventory.hpp"

#include <algorithm>
#include <system_error>

#include "files.hpp"

namespace fs = std::filesystem;

namespace uninstaller {
namespace {

constexpr std::string_view kLogSuffix = ".log";

Listing listPresent(const fs::path& folder, const std::vector<std::string>& names) {
  Listing listing;
  for (const std::string& name : names) {
    fs::path path = folder / toPath(name);
    if (!isPresent(path)) continue;
    const std::uint64_t size = entrySize(path);
    listing.total += size;
    listing.entries.push_back(Entry{std::move(path), size});
  }
  return listing;
}

}  // namespace

std::vector<std::string> programFileNames(std::string_view clientExecutable) {
  return {std::string(clientExecutable), "icon.ico", "说明.md", "启动Marlix.bat",
          "以管理员身份启动.bat"};
}

std::vector<std::string> personalDataNames(const fs::path& folder) {
  std::vector<std::string> names{"config.json", "config.dat", "data", "link-debug.log",
                                 "link-debug.log.old"};

  std::vector<std::string> logs;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (!error) {
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
      if (error) break;
      std::string name = pathText(it->path().filename());
      if (name.ends_with(kLogSuffix)) logs.push_back(std::move(name));
    }
  }
  // Byte order of UTF-8 is code-point order, the same on every platform.
  std::sort(logs.begin(), logs.end());
  for (std::string& log : logs) {
    if (std::find(names.begin(), names.end(), log) == names.end()) names.push_back(std::move(log));
  }
  return names;
}

Inventory takeInventory(const fs::path& installFolder, const std::optional<fs::path>& appData,
                        std::string_view clientExecutable) {
  Inventory inventory;
  inventory.programFiles = listPresent(installFolder, programFileNames(clientExecutable));
  inventory.personalData = listPresent(installFolder, personalDataNames(installFolder));
  if (appData) {
    inventory.webViewCache = *appData / toPath(clientExecutable);
    inventory.legacyConfig = *appData / "Dovrel";
  }
  return inventory;
}

}  // namespace uninstaller
