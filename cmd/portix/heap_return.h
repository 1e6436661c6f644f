#pragma once

// When an arena of the allocator gives its free pages back to the system (allocator.cc). Kept
// apart from the allocator so that the rule can be tested on its own.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace portix {

// What one look at an arena found: its pages in use, its free pages not yet given back, and how
// many blocks it has handed out so far (0 where the allocator keeps no count).
struct ArenaLook {
  size_t active_pages = 0;
  size_t free_pages = 0;
  uint64_t allocations = 0;

  bool operator==(const ArenaLook&) const = default;
};

// Whether an arena gives back all its free pages now, given this look and the look one period
// before (none for an arena not seen before). An arena that took or freed nothing since the look
// before is idle: it gives everything back, so that within two periods of the load stopping the
// process is back to what it uses. A busy arena keeps up to `kept_pages` free pages, which its
// next large requests reuse instead of faulting fresh, zeroed pages in; past that it gives them
// all back, so that no busy arena holds more than that for long.
inline bool GivesBack(const std::optional<ArenaLook>& before, const ArenaLook& now,
                      size_t kept_pages) {
  if (now.free_pages == 0) return false;
  if (now.free_pages > kept_pages) return true;
  return before.has_value() && *before == now;
}

}  // namespace portix
