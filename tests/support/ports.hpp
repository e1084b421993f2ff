// Who holds a loopback port, and ports held shut. Several test processes start daemons at
// once, so "something answers on the port" does not say whose it is: these read the socket
// tables of a process's network namespace (/proc/PID/net) and the processes' descriptors
// (/proc/PID/fd) to tell a test's own daemon from a neighbour's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace orvo::testing {

enum class Proto { tcp, udp };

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
