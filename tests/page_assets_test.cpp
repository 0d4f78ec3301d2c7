#include "shell/page_assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The tables the build writes: the page's (behind findPageAsset) and one for
// a folder of every kind of file, made by tests/CMakeLists.txt.
namespace shell::page_data {
extern const PageAsset kAssets[];
extern const std::size_t kAssetCount;
}  // namespace shell::page_data
namespace page_fixture {
extern const shell::PageAsset kAssets[];
extern const std::size_t kAssetCount;
}  // namespace page_fixture

namespace {

namespace fs = std::filesystem;
using shell::findPageAsset;
using shell::PageAsset;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// Every regular file below `root`, by its "/"-separated path, in byte order.
std::map<std::string, fs::path> filesBelow(const fs::path& root) {
  std::map<std::string, fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      files.emplace(entry.path().lexically_relative(root).generic_string(), entry.path());
    }
  }
  return files;
}

/// A table entry for a failure message, without its bytes.
std::string describe(const PageAsset& asset) {
  return std::string(asset.path) + " (" + std::string(asset.mime) + ", " +
         std::to_string(asset.bytes.size()) + " bytes)";
}

std::string_view mimeFor(std::string_view path) {
  static const std::map<std::string_view, std::string_view> byExtension = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".ico", "image/x-icon"},              {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) {
    return "application/octet-stream";
  }
  const auto it = byExtension.find(path.substr(dot));
  return it == byExtension.end() ? "application/octet-stream" : it->second;
}

// --- The page as built from client/frontend --------------------------------

TEST(PageAssets, RootAndIndexFormsAllGiveIndexHtml) {
  const PageAsset* index = findPageAsset("index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->path, "index.html");
  EXPECT_EQ(index->mime, "text/html; charset=utf-8");
  EXPECT_NE(index->bytes.find("<html"), std::string_view::npos);

  for (std::string_view request :
       {"/", "", "/index.html", "/index.html?x=1#y", "/?x=1", "#top", "?", "/index.html#"}) {
    EXPECT_EQ(findPageAsset(request), index) << "request \"" << request << "\"";
  }
}

TEST(PageAssets, OnlyExactPathsAreFound) {
  for (std::string_view request :
       {"/missing", "missing", "assets/../index.html", "/assets/../index.html",
        "./index.html", "//index.html", "index.html/", "INDEX.HTML", "/Index.html",
        "index.htm", "index.html.", "/assets", "/assets/", "assets", "/index.html%00",
        "\\index.html"}) {
    EXPECT_EQ(findPageAsset(request), nullptr) << "request \"" << request << "\"";
  }
}

TEST(PageAssets, EveryFileOfDistIsEmbeddedByteForByte) {
  const auto files = filesBelow(MARLIX_PAGE_DIST);
  ASSERT_TRUE(files.contains("index.html")) << "no page built in " << MARLIX_PAGE_DIST;

  // As many entries as files: an entry left from an older build of the page
  // would mean the program serves something that is no longer there.
  EXPECT_EQ(shell::page_data::kAssetCount, files.size());
  for (const auto& [path, onDisk] : files) {
    for (const std::string& request : {path, "/" + path, "/" + path + "?v=2"}) {
      const PageAsset* asset = findPageAsset(request);
      ASSERT_NE(asset, nullptr) << "request \"" << request << "\"";
      EXPECT_EQ(asset->path, path);
      EXPECT_EQ(asset->mime, mimeFor(path)) << path;
      EXPECT_TRUE(asset->bytes == readFile(onDisk)) << describe(*asset) << " differs from " << onDisk;
    }
  }
}

TEST(PageAssets, EveryAssetThatIndexHtmlReferencesIsFound) {
  const PageAsset* index = findPageAsset("/");
  ASSERT_NE(index, nullptr);
  const std::string html(index->bytes);

  // The shell serves the page at the root, so "./assets/x" and "/assets/x"
  // both ask for "/assets/x".
  const std::regex reference(R"re((?:src|href)="(\.?/assets/[^"]+)")re");
  std::vector<std::string> mimes;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), reference);
       it != std::sregex_iterator(); ++it) {
    std::string url = (*it)[1];
    if (url.starts_with("./")) url.erase(0, 1);
    const PageAsset* asset = findPageAsset(url);
    ASSERT_NE(asset, nullptr) << "index.html refers to " << (*it)[1] << ", which is not embedded";
    EXPECT_FALSE(asset->bytes.empty()) << url;
    mimes.emplace_back(asset->mime);
  }
  std::ranges::sort(mimes);
  // The build gives the page one script module and one style sheet.
  EXPECT_TRUE(std::ranges::binary_search(mimes, std::string("text/javascript; charset=utf-8")))
      << html;
  EXPECT_TRUE(std::ranges::binary_search(mimes, std::string("text/css; charset=utf-8"))) << html;
}

// --- The embedding step on a folder with every kind of file ----------------

TEST(EmbedFiles, TableHoldsEveryFileSortedWithItsTypeAndExactBytes) {
  struct Row {
    std::string_view path;
    std::string_view mime;
  };
  // In byte order, as the lookup's search needs: capitals before lower case.
  const Row expected[] = {
      {"LICENSE", "application/octet-stream"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"archive.tar.gz", "application/octet-stream"},
      {"data.json", "application/json"},
      {"empty.txt", "text/plain; charset=utf-8"},
      {"favicon.ico", "image/x-icon"},
      {"fonts/face.woff2", "font/woff2"},
      {"img/UPPER.PNG", "image/png"},
      {"img/icon.png", "image/png"},
      {"index.html", "text/html; charset=utf-8"},
      {"logo.svg", "image/svg+xml"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"v1.2/readme", "application/octet-stream"},
  };
  const std::span<const PageAsset> table(page_fixture::kAssets, page_fixture::kAssetCount);
  ASSERT_EQ(table.size(), std::size(expected));
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].path, expected[i].path) << "row " << i;
    EXPECT_EQ(table[i].mime, expected[i].mime) << table[i].path;
    const std::string onDisk = readFile(fs::path(MARLIX_PAGE_FIXTURE) / std::string(table[i].path));
    EXPECT_TRUE(table[i].bytes == onDisk) << describe(table[i]) << " differs from the file";
  }
  // The PNG holds NUL bytes and bytes above 0x7f; an embedding that stopped
  // at a NUL or mangled high bytes would show here as well as above.
  const auto png = std::ranges::find(table, std::string_view("img/icon.png"), &PageAsset::path);
  ASSERT_NE(png, table.end());
  EXPECT_NE(png->bytes.find('\0'), std::string_view::npos);
  EXPECT_TRUE(png->bytes.starts_with("\x89PNG\r\n\x1a\n"));
}

}  // namespace
