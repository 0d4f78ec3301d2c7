/*
 * Unit tests pin down how listening TCP ports are read from Windows netstat output and from Linux
 * /proc/net/tcp and tcp6 tables, and how suggestGamePorts turns such ports into game-port
 * suggestions. Each test feeds fixed text or port lists and compares the exact ordered result, so
 * order, duplicates and range limits are all part of what is checked.
 */
#include <gtest/gtest.h>

#include "app/rooms_util.hpp"
#include "lan/ports.hpp"

namespace {

using Ports = std::vector<std::int64_t>;

// Wraps the rows in the header lines netstat prints before its table, with CRLF line ends, so the
// parser must skip those lines and the carriage returns.
std::string netstat(const std::vector<std::string>& rows) {
  std::string text =
      "\r\nActive Connections\r\n\r\n  Proto  Local Address          Foreign Address        State           PID\r\n";
  for (const auto& row : rows) text += row + "\r\n";
  return text;
}

TEST(GamePorts, NetstatTableGivesListeningPortsInOrder) {
  const std::string table = netstat({
      "  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING       1020",
      "  TCP    0.0.0.0:445            0.0.0.0:0              LISTENING       4",
      "  TCP    0.0.0.0:25565          0.0.0.0:0              LISTENING       9000",
      "  TCP    127.0.0.1:50000        127.0.0.1:50001        ESTABLISHED     77",
      "  TCP    0.0.0.0:8080           0.0.0.0:0              listening       12",
      "  TCP    [::]:9100              [::]:0                 LISTENING       13",
      "  TCP    192.168.1.5:25565      0.0.0.0:0              LISTENING       9000",
      "  TCP    nocolon                0.0.0.0:0              LISTENING       1",
      "  TCP    0.0.0.0:http           0.0.0.0:0              LISTENING       1",
      "  TCP    0.0.0.0:0              0.0.0.0:0              LISTENING       1",
      "  TCP    0.0.0.0:65535          0.0.0.0:0              LISTENING       1",
      "  TCP    0.0.0.0:65536          0.0.0.0:0              LISTENING       1",
      "  TCP    0.0.0.0:70000          0.0.0.0:0              LISTENING       1",
      "LISTENING 1",
  });
  // Kept: 135, 445, 25565, the lower-case listening row 8080, the IPv6 row 9100 and 65535. Left
  // out: the established row, the second 25565, the row without a port, the row with a port that
  // is not numeric, port 0, ports above 65535, and the last row, which has no address.
  EXPECT_EQ(lan::parseNetstatListening(table), (Ports{135, 445, 25565, 8080, 9100, 65535}));
  EXPECT_EQ(lan::parseNetstatListening(""), Ports{});
}

// Only rows in state 0A count. The third tcp row is in state 01, and the fourth has a five-digit
// hex port, which needs more than 16 bits. The first tcp6 port is already in ports from the tcp
// table, so appending keeps each port once.
TEST(GamePorts, ProcTablesGiveListeningPorts) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:238C 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
      "   1: 00000000:63DD 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 2 1\n"
      "   2: 0100007F:C350 0100007F:C351 01 00000000:00000000 00:00000000 00000000     0        0 3 1\n"
      "   3: 0100007F:1FFFF 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4 1\n";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st\n"
      "   0: 00000000000000000000000000000000:63DD 00000000000000000000000000000000:0000 0A\n"
      "   1: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A\n";
  Ports ports;
  lan::appendProcNetListening(tcp, ports);
  lan::appendProcNetListening(tcp6, ports);
  EXPECT_EQ(ports, (Ports{9100, 25565, 8080}));
}

TEST(GamePorts, SuggestionsPreferTheUsualPortsAndLeaveOutTheRest) {
  const Ports fixedExclusions{9100, 7000, 51821};
  Ports twenty;
  for (std::int64_t p = 30000; p < 30020; ++p) twenty.push_back(p);
  // Twenty listening ports from 30000 must give only the first twelve, in their listed order.
  Ports twentyExpected(twenty.begin(), twenty.begin() + 12);

  const struct {
    const char* name;
    Ports listening;
    Ports excluded;
    Ports expected;
  } cases[] = {
      {"duplicates, low ports and exclusions", {135, 445, 25565, 8080, 9100, 25565}, fixedExclusions, {25565, 8080}},
      {"preferred port moves to the front", {8080, 25566}, fixedExclusions, {25566, 8080}},
      {"both preferred ports in their order", {25566, 25565}, fixedExclusions, {25565, 25566}},
      {"the room's own ports", {25565, 7001, 8080}, {9100, 7000, 51821, 7001, 25565}, {8080}},
      {"range ends", {1023, 1024, 65535, 65536}, fixedExclusions, {1024, 65535}},
      {"cap of twelve", twenty, fixedExclusions, twentyExpected},
      {"nothing listens", {}, fixedExclusions, {}},
  };
  // Across the cases, ports below 1024 or above 65535 and excluded ports are dropped, and
  // duplicates are kept once. 25565 and then 25566 are moved ahead of every other port, in that
  // order.
  for (const auto& c : cases) {
    EXPECT_EQ(marlix::suggestGamePorts(c.listening, c.excluded), c.expected) << c.name;
  }
}

}  // namespace
