// Counts heap allocations through the global operator new (alloc_count.cpp replaces it, in
// a file of its own so that no call site inlines the replacement).
#pragma once

#include <cstdint>

namespace orvo::bench {

// operator new calls so far, across the process.
uint64_t allocations();

}  // namespace orvo::bench
