/*
 * Replaces the global operator new and delete so that each allocation through new bumps a relaxed
 * atomic counter, which allocations() reads back.
 */
#include "alloc_count.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<uint64_t> count{0};
}  // namespace

namespace orvo::bench {
uint64_t allocations() { return count.load(std::memory_order_relaxed); }
}  // namespace orvo::bench

void* operator new(std::size_t n) {
  count.fetch_add(1, std::memory_order_relaxed);
  // A zero-byte request asks malloc for one byte, so operator new still returns a distinct
  // non-null pointer.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
