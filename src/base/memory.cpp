/*
 * Returns allocator free pages on glibc, and tells from sampled live counts when a burst has
 * subsided.
 */
#include "base/memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orvo::base {

void releaseFreeMemory() {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

bool BurstWatch::ended(size_t live) {
  if (live > peak_) peak_ = live;
  // With least 1000 and a peak of 4000, live 1999 answers true.
  if (peak_ < least_ || live >= peak_ / 2) return false;
  peak_ = live;
  return true;
}

}  // namespace orvo::base
