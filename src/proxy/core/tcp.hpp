// The TCP connection path's own pieces: the link between an open connection and its
// tracker entry (Handle), the connection the local proxy port relays (doneConn), the relay
// of a captured connection with its idle limit, and the texts of the close line.
// Connect, ServeTCP, DialInbound and dialDirect are members of Engine (engine.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "proxy/core/tracker.hpp"

namespace orvo::proxy::core {

class Engine;

// How long a relay may see no byte in either direction before it ends.
inline constexpr base::Duration kRelayIdle = std::chrono::seconds(600);

// Copies a -> b and b -> a until the first direction ends, and returns how it ended: its
// error, or none at the end of its stream (what the other direction ends with never
// counts). An end of stream is passed on as a half-close; when both sides can half-close
// the other direction goes on, otherwise both close at once. No byte either way for idle
// (kRelayIdle when zero or less) ends it with ErrTimeout(). A fault in a copy task ends it
// with a PanicError holding the fault and its stack. Both streams are closed when it
// returns. Runs on the streams' executor.
base::Task<base::Error> Relay(base::StreamPtr a, base::StreamPtr b, base::Duration idle);

// Whether an error only says that the connection ended: end of stream, a use of a closed
// connection, a reset or a broken pipe.
bool isClosedErr(const base::Error& err);
// A byte count as the close line shows it: "1023 bytes", "1.0 KB", "1024.0 KB", "1.0 MB",
// "1.0 GB".
std::string sizeText(uint64_t count);
// A duration's whole seconds as "hh:mm:ss"; hours do not wrap at 24.
std::string clockText(base::Duration d);

// The link between an open connection or flow and its tracker entry (none for the
// connections that are not tracked). The serving task, the local proxy port's close of a
// doneConn and a caught fault may all finish it; the first Done counts.
class Handle {
 public:
  Handle(std::shared_ptr<Engine> e, std::shared_ptr<tracked> entry, std::string app,
         std::string target)
      : e_(std::move(e)), tc_(std::move(entry)), app_(std::move(app)), target_(std::move(target)) {}

  // Registers what closing the entry from the control channel must close; nothing without
  // an entry.
  void Watch(Closer closer) const;
  // The connection as the caller gets it: unchanged without an entry, else watched and in
  // the tracker's counting layer bound to the entry.
  base::StreamPtr wrap(base::StreamPtr conn) const;
  // Finishes the entry as "failed" with err's text, logs "<target> error : <err>" and gives
  // err back.
  base::Error fail(base::Error err) const;
  // Finishes the entry as "closed" once: with err's text unless err is absent or only says
  // the connection ended; logs the close line with the bytes and the lifetime.
  void Done(const base::Error& err);

  const std::shared_ptr<tracked>& entry() const { return tc_; }
  const std::string& app() const { return app_; }
  const std::string& target() const { return target_; }

 private:
  std::shared_ptr<Engine> e_;
  std::shared_ptr<tracked> tc_;
  std::string app_;
  std::string target_;
  std::atomic<bool> done_{false};
};
using HandlePtr = std::shared_ptr<Handle>;

// What DialInbound gives the local proxy port: the dialled connection, whose close (or
// destruction) finishes its handle once, without an error. inner() is the dialled
// connection, so route and socket lookups see through it; bytes pass unchanged, so a relay
// between sockets splices through it too.
class doneConn final : public base::StreamWrapper {
 public:
  doneConn(base::StreamPtr conn, HandlePtr h) : StreamWrapper(std::move(conn)), h_(std::move(h)) {}
  ~doneConn() override { finish(); }

  int spliceFd() override { return innerPtr()->spliceFd(); }

  void close() override {
    StreamWrapper::close();
    finish();
  }

 private:
  void finish();
  HandlePtr h_;
  std::atomic<bool> once_{false};
};

// What Connect gives: the connection to relay and its handle.
struct Connected {
  base::StreamPtr conn;
  HandlePtr handle;
};

}  // namespace orvo::proxy::core
