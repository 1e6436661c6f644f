#pragma once

// What the C library's allocator keeps of the memory that large requests free.
//
// Left to itself, glibc's malloc raises its mapping threshold to the largest mapped block freed
// so far (up to 32 MiB) and its trim threshold to twice that, so that after one large request
// each of its arenas (up to 8 per processor, one per thread while there are enough) keeps up to
// twice the largest request's copies as free memory, and memory freed inside an arena's heap,
// below a block still in use, stays resident until the process trims it. Under large requests
// from many connections the resident size then rises for hours, and stays when they stop.
//
// Here the thresholds are fixed. While large requests come, each arena keeps what they freed at
// the top of its heap (up to kHeapKeepThreshold), so that the next large request served from it
// reuses those pages instead of faulting fresh ones in; a second after the last of them, and
// every ten seconds while they keep coming, all the free memory goes back to the system.

#include <cstddef>

namespace portix::serverutil {

// Allocations of this size or more are mappings of their own, unmapped when freed: glibc's own
// highest mapping threshold, so that every smaller allocation is served from the arenas.
inline constexpr size_t kHeapMapThreshold = size_t{32} << 20;
// Free memory at the top of an arena's heap is kept up to this size between trims.
inline constexpr size_t kHeapKeepThreshold = size_t{32} << 20;
// While the heap is trimmed, free memory past this size at the top of an arena's heap goes back.
inline constexpr size_t kHeapTrimThreshold = size_t{128} << 10;
// A request whose body or answer has this many bytes or more is a large one (NoteLargeRequest).
inline constexpr size_t kLargeRequest = size_t{64} << 10;

// Fixes both thresholds of the allocator (kHeapMapThreshold, kHeapKeepThreshold) for the whole
// process. Call once at start, before threads are started.
void FixHeapThresholds();

// Records that a large request has ended on the calling thread, the one whose arena served it.
// The heap's free memory goes back to the system a second after the last of them, and every ten
// seconds while they keep coming, on a thread of its own started by the first call. Cheap once a
// thread has called it since the last trim; thread-safe.
void NoteLargeRequest();

}  // namespace portix::serverutil
