#include "shell/page_assets.hpp"

#include <algorithm>
#include <cstddef>
#include <span>

// Written at build time by cmake/EmbedFiles.cmake; sorted by path.
namespace shell::page_data {
extern const PageAsset kAssets[];
extern const std::size_t kAssetCount;
}  // namespace shell::page_data

namespace shell {

const PageAsset* findPageAsset(std::string_view requestPath) {
  requestPath = requestPath.substr(0, requestPath.find_first_of("?#"));
  if (requestPath.starts_with('/')) requestPath.remove_prefix(1);
  if (requestPath.empty()) requestPath = "index.html";

  // Exact match only: a path that climbs with ".." or differs in case names
  // no file, whatever a file system would make of it.
  const std::span<const PageAsset> assets(page_data::kAssets, page_data::kAssetCount);
  const auto it = std::lower_bound(
      assets.begin(), assets.end(), requestPath,
      [](const PageAsset& asset, std::string_view path) { return asset.path < path; });
  if (it == assets.end() || it->path != requestPath) return nullptr;
  return &*it;
}

}  // namespace shell
