/*
 * Replaces the global operator new and delete: each block's malloc_usable_size is added to
 * heap::live on allocation and subtracted on release, and heap::peak is raised whenever live
 * passes it.
 */
#include "test/support/counting_heap.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace portix::test::heap {
std::atomic<int64_t> live{0};
std::atomic<int64_t> peak{0};
}  // namespace portix::test::heap

namespace heap = portix::test::heap;

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const int64_t now = heap::live += static_cast<int64_t>(malloc_usable_size(p));
  int64_t seen = heap::peak.load();
  // Retries until peak is at least now; a failed exchange reloads seen.
  while (now > seen && !heap::peak.compare_exchange_weak(seen, now)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  heap::live -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
