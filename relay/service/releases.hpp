#pragma once
// The client release the relay offers: what the releases folder holds.
//
//   version.txt     the version, e.g. "4.7.0" (first line)
//   notes.txt       release notes shown to the user (optional)
//   Marlix.exe      the client executable
//   Marlix.exe.sig  its detached signature

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace relay {

struct ReleaseInfo {
  std::string version;
  std::string notes;
  /// Size of the executable; 0 when it is missing.
  std::uintmax_t size = 0;
};

class Releases {
 public:
  explicit Releases(std::filesystem::path folder) : folder_(std::move(folder)) {}

  /// The release on offer, read anew at every call; none without a usable
  /// version.txt.
  std::optional<ReleaseInfo> latest() const;
  std::filesystem::path executable() const { return folder_ / "Marlix.exe"; }
  std::filesystem::path signature() const { return folder_ / "Marlix.exe.sig"; }

 private:
  std::filesystem::path folder_;
};

}  // namespace relay
