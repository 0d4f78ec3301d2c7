/*
 * Runs one uninstall: it parses the flags, finds its own folder, takes an inventory of the program
 * files, personal data and user-level caches, prints them, and asks three yes/no questions. It
 * then stops a running client and deletes or previews each chosen entry. If the folder ends up
 * holding only the uninstaller, it hands its own removal to a platform script instead of waiting
 * for Enter. removeEntry does the per-entry work and Questions answers every question with yes in
 * silent mode.
 */
#include "uninstaller.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

#include "files.hpp"
#include "flags.hpp"
#include "inventory.hpp"
#include "line_reader.hpp"
#include "platform.hpp"

namespace fs = std::filesystem;

namespace uninstaller {
namespace {

constexpr std::string_view kRule = "========================================";
constexpr std::string_view kManualRemoval = "卸载完成（请手动删除本卸载器文件）。\n";

void out(std::string_view text) { platform::writeOut(text); }

void printListing(std::string_view title, const Listing& listing) {
  out(std::string(title) + std::to_string(listing.entries.size()) + " 项，共 " +
      formatSize(listing.total) + "\n");
  for (const Entry& entry : listing.entries) out("    - " + pathText(entry.path) + "\n");
}

void printCache(const std::optional<fs::path>& path, std::string_view label) {
  // A cache that was never found or no longer exists prints nothing, so the heading may stand
  // alone.
  if (!path || !isPresent(*path)) return;
  out("    - " + pathText(*path) + "（" + std::string(label) + "，" +
      formatSize(entrySize(*path)) + "）\n");
}

enum class Mode { Delete, Preview };

void removeEntry(const Entry& entry, Mode mode) {
  // Whatever vanished since it was listed is skipped without a word.
  if (!isPresent(entry.path, entry.links)) return;
  const std::string text = pathText(entry.path);
  if (mode == Mode::Preview) {
    out("  [预览] 删除 " + text + "（" + formatSize(entrySize(entry.path, entry.links)) + "）\n");
    return;
  }
  // A failure only prints removeTree's message; the caller's loop goes on with the next entry, and
  // the run still returns 0.
  if (std::optional<std::string> failure = removeTree(entry.path)) {
    out("  ! 删除失败 " + text + "：" + *failure + "\n");
  } else {
    out("  ✓ 已删除 " + text + "\n");
  }
}

class Questions {
 public:
  explicit Questions(bool silent) : silent_(silent), input_(platform::readIn) {}

  bool ask(std::string_view question) {
    if (silent_) return true;
    out(std::string(question) + " [Y/n] ");
    // Passes true as the default, matching the "[Y/n]" prompt and the "Enter = default" hint
    // printed before the questions.
    return answerIsYes(input_.readLine(), true);
  }

  void waitForEnter() {
    out("按回车退出...");
    input_.readLine();
  }

 private:
  bool silent_;
  LineReader input_;
};

}  // namespace

int run(const std::vector<std::string>& args) {
  // Help prints the usage to standard output and exits 0; any other flag error goes to standard
  // error with the usage and exits 2.
  const std::expected<Options, FlagStop> parsed = parseFlags(args);
  if (!parsed) {
    if (parsed.error().kind == FlagStop::Kind::Help) {
      platform::writeOut(usageText());
      return 0;
    }
    platform::writeErr(parsed.error().message + "\n" + usageText());
    return 2;
  }
  const Options options = *parsed;
  const Mode mode = options.dryRun ? Mode::Preview : Mode::Delete;

  const fs::path executable = platform::executablePath();
  if (executable.empty()) {
    platform::writeErr("找不到卸载程序自身的位置，无法继续。\n");
    return 1;
  }
  // The inventory and the final entry count are both taken from this folder, the one holding the
  // running executable.
  const fs::path folder = executable.parent_path();

  out(std::string(kRule) + "\n        Marlix 卸载程序\n" + std::string(kRule) + "\n");
  out("安装目录：" + pathText(folder) + "\n\n");

  const std::string_view client = platform::clientExecutableName();
  const Inventory inventory = takeInventory(folder, platform::roamingAppData(), client);

  out("将要处理的文件：\n");
  printListing("  程序本体：", inventory.programFiles);
  printListing("  个人数据：", inventory.personalData);
  out("  用户级缓存：\n");
  printCache(inventory.webViewCache, "WebView2 界面缓存");
  printCache(inventory.legacyConfig, "旧版配置");
  out("\n");

  if (!options.silent) out("请选择要删除的内容（回车 = 使用默认值）：\n");
  Questions questions(options.silent);
  const bool removeProgram = questions.ask("1) 删除程序本体（" + std::string(client) + " 等）？");
  const bool removeData = questions.ask("2) 同时删除个人数据（登录状态、房间记录、日志）？");
  const bool removeCaches = questions.ask("3) 同时清理系统里的缓存目录（WebView2 / 旧配置）？");

  if (!removeProgram && !removeData && !removeCaches) {
    out("\n没有选择任何内容，已取消。\n");
    questions.waitForEnter();
    return 0;
  }

  // Only a real deletion stops the client, and only once at least one answer was yes; a preview
  // leaves it running.
  if (mode == Mode::Delete && platform::clientRunning()) {
    out("\nMarlix 正在运行，正在关闭...\n");
    platform::stopClient();
    out("已关闭 Marlix\n");
  }
  out("\n");

  if (removeProgram) {
    out("删除程序本体：\n");
    for (const Entry& entry : inventory.programFiles.entries) removeEntry(entry, mode);
  }
  if (removeData) {
    out("删除个人数据：\n");
    for (const Entry& entry : inventory.personalData.entries) removeEntry(entry, mode);
  }
  if (removeCaches) {
    out("清理用户级缓存：\n");
    for (const auto& cache : {inventory.webViewCache, inventory.legacyConfig}) {
      // Caches are wrapped as entries with default links, so they go through the same presence
      // check, preview and removal as listed files.
      if (cache) removeEntry(Entry{*cache}, mode);
    }
  }

  // A count of one means only the uninstaller is left. The function returns without waiting for
  // Enter so that the process ends before the script's delay runs out and the script deletes the
  // executable.
  if (mode == Mode::Delete && removeProgram && countEntries(folder) == 1u) {
    out("\n安装目录只剩卸载器自身，正在移除...\n");
    if (!platform::startSelfRemoval(executable, folder)) {
      out(kManualRemoval);
      return 0;
    }
    out("卸载完成，窗口即将关闭。\n");
    return 0;
  }

  out("\n完成。\n");
  if (mode == Mode::Preview) out("（这是预览模式，没有真正删除任何东西）\n");
  questions.waitForEnter();
  return 0;
}

}  // namespace uninstaller
