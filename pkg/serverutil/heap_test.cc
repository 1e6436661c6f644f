#include "pkg/serverutil/heap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test/support/http_client.h"
#include "test/support/http_server_fixture.h"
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

// Reads the resident size until at most `slack` bytes above `before` are left, or a minute has
// passed; returns what is left.
int64_t KeptAfterTheTrim(int64_t before, int64_t slack) {
  int64_t kept = Resident() - before;
  for (auto end = std::chrono::steady_clock::now() + 60s;
       kept > slack && std::chrono::steady_clock::now() < end; kept = Resident() - before) {
    std::this_thread::sleep_for(50ms);
  }
  return kept;
}

// Each runs on threads of their own, as a request's handler does, so that their blocks come from
// those threads' arenas. The binary runs them in this order, each once: the first needs a process
// in which nothing has been noted yet.
TEST(HeapTest, FreeMemoryAtTheTopOfThreadArenasIsKeptUntilTheTrim) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer has an allocator of its own";
  FixHeapThresholds();
  constexpr int kThreads = 4;
  constexpr int64_t kAll = int64_t{kThreads} * kBlocks * kBlock;
  const int64_t before = Resident();
  int64_t kept_between = 0;
  // Every thread holds its blocks while the others take theirs, so that each has an arena of its
  // own; the blocks are then freed from the top down, and the arenas' tops hold all of them.
  std::barrier freed(kThreads + 1);
  std::barrier noted(kThreads + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      std::array<void*, kBlocks> blocks = TouchedBlocks();
      freed.arrive_and_wait();
      for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
      freed.arrive_and_wait();
      noted.arrive_and_wait();  // the resident size has been read
      // The thread ends after its large request: its arena waits for the next thread.
      NoteLargeRequest();
    });
  }
  freed.arrive_and_wait();
  EXPECT_GE(Resident() - before, kAll / 2);
  freed.arrive_and_wait();
  // Nothing has been noted yet in this process, so nothing has trimmed the heap: what the blocks
  // used is still there for the next large request of each arena.
  kept_between = Resident() - before;
  noted.arrive_and_wait();
  for (std::thread& t : threads) t.join();
  EXPECT_GE(kept_between, kAll / 2) << "the arenas gave back the memory that large requests freed "
                                       "before the trim";
  const int64_t kept = KeptAfterTheTrim(before, kSlack);
  EXPECT_LE(kept, kSlack) << "the arenas kept " << kept << " bytes of free memory after the trim";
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
    // The trimmer gives it back a moment later.
    const int64_t kept = KeptAfterTheTrim(before, kSlack);
    EXPECT_LE(kept, kSlack) << "the heap kept " << kept << " bytes of free memory";
    std::free(pin);
    for (void* p : aside) std::free(p);
  }).join();
}

// A request's handler takes and frees memory of its serving thread's arena, as decoding a large
// member does; a request whose body or whose answer is large has that memory given back after it.
TEST(HeapTest, WhatALargeRequestsHandlerFreedGoesBackAfterIt) {
  if (test::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer has an allocator of its own";
  FixHeapThresholds();
  struct Case {
    std::string name;
    size_t body;
    size_t answer;
    Duration timeout;
  };
  // With a request time-out the handler runs under a deadline, on a path of its own.
  const Case cases[] = {
      {"a large body, a small answer", kLargeRequest, 2, Duration::zero()},
      {"a small body, a large answer", 2, kLargeRequest, Duration::zero()},
      {"a large body, a small answer, under a time-out", kLargeRequest, 2, std::chrono::minutes(5)},
      {"a small body, a large answer, under a time-out", 2, kLargeRequest, std::chrono::minutes(5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto routes = [answer = c.answer](constants::HttpServer& s,
                                      const constants::HttpHandlerConfig&) {
      s.POST("/large", [answer](constants::HttpContext& ctx) -> Error {
        std::array<void*, kBlocks> blocks = TouchedBlocks();
        for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
        return ctx.Blob(200, "text/plain", std::string(answer, 'a'));
      });
    };
    test::HttpServerFixture f(constants::HttpHandlerConfig{.Timeout = c.timeout}, {routes});
    const int64_t before = Resident();
    const test::HttpResponse r =
        test::HttpDo({.method = "POST", .url = f.Url("/large"), .body = std::string(c.body, 'b')});
    ASSERT_EQ(r.status, 200) << r.error;
    ASSERT_EQ(r.body.size(), c.answer);
    const int64_t kept = KeptAfterTheTrim(before, kSlack);
    EXPECT_LE(kept, kSlack) << "the heap kept " << kept << " bytes after the request";
  }
}

}  // namespace
}  // namespace portix::serverutil
