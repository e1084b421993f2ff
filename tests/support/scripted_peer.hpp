// A scripted peer: the far end of a connection that plays a script of turns (read exactly
// these bytes, write these, half-close or close) and records what it read. Handshake
// checks (protocol_check.hpp), the proxy servers of the outbound tests and the origin
// servers of the inbound tests are all played by it.
//
//   auto log = std::make_shared<testing::PeerLog>();
//   testing::PeerScript script({{bytes({5, 1, 0}), bytes({5, 0})}});
//   base::spawn(ex, "peer", testing::playPeer(far, script, {}, log));
//   ...
//   EXPECT_EQ(log->problem, "");
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/stream.hpp"
#include "base/task.hpp"

namespace orvo::testing {

// One turn of a peer: read exactly `expect`, then write `reply` (an empty one is skipped).
struct Turn {
  std::string expect;
  std::string reply;
};

// What the peer does, in order.
class PeerScript {
 public:
  struct Step {
    enum class Kind { expect, send, closeWrite, close };
    Kind kind;
    std::string bytes;
  };

  PeerScript() = default;
  // The turns in order (a turn's empty side is no step).
  PeerScript(const std::vector<Turn>& turns);  // NOLINT(google-explicit-constructor)

  // The peer reads exactly these bytes, which must be what the other side wrote.
  PeerScript& expect(std::string bytes);
  // The peer writes these bytes.
  PeerScript& send(std::string bytes);
  // The peer half-closes: the other side reads the end after what was sent.
  PeerScript& closeWrite();
  // The peer closes the connection: nothing of the script runs past it.
  PeerScript& close();

  const std::vector<Step>& steps() const { return steps_; }
  // Every byte the peer sends, in order.
  size_t sentBytes() const;

 private:
  std::vector<Step> steps_;
};

// What the peer does once the script is played without a close; it closes the connection
// after.
enum class PeerEnd {
  echo,         // sends back whatever comes until the stream ends
  drain,        // records whatever comes (in `got`, one entry a read) until the stream ends
  nothingMore,  // waits for the end of the stream: a byte more is a problem
};

struct PeerOptions {
  PeerEnd end = PeerEnd::echo;
  // Whether a read that differs from the script ends the script (else it is recorded and
  // the script goes on).
  bool stopOnMismatch = true;
  // When not 0, the offset into the peer's bytes where they are cut in two: the first piece
  // is written, the loop runs until it has settled, then the rest follows.
  size_t splitAt = 0;
};

// What a peer saw; one log may be shared by several peers.
struct PeerLog {
  std::vector<std::string> got;  // what each expect read (short when the stream ended)
  std::string problem;           // the first difference from the script, "" when none
  bool playedAll = false;        // the script got through to its end
};

// Plays the script on s, then closes it. An I/O failure ends the script quietly (the log
// tells how far it got): the other side's outcome tells what it made of it.
base::Task<void> playPeer(base::StreamPtr s, PeerScript script, PeerOptions options,
                          std::shared_ptr<PeerLog> log);

// Sends back everything that comes until the stream ends, then closes it.
base::Task<void> echoUntilEnd(base::StreamPtr s);

}  // namespace orvo::testing
