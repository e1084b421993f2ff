// Checks one side of a protocol (a handshake, a framing reader) against a scripted far end
// over a memory pipe, the way the network will treat it:
// - once as scripted: the outcome the script names;
// - once per byte boundary: the far end's bytes split at every offset (the first piece
//   arrives alone and the side under test runs until it waits for more), with the same
//   outcome each time;
// - once per failure point: the Nth operation of the pipe (either end's read or write)
//   fails, for every N the scripted run took; the side under test must end (no hang) with
//   the injected error when its own operation failed, and fail when the far end broke
//   before all its bytes were out.
// After every run both ends are closed and the loop must run dry: no task left waiting,
// nobody but the check holding the stream, no pooled buffer kept.
//
//   testing::ProtocolScript script;
//   script.expect(bytes({5, 1, 0})).send(bytes({5, 0})).succeeds();
//   testing::checkProtocol(script, [](base::StreamPtr s) -> base::Task<base::Status> {
//     co_return co_await greet(s);
//   });
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/stream.hpp"
#include "support/scripted_peer.hpp"

namespace orvo::testing {

// What the far end does, in order (a scripted peer that closes the connection once the
// side under test is done), and what the side under test must end with.
class ProtocolScript {
 public:
  // The far end reads exactly these bytes, which must be what the side under test wrote.
  ProtocolScript& expect(std::string bytes);
  // The far end writes these bytes.
  ProtocolScript& send(std::string bytes);
  // The far end half-closes: the side under test reads the end after what was sent.
  ProtocolScript& closeWrite();
  // The outcome of the run as scripted (and of every split run): success, or a failure
  // whose message is exactly this text.
  ProtocolScript& succeeds();
  ProtocolScript& failsWith(std::string message);

  const PeerScript& peer() const { return peer_; }
  const std::string& wantError() const { return wantError_; }

 private:
  PeerScript peer_;
  std::string wantError_;  // empty: success
};

// The side under test: runs on its end of the pipe and tells how it ended (a check of what
// it read or built belongs inside, as a failure).
using ProtocolSide = std::function<base::Task<base::Status>(base::StreamPtr)>;

// Runs every variant; failures are reported through gtest, each with the run it came from.
void checkProtocol(const ProtocolScript& script, const ProtocolSide& side);

}  // namespace orvo::testing
