#include "platform/elevated.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>

namespace lan {

bool Elevated() { return ::geteuid() == 0; }

}  // namespace lan

namespace platform {

bool relaunchElevated(const std::optional<std::string>& /*parameters*/) noexcept {
  // There is no elevation prompt to ask for; the caller carries on as it is.
  return false;
}

std::vector<std::string> processArguments() noexcept {
  try {
    // The kernel keeps the arguments as the process received them, each
    // ended by a zero byte.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> args;
    std::string::size_type start = 0;
    while (start < all.size()) {
      std::string::size_type end = all.find('\0', start);
      if (end == std::string::npos) end = all.size();
      args.emplace_back(all, start, end - start);
      start = end + 1;
    }
    return args;
  } catch (...) {
    return {};
  }
}

}  // namespace platform
