#pragma once
// The command line: two boolean flags in the usual forms ("-silent",
// "--silent", "-silent=false"). Parsing stops at the first argument that is
// not a flag, or after "--"; the rest is ignored.

#include <expected>
#include <string>
#include <vector>

namespace uninstaller {

struct Options {
  bool silent = false;  ///< Answer every question yes without showing it.
  bool dryRun = false;  ///< Only show what would be deleted.
};

/// Why parsing did not produce options: help was asked for, or an argument
/// is wrong (message says which).
struct FlagStop {
  enum class Kind { Help, Error };
  Kind kind;
  std::string message;
};

std::expected<Options, FlagStop> parseFlags(const std::vector<std::string>& args);

/// The usage summary with both flags and their help texts.
std::string usageText();

}  // namespace uninstaller
