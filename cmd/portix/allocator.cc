// The allocator the service runs on, and its settings, compiled in: no operator has to set them.
//
// The C library's malloc keeps what a thread frees in that thread's arena (up to 8 per
// processor), and gives back only the top of each arena's heap, and only when a free at that
// arena finds the top past a threshold: memory freed below a block still in use, or in the arena
// of a thread that no longer frees anything large, stays resident until the process ends. Under a
// mixed load over many connections the resident size then keeps rising, and stays when the load
// stops. The allocators linked here return free pages by age instead, whichever thread freed
// them and whether or not anything else is freed later.

#if defined(PORTIX_ALLOCATOR_JEMALLOC)

// Read by jemalloc when it initialises, before main. Pages freed and not reused within
// dirty_decay_ms go back to the system (muzzy_decay_ms 0: at once with MADV_DONTNEED, not left
// counted as resident until the kernel wants them); background threads do the purging, so memory
// goes back while the service is idle too. Allocations up to oversize_threshold stay in the
// ordinary arenas, where a large answer's pages are reused by the next one while they age,
// instead of being unmapped at once and faulted in again.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf =
    "background_thread:true,dirty_decay_ms:5000,muzzy_decay_ms:0,oversize_threshold:67108864";
}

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
