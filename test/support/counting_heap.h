#pragma once

// Counts the live heap of the whole process: linking this library replaces the global operator
// new and delete with ones that add and subtract each block's usable size. A test or benchmark
// sees what an operation allocates on top of what it was given by resetting the peak before it
// and reading the peak after it.

#include <atomic>
#include <cstdint>

namespace portix::test::heap {

// Bytes held by the process's live heap blocks.
extern std::atomic<int64_t> live;
// The highest `live` since the last Reset.
extern std::atomic<int64_t> peak;

// Starts a new peak at the current live bytes.
inline void Reset() { peak.store(live.load()); }

}  // namespace portix::test::heap
