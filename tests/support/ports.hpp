// Who holds a loopback port, and ports held shut. Several test processes start daemons at
// once, so "something answers on the port" does not say whose it is: these read the socket
// tables of a process's network namespace (/proc/PID/net) and the processes' descriptors
// (/proc/PID/fd) to tell a test's own daemon from a neighbour's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvo::testing {

enum class Proto { tcp, udp };

// A row of the kernel's socket tables: the local port, the state as the table writes it
// (hex: "0A" listening, "02" SYN-SENT; UDP's "07" unconnected) and the socket's inode (0
// when no process holds it, as in TIME-WAIT).
struct SocketRow {
  uint16_t localPort = 0;
  std::string state;
  uint64_t inode = 0;
};
// The rows of the IPv4 and IPv6 tables of proto in a /proc net folder: "/proc/PID/net" for
// a process's network namespace, "/proc/thread-self/net" for the calling thread's.
std::vector<SocketRow> socketRows(const std::string& netDir, Proto proto);

// The sockets on port in the network namespace of process `of` (TCP: listening ones; UDP:
// every one bound to the port) and who holds them.
struct PortHolders {
  // At least one socket is there, and `of` or a process below it holds every one.
  bool ours = false;
  // A socket held by any other process: "pid N (COMMAND LINE)"; empty when there is none.
  std::string foreign;
};
PortHolders portHolders(pid_t of, uint16_t port, Proto proto);

// Who holds any socket bound to port in the test's own network namespace, in the words of
// PortHolders::foreign ("pid N (...)", a list when several do); "nobody" when none is.
// For a failure's message.
std::string describePortHolders(uint16_t port, Proto proto);

// A port of 127.0.0.1 that nothing answers on, held by a socket of the test's own for the
// object's life so that no other test can take it meanwhile: for TCP a socket bound to it
// that never listens (a connection is refused), for UDP one connected to itself (a
// datagram from any other socket gets "port unreachable"). The port comes from the kernel
// (a bind to port 0), so it is never one that another test picked and has yet to bind.
class ClosedPort {
 public:
  explicit ClosedPort(Proto proto);
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace orvo::testing
