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
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/portix/heap_return.h"
#include "pkg/base/thread.h"

// Read by jemalloc when it initialises, before main. Free pages stay with the arena that freed
// them until the return below gives them back (dirty_decay_ms -1: jemalloc's own age-based purge
// is off), so the next large request reuses them instead of faulting fresh, zeroed pages in; the
// return gives them back with MADV_DONTNEED (muzzy_decay_ms 0: not left counted as resident until
// the kernel wants them). Allocations up to oversize_threshold stay in the ordinary arenas, where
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

// How often every arena is looked at. An arena idle for a whole period gives its free pages back,
// so once the load stops they are back with the system within two periods.
constexpr std::chrono::seconds kLookPeriod{1};

// The free memory a busy arena keeps for its next requests: as much as the largest block that
// comes from an ordinary arena (oversize_threshold above), so that a request as large as any an
// arena serves finds its pages resident. An arena holding more gives it all back.
constexpr size_t kKeptPerBusyArena = size_t{64} << 20;

template <typename T>
std::optional<T> Read(const std::string& name) {
  T value{};
  size_t size = sizeof value;
  if (::mallctl(name.c_str(), &value, &size, nullptr, 0) != 0) return std::nullopt;
  return value;
}

// What arena `i` holds as of the current statistics epoch; none when the arena is not in use.
std::optional<ArenaLook> LookAt(unsigned i, bool counted) {
  const std::string arena = "arena." + std::to_string(i) + ".";
  const std::string stats = "stats.arenas." + std::to_string(i) + ".";
  if (!Read<bool>(arena + "initialized").value_or(false)) return std::nullopt;
  const std::optional<size_t> active = Read<size_t>(stats + "pactive");
  const std::optional<size_t> free = Read<size_t>(stats + "pdirty");
  if (!active || !free) return std::nullopt;
  ArenaLook look{.active_pages = *active, .free_pages = *free};
  if (counted) {
    look.allocations = Read<uint64_t>(stats + "small.nmalloc").value_or(0) +
                       Read<uint64_t>(stats + "large.nmalloc").value_or(0);
  }
  return look;
}

void ReturnFreeMemory() {
  const size_t page = Read<size_t>("arenas.page").value_or(4096);
  const size_t kept_pages = kKeptPerBusyArena / page;
  // Without jemalloc's counts of blocks handed out, an arena counts as idle when its pages in use
  // and free pages both held still.
  const bool counted = Read<bool>("config.stats").value_or(false);
  std::vector<std::optional<ArenaLook>> before;
  for (;;) {
    std::this_thread::sleep_for(kLookPeriod);
    // The statistics read below are those of this epoch.
    uint64_t epoch = 1;
    ::mallctl("epoch", &epoch, nullptr, &epoch, sizeof epoch);
    const unsigned arenas = Read<unsigned>("arenas.narenas").value_or(0);
    before.resize(arenas);
    for (unsigned i = 0; i < arenas; ++i) {
      const std::optional<ArenaLook> now = LookAt(i, counted);
      if (now && GivesBack(before[i], *now, kept_pages)) {
        ::mallctl(("arena." + std::to_string(i) + ".purge").c_str(), nullptr, nullptr, nullptr, 0);
        // What it gave back no longer counts as free: the next look compares with that.
        before[i] = ArenaLook{.active_pages = now->active_pages, .allocations = now->allocations};
      } else {
        before[i] = now;
      }
    }
  }
}

}  // namespace

bool StartReturningFreeMemory() {
  return StartThreadOrReport("heap-return", ReturnFreeMemory,
                             "free memory is kept for reuse and not given back while the service "
                             "runs");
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
