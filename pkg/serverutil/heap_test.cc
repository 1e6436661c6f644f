#include "pkg/serverutil/heap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "test/support/sanitizers.h"

namespace portix::serverutil {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBlock = size_t{512} << 10;
constexpr size_t kBlocks = 48;  // 24 MiB in all
constexpr int64_t kSlack = int64_t{4} << 20;

// `kBlocks` blocks of `kBlock` bytes one after the other, every page written, and nothing else
// allocated meanwhile.
std::array<void*, kBlocks> TouchedBlocks() {
  std::array<void*, kBlocks> blocks{};
  for (void*& p : blocks) {
    p = std::malloc(kBlock);
    std::memset(p, 1, kBlock);
  }
  return blocks;
}

// The process's resident memory in bytes, read without allocating: an allocation of the reading
// thread would land in the arena under test, above the blocks, and keep them in.
int64_t Resident() {
  char text[128] = {};
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return -1;
  // "<size> <resident> ...", in pages.
  char* rest = nullptr;
  std::strtoll(text, &rest, 10);
  return std::strtoll(rest, nullptr, 10) * ::sysconf(_SC_PAGESIZE);
}

// Each runs on a thread of its own, as a request's handler does, so that its blocks come from
// that thread's arena.
TEST(HeapTest, FreeMemoryAtTheTopOfAnArenaGoesBackAtOnce) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer has an allocator of its own";
  FixHeapThresholds();
  std::thread([] {
    // A large block freed first: left to itself, glibc would now raise both thresholds and keep
    // up to twice its size free at the top of every arena.
    void* large = std::malloc(size_t{16} << 20);
    std::memset(large, 1, size_t{16} << 20);
    std::free(large);
    const int64_t before = Resident();
    std::array<void*, kBlocks> blocks = TouchedBlocks();
    ASSERT_GE(Resident() - before, static_cast<int64_t>(kBlocks * kBlock) / 2);
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
    const int64_t kept = Resident() - before;
    EXPECT_LE(kept, kSlack) << "the arena kept " << kept << " bytes of free memory";
  }).join();
}

TEST(HeapTest, FreeMemoryInsideAnArenaGoesBackAfterALargeRequest) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer has an allocator of its own";
  FixHeapThresholds();
  std::thread([] {
    const int64_t before = Resident();
    std::array<void*, kBlocks> blocks = TouchedBlocks();
    // A block still in use above them keeps their memory inside the heap once they are freed.
    // Blocks that free memory left below them by earlier threads serve are kept aside.
    std::array<void*, kBlocks> aside{};
    void* pin = nullptr;
    for (void*& p : aside) {
      pin = std::malloc(kBlock);
      if (pin > *std::max_element(blocks.begin(), blocks.end())) break;
      p = std::exchange(pin, nullptr);
    }
    ASSERT_NE(pin, nullptr);
    for (void* p : blocks) std::free(p);
    ASSERT_GE(Resident() - before, static_cast<int64_t>(kBlocks * kBlock) / 2);
    NoteLargeRequest();
    // The trimmer gives it back a moment later: read until it has, or a minute has passed.
    int64_t kept = Resident() - before;
    for (auto end = std::chrono::steady_clock::now() + 60s;
         kept > kSlack && std::chrono::steady_clock::now() < end; kept = Resident() - before) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_LE(kept, kSlack) << "the heap kept " << kept << " bytes of free memory";
    std::free(pin);
    for (void* p : aside) std::free(p);
  }).join();
}

}  // namespace
}  // namespace portix::serverutil
