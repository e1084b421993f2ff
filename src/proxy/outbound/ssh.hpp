// SSH proxies: the sign-in methods made from a proxy's private key and password, the
// pinned host-key fingerprint (the profile check prepares both), the SSH connection over
// any stream with its forwarding channels, and the SSH dialer that shares one connection
// among all its dials.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/call.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "base/task.hpp"
#include "proxy/outbound/proxy.hpp"

struct ssh_key_struct;

namespace orvo::proxy::outbound {

// One way to sign in to an SSH server.
struct sshAuthMethod {
  enum class Kind {
    PublicKey,            // the private key
    Password,             // the password
    KeyboardInteractive,  // every question of every challenge answered with the password
  };
  Kind kind = Kind::Password;
  std::shared_ptr<ssh_key_struct> key{};  // PublicKey only
  std::string password{};                 // Password and KeyboardInteractive
};
using sshMethods = std::vector<sshAuthMethod>;

// The sign-in methods, in order: the private key (the key itself in PEM or OpenSSH form,
// not a file name; blank: none), decrypted with the password when it has a pass phrase;
// then, when the password did not serve as the pass phrase, the password and
// keyboard-interactive. Errors: "the SSH private key is encrypted: enter its passphrase in
// the password field", "the SSH private key could not be read: ...", "SSH needs a password
// or a private key".
base::Result<sshMethods> sshAuthMethods(std::string_view privateKey, const std::string& password);

// The pinned host key in its stored form: "SHA256:" and the fingerprint without trailing
// "=" signs ("" when the text is blank: no pin). The prefix may be written in any case.
// Error: "the pinned SSH host key must be a SHA256 fingerprint like SHA256:AbC…, got %q".
base::Result<std::string> normalizeSSHPin(std::string_view text);

// ---- errors ----

// A host key other than the pinned one; the handshake stops at once.
struct hostKeyError : base::ErrorPayload {
  std::string got;   // the fingerprint the server presented
  std::string want;  // the pin
};
// The hostKeyError with its text: "the SSH server's host key is <got>, but <want> is pinned
// (the server was reinstalled, or the connection is being intercepted)".
base::Error newHostKeyError(std::string got, std::string want);

// A channel the server refused: its reason code and message.
struct sshOpenFailure : base::ErrorPayload {
  uint32_t code = 0;
  std::string message;
};
// The refusal in libssh's text "Channel opening failure: channel N error (CODE) MESSAGE";
// nullopt for any other text.
std::optional<sshOpenFailure> parseChannelRefusal(std::string_view text);

// The outbound Error of a refused channel (reason code and message of the server; the
// refusal, with its sshOpenFailure, is its cause): 1 forbidden (stage "target", reason 2), 2
// connect failed ("target", reason 5 when the message says "refused" in any case, else 4), 3 no TCP
// forwarding
// ("handshake"), anything else "target" with reason 1.
base::Error sshChannelError(std::string_view proxy, uint32_t code, std::string_view message);

// The outbound Error of a failed SSH handshake: a host-key mismatch (stage "handshake", its
// own text), a refused sign-in ("auth"), a time-out, any other failure ("handshake").
base::Error sshHandshakeError(std::string_view proxy, const base::Error& err);

// ---- the connection ----

// What a handshake needs: the user, the sign-in methods in order, and the host-key check,
// which gets the server key's fingerprint ("SHA256:" and unpadded Base64, as ssh-keygen -l
// shows it) and fails to stop the handshake before any sign-in.
struct sshConfig {
  std::string user;
  sshMethods methods;
  std::function<base::Error(const std::string& fingerprint)> checkHostKey;
};

namespace detail {
struct sshConnState;
}

// One SSH connection over a stream. libssh talks to one end of a socket pair; two tasks
// pump the other end to and from the stream. The handshake runs blocking on the pool; then
// the session turns non-blocking and belongs to the stream's loop ("the owner"), and every
// operation on it runs there (from another loop it goes there and back). Closing the pair
// is how the connection is stopped, also in the middle of the handshake.
class sshClient {
 public:
  // The handshake over server with cfg: version exchange, host-key check, then the sign-in
  // methods the server offers, in cfg's order. Fails with the libssh text (a refused
  // sign-in contains "unable to authenticate"), the host-key check's error, or the call's
  // error when it ends first; server is closed then.
  static base::Task<base::Result<std::shared_ptr<sshClient>>> handshake(base::Call call,
                                                                        base::StreamPtr server,
                                                                        sshConfig cfg);
  ~sshClient();

