/*
 * Turns command-line arguments and environment variables into Options through one table of flags,
 * each pairing a name, an environment variable, a help text and a function that parses and stores
 * its value. parseCommandLine first collects name-value pairs and rejects unknown names, then
 * walks the table so each flag takes its command-line value or else its environment value; usage
 * prints the same table. The small parsers report what they expected, and the caller puts the flag
 * name in front of that text.
 */
#include "core/options.hpp"

#include <charconv>
#include <map>

namespace relay {
namespace {

// One option: value is the placeholder shown in usage, and apply either stores the parsed text in
// Options or returns the text that follows "<name> takes".
struct Flag {
  const char* name;
  const char* env;
  const char* value;
  const char* help;
  std::function<std::expected<void, std::string>(Options&, const std::string&)> apply;
};

// The whole text as an unsigned decimal: empty text, a sign, spaces, trailing characters or a
// value past 64 bits all give none.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Zero passes; the help texts give it the meaning of any free port.
std::expected<std::uint16_t, std::string> port(const std::string& text) {
  const auto value = number(text);
  if (!value || *value > 65535) return std::unexpected("a port from 0 to 65535, not \"" + text + "\"");
  return static_cast<std::uint16_t>(*value);
}

std::expected<std::chrono::milliseconds, std::string> duration(const std::string& text) {
  std::string_view digits = text;
  std::uint64_t scale = 1000;
  // "ms" is tested first because it also ends in "s"; text with no suffix counts as seconds, so
  // "30s" and "30" both give 30000 ms and "500ms" gives 500.
  if (digits.ends_with("ms")) {
    digits.remove_suffix(2);
    scale = 1;
  } else if (digits.ends_with("s")) {
    digits.remove_suffix(1);
  }
  const auto value = number(digits);
  // Zero is refused; the upper bound is checked on the number as written, before it is scaled.
  if (!value || *value == 0 || *value > 24ull * 3600 * 1000) {
    return std::unexpected("a duration such as 30s or 500ms, not \"" + text + "\"");
  }
  return std::chrono::milliseconds(*value * scale);
}

std::expected<std::size_t, std::string> count(const std::string& text) {
  const auto value = number(text);
  // Accepts 1 to 1,000,000; zero is refused for every flag that uses this parser.
  if (!value || *value == 0 || *value > 1'000'000) return std::unexpected("a positive number, not \"" + text + "\"");
  return static_cast<std::size_t>(*value);
}

// Wraps a parser into an apply function for the member that field points at; the member changes
// only when parsing succeeds, and otherwise the parser's text becomes the error.
template <class T, class Parse>
auto setter(T Options::*field, Parse parse) {
  return [field, parse](Options& options, const std::string& text) -> std::expected<void, std::string> {
    auto value = parse(text);
    if (!value) return std::unexpected(value.error());
    options.*field = *value;
    return {};
  };
}

// Any text is stored as given, the empty string included, so these flags never fail.
auto textSetter(std::string Options::*field) {
  return [field](Options& options, const std::string& text) -> std::expected<void, std::string> {
    options.*field = text;
    return {};
  };
}

auto smtpSetter(std::string SmtpSettings::*field) {
  return [field](Options& options, const std::string& text) -> std::expected<void, std::string> {
    options.smtp.*field = text;
    return {};
  };
}

// Built once on first use; its order is the order in which flags are applied, in which the first
// failing one is reported, and in which usage lists them.
const std::vector<Flag>& flags() {
  static const std::vector<Flag> table = {
      {"--listen", "MARLIX_RELAY_LISTEN", "ADDR",
       "address all listeners bind to (default 127.0.0.1; 0.0.0.0 or :: for every interface)",
       textSetter(&Options::bindHost)},
      {"--http-port", "MARLIX_RELAY_HTTP_PORT", "N", "HTTP/JSON API port (default 9100; 0 = any free port)",
       setter(&Options::httpPort, port)},
      {"--link-port", "MARLIX_RELAY_LINK_PORT", "N", "relay-link port for hosts (default 9102; 0 = any free port)",
       setter(&Options::linkPort, port)},
      {"--join-ports", "MARLIX_RELAY_JOIN_PORTS", "A-B",
       "range of rooms' join ports (default 30000-30199; 0 = any free port per room)",
       [](Options& options, const std::string& text) -> std::expected<void, std::string> {
         // A lone 0 asks for any free port per room; it must be handled here because the range
         // check below refuses a first port of 0.
         if (text == "0") {
           options.joinFirst = options.joinLast = 0;
           return {};
         }
         const std::size_t dash = text.find('-');
         const auto first = number(text.substr(0, dash));
         // Without a dash the single number is both ends, so "30000" means 30000-30000;
         // "30199-30000" fails because first exceeds last.
         const auto last = dash == std::string::npos ? first : number(text.substr(dash + 1));
         if (!first || !last || *first < 1 || *last > 65535 || *first > *last) {
           return std::unexpected("a range such as 30000-30199, not \"" + text + "\"");
         }
         options.joinFirst = static_cast<std::uint16_t>(*first);
         options.joinLast = static_cast<std::uint16_t>(*last);
         return {};
       }},
      {"--public-host", "MARLIX_RELAY_PUBLIC_HOST", "NAME",
       "host name or address clients reach this relay by (default: the listen address; required with 0.0.0.0)",
       textSetter(&Options::publicHost)},
      {"--db", "MARLIX_RELAY_DB", "PATH", "SQLite database file (default marlix-relay.db; :memory: keeps nothing)",
       textSetter(&Options::database)},
      {"--releases", "MARLIX_RELAY_RELEASES", "DIR",
       "folder with version.txt, notes.txt, Marlix.exe and Marlix.exe.sig (default releases)",
       textSetter(&Options::releases)},
      {"--smtp-url", "MARLIX_RELAY_SMTP_URL", "URL",
       "mail server for e-mail codes, smtps://host:465 or smtp://host:587 (STARTTLS); unset: codes are shown",
       smtpSetter(&SmtpSettings::url)},
      {"--smtp-user", "MARLIX_RELAY_SMTP_USER", "NAME", "mail server user name", smtpSetter(&SmtpSettings::user)},
      {"--smtp-password", "MARLIX_RELAY_SMTP_PASSWORD", "TEXT",
       "mail server password (prefer the environment variable: flags show in process lists)",
       smtpSetter(&SmtpSettings::password)},
      {"--smtp-from", "MARLIX_RELAY_SMTP_FROM", "ADDRESS", "sender address of code mails",
       smtpSetter(&SmtpSettings::from)},
      {"--max-conns-per-ip", "MARLIX_RELAY_MAX_CONNS_PER_IP", "N",
       "relay connections (links and players) one address may hold at once (default 32)",
       setter(&Options::maxConnectionsPerAddress, count)},
      {"--max-streams-per-room", "MARLIX_RELAY_MAX_STREAMS_PER_ROOM", "N",
       "player connections one room may have open at once (default 256)", setter(&Options::maxStreamsPerRoom, count)},
      {"--http-threads", "MARLIX_RELAY_HTTP_THREADS", "N", "threads answering HTTP requests (default 16)",
       setter(&Options::httpThreads, count)},
      {"--member-timeout", "MARLIX_RELAY_MEMBER_TIMEOUT", "DUR",
       "drop room members not heard from for this long (default 30s)", setter(&Options::memberTimeout, duration)},
      {"--ping-interval", "MARLIX_RELAY_PING_INTERVAL", "DUR", "PING on every relay link this often (default 15s)",
       setter(&Options::pingInterval, duration)},
      {"--link-timeout", "MARLIX_RELAY_LINK_TIMEOUT", "DUR",
       "drop a relay link silent for this long (default 45s)", setter(&Options::linkTimeout, duration)},
      {"--handshake-timeout", "MARLIX_RELAY_HANDSHAKE_TIMEOUT", "DUR",
       "time a new link has for its handshake line (default 4s)", setter(&Options::handshakeTimeout, duration)},
  };
  return table;
}

}  // namespace

std::expected<CommandLine, std::string> parseCommandLine(
    const std::vector<std::string>& args, const std::function<std::optional<std::string>(const char*)>& getenv) {
  CommandLine line;
  std::map<std::string, std::string> given;
  // Every argument is read as a name followed by a value, either after "=" in the same argument or
  // as the next argument, which is taken even if it starts with a dash.
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // Help ends parsing at once, before later arguments or any environment variable are looked at.
    if (arg == "-h" || arg == "--help") {
      line.help = true;
      return line;
    }
    std::string value;
    const std::size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return std::unexpected(arg + " needs a value (see --help)");
    }
    // A repeated name keeps its last value.
    given[arg] = value;
  }
  // Names are checked only after all are collected, and the map's sorted order decides which
  // unknown name is reported.
  for (const auto& [name, value] : given) {
    const bool known = std::any_of(flags().begin(), flags().end(), [&](const Flag& f) { return name == f.name; });
    if (!known) return std::unexpected("unknown option " + name + " (see --help)");
  }
  for (const Flag& flag : flags()) {
    std::optional<std::string> value;
    if (const auto it = given.find(flag.name); it != given.end()) {
      value = it->second;
    } else {
      // The environment is read only for flags absent from the command line, so a flag wins; an
      // empty variable still counts as set and is parsed.
      value = getenv(flag.env);
    }
    if (!value) continue;
    if (auto applied = flag.apply(line.options, *value); !applied) {
      return std::unexpected(std::string(flag.name) + " takes " + applied.error());
    }
  }
  // These checks run after every flag is applied, since url and from may each come from either
  // source.
  const SmtpSettings& smtp = line.options.smtp;
  if (!smtp.url.empty() && smtp.from.empty()) return std::unexpected(std::string("--smtp-url needs --smtp-from"));
  if (!smtp.url.empty() && !smtp.url.starts_with("smtp://") && !smtp.url.starts_with("smtps://")) {
    return std::unexpected(std::string("--smtp-url must begin with smtp:// or smtps://"));
  }
  return line;
}

// Each flag prints as its name and placeholder, then its indented help and its environment
// variable in brackets.
std::string usage() {
  std::string text =
      "usage: marlix-relay [OPTION VALUE]...\n"
      "The Marlix relay service: accounts, profiles and rooms over HTTP/JSON, and the TCP relay\n"
      "that carries players' connections to the host of a room.\n\n"
      "Every option may also be given by the environment variable shown; a flag wins.\n\n";
  for (const Flag& flag : flags()) {
    text += "  ";
    text += flag.name;
    text += " ";
    text += flag.value;
    text += "\n      ";
    text += flag.help;
    text += "\n      [";
    text += flag.env;
    text += "]\n";
  }
  text += "  -h, --help\n      this text\n";
  return text;
}

}  // namespace relay
