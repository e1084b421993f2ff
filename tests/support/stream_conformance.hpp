// The behaviour every Stream must have, written once and run over every kind of stream and
// every layer: short reads, write-all, half-close each way, an idempotent close that fails
// pending operations, per-direction deadlines, cancellation, waitReadable and tryReadSome,
// the far end going away, and inner().
//
// A test binary runs the suite over its streams with one line per kind:
//
//   ORVO_STREAM_CONFORMANCE(Outbound,
//       testing::layerCase("BufConn", testing::tcp4Case(), [](base::StreamPtr s) {
//         return base::StreamPtr(std::make_shared<bufConn>(s, std::vector<uint8_t>{}));
//       }));
//
// A layer that needs both ends wrapped (TLS) gives a StreamCase of its own whose make
// builds both.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>

#include "base/stream.hpp"
#include "support/manual_clock.hpp"
#include "support/stream_pair.hpp"
#include "support/temp_dir.hpp"

namespace orvo::testing {

// Where the contract leaves a stream room.
struct StreamTraits {
  // setReadDeadline and setWriteDeadline work; without them the deadline cases are skipped.
  bool deadlines = true;
  // A write cut by its deadline closes the whole stream (a layer that cannot take a write
  // back half-way) rather than leaving the read side alone.
  bool writeTimeoutCloses = false;
  // Reading goes on after closeWrite (a descriptor stream closes its descriptor instead).
  bool readsAfterCloseWrite = true;
  // waitReadable waits for bytes and tryReadSome reads them; without, they are the
  // defaults (ready at once; nullopt).
  bool readiness = true;
  // Enough bytes for a write to block while the far end reads nothing.
  size_t blockingWrite = 32 << 20;
};

// A connected pair: a is the stream under test, b its far end.
struct ConformancePair {
  base::StreamPtr a;
  base::StreamPtr b;
  // What a->inner() must give: the layer below, or nullptr for a stream of its own.
  base::Stream* inner = nullptr;
};

using PairMaker = std::function<base::Task<base::Result<ConformancePair>>(const TempDir& dir)>;

// One kind of stream for the suite.
struct StreamCase {
  std::string name;  // the test name's suffix: letters, digits and '_'
  StreamTraits traits;
  // Makes a pair on the calling coroutine's executor; a failure skips the kind (IPv6 may
  // be off here).
  PairMaker make;
};

// The streams of base: loopback TCP over IPv4 and IPv6, UNIX sockets, the memory pipe (a
// small buffer, so writes block early) and descriptor streams over a socket pair.
StreamCase tcp4Case();
StreamCase tcp6Case();
StreamCase unixCase();
StreamCase pipeCase();
StreamCase fdCase();

// A layer that wraps one end of another case's pair: a = wrap(base's a), b = base's b. The
// traits are the base's unless given.
using Wrap = std::function<base::StreamPtr(base::StreamPtr)>;
StreamCase layerCase(std::string name, StreamCase base, Wrap wrap);
StreamCase layerCase(std::string name, StreamCase base, Wrap wrap, StreamTraits traits);

class StreamConformance : public ::testing::TestWithParam<StreamCase> {
 protected:
  void SetUp() override;

  const StreamTraits& traits() const { return GetParam().traits; }

  // The time deadlines are measured on (the engine clock, standing still), and letting it
  // pass: the clock moves and the loop runs what the timers now due set off. Every deadline
  // case goes through these two.
  base::TimePoint now() const { return clock_.now(); }
  base::Task<void> pass(base::Duration d);

  ManualClock clock_;  // first: the streams' timers run on it
  boost::asio::io_context io_{1};
  TempDir dir_;
  ConformancePair p_;
};

// The test name of a case (for INSTANTIATE_TEST_SUITE_P), and how gtest prints one.
std::string conformanceName(const ::testing::TestParamInfo<StreamCase>& info);
void PrintTo(const StreamCase& c, std::ostream* os);

}  // namespace orvo::testing

// Runs the suite over the cases given, under the prefix (a name of letters and digits), at
// namespace scope.
#define ORVO_STREAM_CONFORMANCE(prefix, ...)                                 \
  using ::orvo::testing::StreamConformance;                                  \
  INSTANTIATE_TEST_SUITE_P(prefix, StreamConformance, ::testing::Values(__VA_ARGS__), \
                           ::orvo::testing::conformanceName)
