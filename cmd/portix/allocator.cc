// The allocator the service runs on, and its settings, compiled in: no operator has to set them.
//
// The C library's malloc keeps what a thread frees in that thread's arena (up to 8 per
// processor), and gives back only the top of each arena's heap, and only when a free at that
// arena finds the top past a threshold: memory freed below a block still in use, or in the arena
// of a thread that no longer frees anything large, stays resident until the process ends. Under a
// mixed load over many connections the resident size then keeps rising, and stays when the load
// stops. The allocators linked here give free pages back on their own, whichever thread freed
// them and whether or not anything else is freed later.

#include "cmd/portix/allocator.h"

#if defined(PORTIX_ALLOCATOR_JEMALLOC)

#include <jemalloc/jemalloc.h>

#include <chrono>
#include <thread>

#include "pkg/base/thread.h"

// Read by jemalloc when it initialises, before main. Free pages stay with the arena that freed
// them until the next return (dirty_decay_ms -1: jemalloc's own age-based purge is off), so the
// next large request reuses them instead of faulting fresh, zeroed pages in; the return then
// gives them back with MADV_DONTNEED (muzzy_decay_ms 0: not left counted as resident until the
// kernel wants them). Allocations up to oversize_threshold stay in the ordinary arenas, where
// that reuse happens; larger ones come from an arena of their own.
//
// jemalloc's age-based purge is not used because under a steady load it keeps purging: it keeps
// only as many free pages as the arena's free pages grew by over the last decay period, and
// under a steady load they rise and fall around a level instead of growing, so after one period
// nearly every page a large request frees is purged before the next one takes it, and every
// large request faults its memory in again (16 MB members ran at two fifths of their speed).
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf =
    "background_thread:false,dirty_decay_ms:-1,muzzy_decay_ms:0,oversize_threshold:67108864";
}

namespace portix {
namespace {

// How long a free page stays resident at most. A large request within it reuses what the one
// before freed; once the load stops, what it freed is back with the system within this time.
constexpr std::chrono::seconds kReturnPeriod{5};

// "arena.4096" below names every arena.
static_assert(MALLCTL_ARENAS_ALL == 4096);

}  // namespace

bool StartReturningFreeMemory() {
  return StartThreadOrReport(
      "heap-return",
      [] {
        for (;;) {
          std::this_thread::sleep_for(kReturnPeriod);
          // Every arena's free pages, whichever thread freed them: an arena whose threads are
          // idle or gone gives back as much as a busy one.
          ::mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
        }
      },
      "free memory is kept for reuse and not given back while the service runs");
}

}  // namespace portix

#elif defined(PORTIX_ALLOCATOR_MIMALLOC)

#include <mimalloc.h>

namespace {

// Before any other initialiser allocates: free pages are decommitted after a short delay, also
// those of threads that have ended.
[[gnu::constructor(101)]] void SetUpAllocator() {
  mi_option_set(mi_option_decommit_delay, 25);
  mi_option_enable(mi_option_abandoned_page_decommit);
}

}  // namespace

#endif

#if !defined(PORTIX_ALLOCATOR_JEMALLOC)

namespace portix {
// mimalloc returns free pages as it allocates; the C library's allocator keeps them.
bool StartReturningFreeMemory() { return true; }
}  // namespace portix

#endif
