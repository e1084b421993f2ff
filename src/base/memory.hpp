// Giving freed memory back to the system after a burst. The allocator keeps the pages of
// many small blocks freed at once (the frames, sockets and records of thousands of flows
// that ended together) for the process, spread over every loop's arena; released, the
// process's resident set falls back near its size before the burst.
#pragma once

#include <cstddef>

namespace orvo::base {

// Returns the allocator's free pages to the system (glibc: malloc_trim over every arena;
// nothing elsewhere). Blocks while it walks the arenas, each under its lock: call it on the
// blocking pool.
void releaseFreeMemory();

// Tells when a burst has ended. Fed the number of live units (flows, connections) now and
// then, it answers true once, when that number has fallen below half of its peak since the
// last true answer and that peak was at least `least`; the peak then starts over from the
// number given.
class BurstWatch {
 public:
  explicit BurstWatch(size_t least) : least_(least) {}
  bool ended(size_t live);

 private:
  size_t least_;
  size_t peak_ = 0;
};

}  // namespace orvo::base
