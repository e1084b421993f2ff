/*
 * Opens the control socket and asks the kernel which process is at the other end of a connection.
 * Listen clears the path, binds through base::listenUnix, then widens the new file's mode; PeerPID
 * narrows a stream to a UNIX-domain socket stream and hands its descriptor to PeerPIDOf, which
 * reads the credentials the platform keeps for that connection.
 */
#include "internal/ipc/ipc.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "base/socket_stream.hpp"

namespace orvo::internal::ipc {

base::Result<asio::local::stream_protocol::acceptor> Listen(asio::any_io_executor ex,
                                                            const std::string& path) {
  ::unlink(path.c_str());
  auto acceptor = base::listenUnix(std::move(ex), path);
  // The mode is changed only after a successful bind, since before it there is no new socket file
  // at the path.
  if (!acceptor) return acceptor;
  ::chmod(path.c_str(), 0666);
  return acceptor;
}

std::pair<int64_t, bool> PeerPIDOf(int fd) {
  if (fd < 0) return {0, false};
#if defined(__APPLE__)
  pid_t pid = 0;
  socklen_t len = sizeof(pid);
  // LOCAL_PEERPID is option 2 at level SOL_LOCAL (0).
  if (::getsockopt(fd, 0, 2, &pid, &len) != 0) return {0, false};
#else
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return {0, false};
  pid_t pid = cred.pid;
#endif
  // A pid of 0 or below is reported like a failed query, as 0 and false.
  if (pid <= 0) return {0, false};
  return {static_cast<int64_t>(pid), true};
}

std::pair<int64_t, bool> PeerPID(base::Stream& conn) {
  auto* us = dynamic_cast<base::UnixStream*>(&conn);
  if (us == nullptr) return {0, false};
  return PeerPIDOf(us->socket().native_handle());
}

}  // namespace orvo::internal::ipc
