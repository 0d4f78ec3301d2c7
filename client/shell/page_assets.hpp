#pragma once
// The page's files, built from client/frontend and embedded in the
// executable at build time: nothing is read from disk at run time. The build
// (cmake/EmbedPage.cmake) writes the table; the marlix_page library holds it
// with this lookup.

#include <string_view>

namespace shell {

struct PageAsset {
  /// Path below the page's root, without a leading "/": "index.html",
  /// "assets/index-1a2b3c.js".
  std::string_view path;
  /// Its MIME type, with "; charset=utf-8" for text.
  std::string_view mime;
  /// The file's contents exactly as built (not NUL-terminated), in static
  /// storage for the whole run.
  std::string_view bytes;
};

/// The asset at a request path ("/" and "" mean "index.html"; a leading "/"
/// and any query or fragment are ignored); nullptr when there is none. Paths
/// match exactly: no case folding, no "." or ".." resolution, no percent
/// decoding. Safe from any thread; allocates nothing and does not throw.
const PageAsset* findPageAsset(std::string_view requestPath);

}  // namespace shell
