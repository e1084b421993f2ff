// A test server that a peer reaches by the name "localhost" listens on both loopback
// addresses: the name is 127.0.0.1 and ::1 on most machines, and a peer may try either first.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/socket_stream.hpp"

namespace orvo::testing {

struct LoopbackListeners {
  uint16_t port = 0;
  // On 127.0.0.1 and then ::1 (the IPv4 one alone where this machine has no IPv6); empty
  // when no port was free on both in a few tries.
  std::vector<std::shared_ptr<base::TcpListener>> listeners;
};

// Listens on one port of both loopback addresses.
LoopbackListeners listenLoopbacks(boost::asio::any_io_executor ex);

}  // namespace orvo::testing
