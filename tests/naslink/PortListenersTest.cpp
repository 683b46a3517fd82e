// Who listens on the tunnel's local port: the kernel's socket tables read
// right (addresses as the kernel prints them, only listening sockets, only
// those that take connections to 127.0.0.1), and a real listener found with
// its owner and the process that holds it.
#include "naslink/PortListeners.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio.hpp>

namespace kv {
namespace {

// Every table handed to parse starts with one of these header lines, as the kernel's own files do.
constexpr std::string_view kHeader4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
constexpr std::string_view kHeader6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";

// Builds one row in the kernel's table layout: the given local address:port in hex, a zeroed
// remote end, the state column, then uid and inode where parse reads them; the remaining columns
// are fixed values.
std::string row4(std::string_view local, std::string_view state, unsigned uid, unsigned long inode) {
  return "   0: " + std::string(local) + " 00000000:0000 " + std::string(state) +
         " 00000000:00000000 00:00000000 00000000  " + std::to_string(uid) + "        0 " + std::to_string(inode) +
         " 1 0000000000000000 100 0 0 10 0\n";
}

// Same as row4, with the 32-hex-digit IPv6 addresses of the tcp6 table.
std::string row6(std::string_view local, std::string_view state, unsigned uid, unsigned long inode) {
  return "   0: " + std::string(local) + " 00000000000000000000000000000000:0000 " + std::string(state) +
         " 00000000:00000000 00:00000000 00000000  " + std::to_string(uid) + "        0 " + std::to_string(inode) +
         " 1 0000000000000000 100 0 0 10 0\n";
}

TEST(PortListenersTest, OnlyListenersThatTakeConnectionsTo127001AtThePortCount) {
  // Port 14450 is 0x3872.
  struct Row {
    const char* name;
    std::string tcp;
    std::string tcp6;
    std::vector<PortListener> expected;
  };
  const std::vector<Row> rows = {
      {"bound to 127.0.0.1", row4("0100007F:3872", "0A", 1000, 11), "", {{1000, 11}}},
      {"bound to every IPv4 address", row4("00000000:3872", "0A", 33, 12), "", {{33, 12}}},
      {"another port", row4("0100007F:3873", "0A", 1000, 13), "", {}},
      {"a connection, not a listener", row4("0100007F:3872", "01", 1000, 14), "", {}},
      {"bound to another address", row4("0100000A:3872", "0A", 1000, 15), "", {}},
      {"IPv6, every address", "", row6("00000000000000000000000000000000:3872", "0A", 7, 16), {{7, 16}}},
      {"IPv6, 127.0.0.1 mapped", "", row6("0000000000000000FFFF00000100007F:3872", "0A", 7, 17), {{7, 17}}},
      {"IPv6, ::1 only", "", row6("00000000000000000000000001000000:3872", "0A", 7, 18), {}},
      {"one of each table", row4("0100007F:3872", "0A", 1000, 19),
       row6("00000000000000000000000000000000:3872", "0A", 65534, 20), {{1000, 19}, {65534, 20}}},
  };
  for (const auto& r : rows) {
    // A row with an empty table string leaves that table as its header alone, so only the other
    // table can yield listeners.
    EXPECT_EQ(PortListeners::parse(std::string(kHeader4) + r.tcp, std::string(kHeader6) + r.tcp6, 14450), r.expected)
        << r.name;
  }
}

TEST(PortListenersTest, AListenerOfThisProcessIsFoundWithItsOwnerAndHolder) {
  asio::io_context io;
  // Binding port 0 lets the kernel pick a free port, so the test never collides with another
  // listener.
  asio::ip::tcp::acceptor listening(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = listening.local_endpoint().port();
  // onLoopback reads the live kernel tables, so the listener must appear with this process's uid.
  const auto found = PortListeners::onLoopback(port);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].owner, ::getuid());
  // heldBy tells whether a process holds the socket's inode: this process does and its parent does
  // not.
  EXPECT_TRUE(PortListeners::heldBy(::getpid(), found[0].inode));
  EXPECT_FALSE(PortListeners::heldBy(::getppid(), found[0].inode));
  listening.close();
  // Once closed, the socket is no longer a listener and the port shows none.
  EXPECT_TRUE(PortListeners::onLoopback(port).empty());
}

}  // namespace
}  // namespace kv