  // A direct TCP forwarding channel to host:port, as a stream on the calling loop (no
  // deadlines: wrap it in a deadlineConn). A refusal carries sshOpenFailure; the end of
  // the connection, or of the call, fails it otherwise.
  base::Task<base::Result<base::StreamPtr>> openChannel(base::Call call, std::string host,
                                                        uint16_t port);
  // Sends the OpenSSH keep-alive request (a global request that wants a reply) and waits
  // at most wait for bytes from the server: any that come count as its answer.
  base::Task<base::Status> keepAlive(base::Duration wait);
  // Returns once the connection has ended (the error it ended with; null when it was
  // closed), or ErrCanceled when the awaiting coroutine is cancelled.
  base::Task<base::Error> ended();
  // Whether the connection ends before the engine clock reaches until (true also when the
  // awaiting coroutine is cancelled).
  base::Task<bool> endedBefore(base::TimePoint until);
  // Ends the connection and every channel on it; from any thread, idempotent.
  void close();
  // The server's version text ("SSH-2.0-OpenSSH_9.2p1 ...").
  const std::string& serverVersion() const { return version_; }
  // The loop the session belongs to.
  asio::any_io_executor executor() const;

  // Made by handshake.
  sshClient(std::shared_ptr<detail::sshConnState> st, std::string version)
      : st_(std::move(st)), version_(std::move(version)) {}

 private:
  std::shared_ptr<detail::sshConnState> st_;
  std::string version_;
};
using sshClientPtr = std::shared_ptr<sshClient>;

// ---- the dialer ----

// An SSH proxy: every dial is one direct TCP forwarding channel over the dialer's one
// shared SSH connection, made on the first dial (one attempt at a time, which every
// caller waits for), watched by keep-alive requests, and made anew after it broke.
class sshDialer final : public proxyDialer, public std::enable_shared_from_this<sshDialer> {
 public:
  // keepAlive: the interval of keep-alive requests (off when not positive); cfg: user and
  // methods (the host-key check is the dialer's own); pin: normalised, "" for none.
  sshDialer(proxyBase b, base::Duration keepAlive, sshMethods methods, std::string pin);
  ~sshDialer() override;

  base::Task<base::Result<PacketConnPtr>> ListenPacket(base::Call call) override;
  bool SupportsUDP() const override { return false; }
  base::Task<base::Result<base::StreamPtr>> dial(base::Call call, target t,
                                                 std::optional<base::TimePoint> hop) const override;

  // The fingerprint of the host key the server presented in the last handshake, "" before.
  std::string HostKey() const;
  // The handshake's host-key check: records the fingerprint (and the health note when the
  // proxy is tracked), then compares it with the pin.
  base::Error checkHostKey(const std::string& fingerprint) const;
  // The handshake's error as this proxy's outbound Error.
  base::Error handshakeError(const base::Error& err) const {
    return sshHandshakeError(name(), err);
  }
  // The settings a handshake with this proxy uses.
  sshConfig config() const;
  // Closes the shared connection for good; a running attempt closes what it makes.
  void close();

  // What the dialer's tasks share with it (the connection, the running attempt).
  struct shared;
  struct attempt;

 private:
  // The shared connection, and whether this call made it.
  base::Task<base::Result<std::pair<sshClientPtr, bool>>> get(
      base::Call call, std::optional<base::TimePoint> hop) const;
  // One attempt: the server through the forwarder, then the handshake under guard.
  base::Task<base::Result<sshClientPtr>> connect(base::Call call) const;
  static base::Task<void> runAttempt(std::shared_ptr<const sshDialer> self, base::Call call,
                                     base::Call::CancelFn release, std::shared_ptr<attempt> a);
  // A live connection's keep-alive and end.
  static base::Task<void> watch(std::shared_ptr<shared> sh, sshClientPtr cl, base::Duration every);

  base::Duration keepAlive_;
  sshMethods methods_;
  std::string pin_;
  std::shared_ptr<shared> sh_;
  // The attempts and the watches; destroying the dialer ends them.
  mutable base::TaskGroup tasks_;
};

// The SSH dialer of a proxy: the prepared methods, else sshAuthMethods of its key and
// password; then its pin. Either error is returned.
base::Result<std::shared_ptr<sshDialer>> newSSHDialer(base::Duration keepAlive,
                                                      const sshMethods* prepared, proxyBase b);

}  // namespace orvo::proxy::outbound
