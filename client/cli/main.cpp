// marlix-cli: the client's operations from a console, for scripts, tests and
// machines without a screen. Beside the client it shares its "config.dat".

#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/bindings.hpp"
#include "cli/host.hpp"
#include "platform/system.hpp"

namespace {

// Usage text, written to stdout when help is asked for and to stderr (with exit code 2) on any
// command line that matches nothing.
constexpr const char* kUsage =
    "usage:\n"
    "  marlix-cli list                  the operations and their parameters\n"
    "  marlix-cli call NAME [ARG...]    run one operation; each ARG is one JSON value,\n"
    "                                   e.g. marlix-cli call Login '\"me\"' '\"secret\"' true\n"
    "  marlix-cli host --game-port N    host a room for a game server on this machine\n";

// Builds the whole listing in one string, one signature per operation and line, and writes it out
// at once.
int list() {
  std::string out;
  for (const marlix::Operation& op : marlix::Bindings::instance().operations()) {
    out += marlix::signature(op);
    out += '\n';
  }
  platform::writeStdout(out);
  return 0;
}

// Each raw word must parse as one JSON value, with exceptions off. A bad word exits with 2 before
// any app is made. Otherwise the operation's text goes to stdout with 0 on Ok, and to stderr with
// 1 on any other kind.
int call(const std::string& name, const std::vector<std::string>& rawArgs) {
  marlix::Json args = marlix::Json::array();
  for (std::size_t i = 0; i < rawArgs.size(); ++i) {
    marlix::Json value = marlix::Json::parse(rawArgs[i], nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) {
      platform::writeStderr("argument " + std::to_string(i + 1) + " is not a JSON value: " + rawArgs[i] +
                            "\n(text is written in double quotes, e.g. '\"name\"')\n");
      return 2;
    }
    args.push_back(std::move(value));
  }
  auto app = marlix::NewApp();
  const marlix::CallResult result = marlix::Bindings::instance().call(*app, name, args);
  if (result.kind == marlix::CallResult::Kind::Ok) {
    platform::writeStdout(result.text + "\n");
    return 0;
  }
  platform::writeStderr(result.text + "\n");
  return 1;
}

// args[0] is the program itself. "list" takes no further words, "call" needs a name, and "host"
// gets every word after it. For example, "marlix-cli call Login" runs call("Login", {}).
int run(const std::vector<std::string>& args) {
  if (args.size() >= 2 && args[1] == "list" && args.size() == 2) return list();
  if (args.size() >= 2 && args[1] == "host") {
    return hostCommand(std::vector<std::string>(args.begin() + 2, args.end()));
  }
  if (args.size() >= 3 && args[1] == "call") {
    return call(args[2], std::vector<std::string>(args.begin() + 3, args.end()));
  }
  if (args.size() == 2 && (args[1] == "-h" || args[1] == "--help" || args[1] == "help")) {
    platform::writeStdout(kUsage);
    return 0;
  }
  platform::writeStderr(kUsage);
  return 2;
}

}  // namespace

// An exception escaping any command becomes one "marlix-cli: " line on stderr and exit code 1.
int main(int argc, char** argv) {
  try {
    return run(platform::commandLineArgs(argc, argv));
  } catch (const std::exception& e) {
    platform::writeStderr(std::string("marlix-cli: ") + e.what() + "\n");
    return 1;
  }
}
