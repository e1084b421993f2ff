// The SSH client's session as its files share it: libssh's session and the state of one
// connection on its loop (the socket pair libssh talks through, the pumps, the channels).
#pragma once

#include <libssh/libssh.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "base/notifier.hpp"
#include "base/stream.hpp"
#include "base/task.hpp"
#include "proxy/outbound/ssh.hpp"

namespace orvo::proxy::outbound::detail {

// What libssh reads from its descriptor at a time (its fixed read buffer).
constexpr int kLibsshRead = 4096;
// What the server pump writes into the pair before libssh takes it: well under the pair's
// send buffer (set to hold four), so the write never waits for libssh, which runs on this
// loop too.
constexpr size_t kBridgePiece = 64 * 1024;

// libssh's last error on s.
inline base::Error libsshError(ssh_session s) {
  return base::errorf("ssh: {}", ssh_get_error(s));
}

struct sshChannel;

// The libssh session, shared by the loop and a handshake job on the pool (which may finish
// after the loop gave up on it).
struct sshSession {
  ssh_session s = ssh_new();
  int fd = -1;  // libssh's end of the pair, until ssh_connect takes it over
  bool handedOver = false;
  ~sshSession() {
    if (s) ssh_free(s);  // closes the descriptor it took over
    if (!handedOver && fd >= 0) ::close(fd);
  }
};

// One connection's state. Everything but the counter belongs to the owner loop.
struct sshConnState {
  sshConnState(asio::any_io_executor e, base::StreamPtr srv, base::StreamPtr br,
               std::shared_ptr<sshSession> ss)
      : ex(std::move(e)), server(std::move(srv)), bridge(std::move(br)), sess(std::move(ss)) {}
  ~sshConnState();

  asio::any_io_executor ex;
  base::StreamPtr server;
  base::StreamPtr bridge;
  std::shared_ptr<sshSession> sess;
  ssh_event event = nullptr;
  bool live = false;  // the handshake is over: this loop drives the session
  bool over = false;  // the connection has ended
  base::Error endErr;
  bool serverEnded = false;             // it ended as the server closed its connection
  std::atomic<uint64_t> fromServer{0};  // server bytes that reached the pair
  // The coroutines waiting for the session to move on: each wakes then and re-checks its
  // state.
  base::Notifier waiters;
  base::TaskGroup pumps;
  // The open channels, and those with bytes or an end of data still to hand libssh (its
  // window was shut, or the pair full).
  std::unordered_set<sshChannel*> channels;
  std::vector<sshChannel*> sending;

  // Hands libssh what the channels in sending hold; the end of the connection reaches
  // every channel's stream.
  void serviceChannels();
  void endChannels();

  // Lets libssh take every byte the pair holds for it and send what it has queued, then
  // wakes the waiters.
  void process();
  // Ends the connection: the pair and the server connection close, waiters wake up.
  void end(base::Error err);
  // The error of an operation on an ended connection.
  base::Error endError() const;
  // Whether the connection ends before until (true also when the waiter is cancelled).
  base::Task<bool> endsBefore(base::TimePoint until);
  // The error the connection ended with (null: closed), or ErrCanceled for a cancelled
  // waiter.
  base::Task<base::Error> waitEnd();
};

}  // namespace orvo::proxy::outbound::detail
