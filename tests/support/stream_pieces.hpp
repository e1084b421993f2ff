// Driving a stream as an application does, for tests of a stream or layer beyond the
// conformance suite (stream_conformance.hpp): bulk data in pieces of many sizes both ways at
// once, short questions written in two pieces while another coroutine waits for the answer,
// and a read and a write that a silent far end holds up.
//
//   auto both = co_await (testing::sendAndReceive(near, up, 5000) &&
//                         testing::sendAndReceive(far, down, 70000));
//   // each end received what the other sent: std::get<0>(both) == down
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "base/stream.hpp"
#include "base/task.hpp"

namespace orvo::testing {

// n bytes from a generator seeded with seed: a lost, doubled or misplaced piece shows.
std::string seededBytes(size_t n, uint32_t seed);

// Writes data in pieces of many sizes (1 byte to 300,000), then half-closes s.
base::Task<base::Status> sendPieces(base::StreamPtr s, std::string data);

// Reads until s ends, at most piece bytes a read: what came.
base::Task<base::Result<std::string>> receiveAll(base::StreamPtr s, size_t piece);

// Both directions of one end at once: sends out in pieces and half-closes, and receives
// until the far end's end. What it received, or the first error.
base::Task<base::Result<std::string>> sendAndReceive(base::StreamPtr s, std::string out,
                                                     size_t piece);

// A read and a 48 MiB write at once, which cannot finish while the far end says nothing and
// reads nothing: their results once something ends them.
base::Task<std::pair<base::Result<size_t>, base::Status>> heldReadAndWrite(base::StreamPtr s);

// A question in two pieces (9 bytes, then 64 a turn of the loop later), as a client's header
// and then its body.
base::Task<base::Status> askInTwo(base::StreamPtr s);

// rounds short exchanges through an echo: each time one coroutine waits for the 73-byte
// answer while another writes the question in two pieces (askInTwo), so the far end may take
// the pieces in two passes while the reader waits, and the answer must still wake it. Then
// half-closes s.
base::Task<base::Status> askMany(base::StreamPtr s, int rounds);

}  // namespace orvo::testing
