/*
 * Parses the uninstaller's command line against a table of flags, each tied through a member
 * pointer to the Options field it sets. The usage text is built from the same table. Arguments are
 * read left to right until the first non-flag or "--". A help request or a bad argument ends
 * parsing at once with a FlagStop.
 */
#include "flags.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace uninstaller {
namespace {

struct FlagInfo {
  std::string_view name;
  std::string_view help;
  // A member pointer into Options, so one assignment in parseFlags serves every flag.
  bool Options::*field;
};

// In name order, which is also the order of the usage summary.
constexpr std::array<FlagInfo, 2> kFlags{{
    {"dry-run", "只显示会删什么，不实际删除", &Options::dryRun},
    {"silent", "全部删除，不询问", &Options::silent},
}};

std::optional<bool> parseBool(std::string_view text) {
  // Only these exact spellings are accepted. Anything else, including an empty value, gives
  // nullopt.
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

std::unexpected<FlagStop> error(std::string message) {
  return std::unexpected(FlagStop{FlagStop::Kind::Error, std::move(message)});
}

}  // namespace

std::expected<Options, FlagStop> parseFlags(const std::vector<std::string>& args) {
  Options options;
  for (const std::string& arg : args) {
    // An argument shorter than two characters, or one not starting with '-', ends the flags
    // quietly. So "-" alone and "extra" stop parsing without an error.
    if (arg.size() < 2 || arg[0] != '-') break;
    const std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags.

    const std::string_view body = std::string_view(arg).substr(dashes);
    // The name must follow the one or two dashes at once, so "---silent" and "-=x" are format
    // errors.
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return error("参数格式错误：" + arg);
    }
    const std::size_t equals = body.find('=');
    const std::string_view name = body.substr(0, equals);
    // Help wins over anything read before it. A value, as in "-help=1", is not examined.
    if (name == "h" || name == "help") {
      return std::unexpected(FlagStop{FlagStop::Kind::Help, {}});
    }

    const FlagInfo* flag = nullptr;
    for (const FlagInfo& candidate : kFlags) {
      // The match is exact and case-sensitive.
      if (candidate.name == name) flag = &candidate;
    }
    if (flag == nullptr) return error("未定义的参数：-" + std::string(name));

    bool value = true;
    if (equals != std::string_view::npos) {
      const std::string_view text = body.substr(equals + 1);
      const std::optional<bool> parsed = parseBool(text);
      if (!parsed) {
        return error("参数 -" + std::string(name) + " 的值无效：\"" + std::string(text) + "\"");
      }
      value = *parsed;
    }
    // Assigns through the member pointer. A repeated flag overwrites its earlier value.
    options.*(flag->field) = value;
  }
  return options;
}

std::string usageText() {
  std::string text = "用法：MarlixUninstall [选项]\n";
  for (const FlagInfo& flag : kFlags) {
    text += "  -";
    text += flag.name;
    text += "\n        ";
    text += flag.help;
    text += "\n";
  }
  return text;
}

}  // namespace uninstaller
