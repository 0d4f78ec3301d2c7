// Prints the bridge's scripts as JSON for tests/shell_bridge_script_test.mjs,
// which runs them in a JavaScript engine: the bootstrap script, settlements
// of the calls 1… that the test makes in order, and one event.

#include <cstdio>
#include <string>
#include <vector>

#include "app/bindings.hpp"
#include "shell/bridge.hpp"

int main() {
  using marlix::CallResult;
  using marlix::Json;
  std::vector<std::string> names;
  for (const auto& op : marlix::Bindings::instance().operations()) names.push_back(op.name);

  const std::vector<std::string> texts = {
      "</script><script>globalThis.hacked = 1</script>", "'); globalThis.hacked = 2//",
      "\"); globalThis.hacked = 3//", "\u2028\u2029", "中文 🎮", "${globalThis.hacked = 4}",
  };
  Json settles = Json::array();
  std::uint64_t id = 1;
  for (const std::string& text : texts) {
    settles.push_back({{"id", id}, {"ok", true}, {"value", text},
                       {"script", shell::settleScript(id, {CallResult::Kind::Ok, Json(text).dump()})}});
    ++id;
    settles.push_back({{"id", id}, {"ok", false}, {"value", text},
                       {"script", shell::settleScript(id, {CallResult::Kind::Failed, text})}});
    ++id;
  }
  const Json room = {{"id", "A1B2C3"}, {"members", Json::array()}, {"note", "</script>"}};
  settles.push_back({{"id", id}, {"ok", true}, {"value", room},
                     {"script", shell::settleScript(id, {CallResult::Kind::Ok, room.dump()})}});

  const Json out = {
      {"bootstrap", shell::bootstrapScript("(text) => globalThis.posted.push(text)", names)},
      {"names", names},
      {"settles", settles},
      {"emit", shell::emitScript("tray-action", R"("show")")},
  };
  std::fputs(out.dump().c_str(), stdout);
  return 0;
}
