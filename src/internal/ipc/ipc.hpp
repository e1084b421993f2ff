// The control socket: a UNIX-domain listener that every local account may connect to, and
// the process id of the peer of an accepted connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/stream.hpp"

namespace orvo::internal::ipc {

namespace asio = boost::asio;

// Listens on a UNIX-domain stream socket at path, on ex. Whatever file is at the path is
// removed first (a failure to remove is ignored, so a socket left by an earlier run is
// replaced); the new socket file gets mode 0666 so that every local account can connect
// (a failure to change the mode is ignored: authentication protects the channel). A
// failure to listen is returned ("listen unix /x.sock: bind: ...").
base::Result<asio::local::stream_protocol::acceptor> Listen(asio::any_io_executor ex,
                                                            const std::string& path);

// The process id of the peer of a UNIX-domain connection (SO_PEERCRED on Linux,
// LOCAL_PEERPID on macOS) and true when it is positive; 0 and false otherwise, also for a
// stream that is not a UNIX-domain socket stream. Call it on the stream's executor.
std::pair<int64_t, bool> PeerPID(base::Stream& conn);

// The same for a connected socket's descriptor.
std::pair<int64_t, bool> PeerPIDOf(int fd);

}  // namespace orvo::internal::ipc
