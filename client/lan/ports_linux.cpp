/*
 * Reads the kernel's IPv4 then IPv6 TCP tables whole, feeding each text to appendProcNetListening;
 * an unopenable table is skipped.
 */
#include <fstream>
#include <sstream>

#include "lan/ports.hpp"

namespace lan {

std::vector<std::int64_t> ListeningPorts() {
  std::vector<std::int64_t> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    appendProcNetListening(text.str(), ports);
  }
  return ports;
}

}  // namespace lan
