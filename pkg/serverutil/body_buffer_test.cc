#include "pkg/serverutil/body_buffer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test/support/peak_memory.h"

namespace portix::serverutil {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// Whether this test is built with ThreadSanitizer, whose shadow of the bytes a test writes is
// resident too: resident memory then says nothing of what a body costs.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// Bytes that differ from position to position, so that a misplaced piece shows.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Bytes to fill bodies of up to the largest block with.
std::string_view Filler() {
  static const std::string* const bytes = new std::string(32 * kMiB, 'f');
  return *bytes;
}

// Takes every block of body memory the process keeps out of its cache, so that a test knows
// what the cache holds: nothing. The blocks go back when the bodies returned are released.
std::vector<BodyBuffer> TakeEveryKeptBlock() {
  std::vector<BodyBuffer> taken;
  for (size_t block = 32 * kMiB; block >= (size_t{64} << 10); block /= 2) {
    while (BodyBuffer::KeptBodyMemory() > 0) {
      const size_t kept = BodyBuffer::KeptBodyMemory();
      // A body of unknown length given a block's size of bytes at once holds one block of that
      // size: a kept one when there is one, else a new one.
      taken.emplace_back().Append(Filler().data(), block);
      if (BodyBuffer::KeptBodyMemory() != kept - block) break;
    }
  }
  return taken;
}

TEST(BodyBufferTest, HoldsEveryByteHoweverItArrives) {
  struct Case {
    std::string name;
    size_t size;
    bool declared;  // the size is announced first (a Content-Length), else unknown (chunked)
    bool direct;    // written through Room and Commit, else appended
  };
  std::vector<Case> cases;
  // Both sides of every size at which a body moves: off the heap past 32 KiB, from one block to
  // the next, past the first room of a declared body (2 MiB) and past the largest block (32 MiB).
  for (size_t size : {size_t{0}, size_t{1}, size_t{1000}, (size_t{32} << 10) - 1, size_t{32} << 10,
                      (size_t{32} << 10) + 1, size_t{64} << 10, (size_t{64} << 10) + 1, kMiB,
                      kMiB + 1, 2 * kMiB - 1, 2 * kMiB, 2 * kMiB + 1, 3 * kMiB + 5, 32 * kMiB - 1,
                      32 * kMiB, 32 * kMiB + 1}) {
    for (bool declared : {true, false}) {
      for (bool direct : {true, false}) {
        cases.push_back({fmt::format("{} bytes, {}, {}", size, declared ? "declared" : "unknown",
                                     direct ? "received in place" : "appended"),
                         size, declared, direct});
      }
    }
  }
  std::string want;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (want.size() != c.size) want = Pattern(c.size);
    BodyBuffer body;
    if (c.declared) body.Expect(c.size);
    size_t at = 0;
    while (at < c.size) {
      // Pieces as reads bring them: never more than what is left or the room given.
      const size_t piece = std::min<size_t>(c.size - at, 7001 + at % 13);
      if (c.direct) {
        size_t room = 0;
        char* p = body.Room(c.size - at, room);
        ASSERT_GT(room, 0u);
        ASSERT_LE(room, c.size - at);
        const size_t n = std::min(room, piece);
        std::copy_n(want.data() + at, n, p);
        body.Commit(n);
        at += n;
      } else {
        body.Append(want.data() + at, piece);
        at += piece;
      }
    }
    ASSERT_EQ(body.size(), c.size);
    EXPECT_TRUE(std::string_view(body) == want);
    BodyBuffer moved(std::move(body));
    EXPECT_TRUE(body.empty());
    EXPECT_TRUE(std::string_view(moved) == want);
    moved.Release();
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(std::string_view(moved), "");
  }
}

TEST(BodyBufferTest, ALargeBodyCostsWhatHasArrivedAndNothingOnceReleased) {
  if (kThreadSanitizer) GTEST_SKIP() << "resident memory holds ThreadSanitizer's shadow";
  // Resident memory is the process's: each step is read right around it, and the bounds leave
  // room for what other threads of the test may take meanwhile, far less than a copy would.
  const pid_t self = ::getpid();
  const int64_t before = test::Resident(self);
  ASSERT_GT(before, 0);
  // Blocks of body memory that the cache kept (resident already) may hold some of the bytes.
  const int64_t kept_before = static_cast<int64_t>(BodyBuffer::KeptBodyMemory());
  std::optional<BodyBuffer> body(std::in_place);
  // A gigabyte declared: nothing of it is taken before bytes come.
  body->Expect(uint64_t{1} << 30);
  const int64_t declared = test::Resident(self);
  EXPECT_LT(declared - before, static_cast<int64_t>(2 * kMiB));
  // 48 MiB arrive in reads of 64 KiB.
  const std::string piece = Pattern(64 << 10);
  while (body->size() < 48 * kMiB) {
    size_t room = 0;
    char* p = body->Room(piece.size(), room);
    const size_t n = std::min(room, piece.size());
    std::copy_n(piece.data(), n, p);
    body->Commit(n);
  }
  const int64_t filled = test::Resident(self);
  const int64_t from_cache = kept_before - static_cast<int64_t>(BodyBuffer::KeptBodyMemory());
  EXPECT_GE(filled - before + from_cache, static_cast<int64_t>(47 * kMiB));
  EXPECT_LT(filled - declared, static_cast<int64_t>(60 * kMiB))
      << "no copy of the body stays resident";
  body.reset();
  EXPECT_GE(filled - test::Resident(self), static_cast<int64_t>(46 * kMiB))
      << "a released body gives its memory back";
}

TEST(BodyBufferTest, ReleasedBodyMemoryIsReusedAndBounded) {
  // Bodies of sizes on both sides of every threshold, many at once and released together: the
  // cache keeps at most its bound, and a body of a size it holds gets that block, so it costs no
  // further memory as its bytes arrive.
  std::vector<BodyBuffer> bodies;
  for (size_t size : {size_t{40} << 10, size_t{64} << 10, size_t{200} << 10, kMiB, kMiB + 1,
                      2 * kMiB, 4 * kMiB - 1, 9 * kMiB, 16 * kMiB, 17 * kMiB}) {
    for (int i = 0; i < 3; ++i) {
      BodyBuffer& b = bodies.emplace_back();
      b.Expect(size);
      const std::string bytes(size, 'b');
      b.Append(bytes.data(), bytes.size());
    }
  }
  bodies.clear();
  EXPECT_LE(BodyBuffer::KeptBodyMemory(), BodyBuffer::kKeptBodyMemory);
  EXPECT_GE(BodyBuffer::KeptBodyMemory(), 4 * kMiB) << "released blocks are kept for reuse";

  const pid_t self = ::getpid();
  const std::string bytes(4 * kMiB - 1, 'c');
  const int64_t kept = static_cast<int64_t>(BodyBuffer::KeptBodyMemory());
  const int64_t before = test::Resident(self);
  BodyBuffer body;
  body.Expect(bytes.size());
  body.Append(bytes.data(), bytes.size());
  EXPECT_EQ(std::string_view(body), bytes);
  EXPECT_EQ(static_cast<int64_t>(BodyBuffer::KeptBodyMemory()), kept - int64_t{4 << 20})
      << "the body took the kept block of its size";
  EXPECT_LT(test::Resident(self) - before, static_cast<int64_t>(kMiB))
      << "the kept block's pages were resident already";
}

TEST(BodyBufferTest, ADeclaredBodyTakesAKeptBlockOfItsWholeSizeAtOnce) {
  // Bodies larger than the first room of a declared body (2 MiB), which would otherwise start
  // there and move into larger blocks as their bytes arrive.
  std::vector<BodyBuffer> held = TakeEveryKeptBlock();
  ASSERT_EQ(BodyBuffer::KeptBodyMemory(), 0u);
  struct Case {
    size_t size;
    size_t block;  // the block that holds it
  };
  for (const Case& c : {Case{2 * kMiB + 1, 4 * kMiB}, Case{4 * kMiB - 1, 4 * kMiB},
                        Case{9 * kMiB, 16 * kMiB}, Case{32 * kMiB, 32 * kMiB}}) {
    SCOPED_TRACE(fmt::format("{} bytes", c.size));
    // A released body leaves its block in the cache.
    const char* released_at = nullptr;
    {
      BodyBuffer earlier;
      earlier.Append(Filler().data(), c.block);
      released_at = earlier.data();
    }
    ASSERT_EQ(BodyBuffer::KeptBodyMemory(), c.block);
    BodyBuffer& body = held.emplace_back();
    body.Expect(c.size);
    EXPECT_EQ(BodyBuffer::KeptBodyMemory(), 0u)
        << "the body took the kept block of its whole size when its length was declared";
    size_t room = 0;
    char* at = body.Room(c.size, room);
    EXPECT_EQ(at, released_at) << "the body's bytes go into the kept block";
    EXPECT_EQ(room, c.size) << "the kept block gives room for the whole body at once";
    std::fill_n(at, room, 'd');
    body.Commit(room);
    while (body.size() < c.size) body.Append("d", 1);
    EXPECT_EQ(body.data(), released_at) << "the body never moved";
    EXPECT_EQ(BodyBuffer::KeptBodyMemory(), 0u);
  }
}

TEST(BodyBufferTest, ABodyDeclaredPastTheLargestBlockNeverPassesThroughTheCache) {
  // Whatever part of it has arrived when it is released: such a body takes no kept block and
  // leaves none, so that one large upload cannot take the place of the blocks common bodies reuse.
  std::vector<BodyBuffer> held = TakeEveryKeptBlock();
  ASSERT_EQ(BodyBuffer::KeptBodyMemory(), 0u);
  // Kept blocks of the sizes its first rooms have.
  for (size_t block : {2 * kMiB, 4 * kMiB}) BodyBuffer().Append(Filler().data(), block);
  ASSERT_EQ(BodyBuffer::KeptBodyMemory(), 6 * kMiB);
  struct Case {
    uint64_t declared;
    size_t received;  // when it is released
  };
  for (const Case& c : {Case{40'000'000, 1}, Case{40'000'000, 3'000'000},
                        Case{40'000'000, 40'000'000}, Case{32 * kMiB + 1, 31 * kMiB},
                        Case{32 * kMiB + 1, 32 * kMiB + 1}, Case{uint64_t{1} << 30, 20'000'000}}) {
    SCOPED_TRACE(fmt::format("{} bytes declared, {} received", c.declared, c.received));
    const size_t kept = BodyBuffer::KeptBodyMemory();
    BodyBuffer body;
    body.Expect(c.declared);
    while (body.size() < c.received) {
      size_t room = 0;
      char* p = body.Room(c.received - body.size(), room);
      std::fill_n(p, room, 'e');
      body.Commit(room);
    }
    EXPECT_EQ(BodyBuffer::KeptBodyMemory(), kept) << "the body took a kept block";
    body.Release();
    EXPECT_EQ(BodyBuffer::KeptBodyMemory(), kept) << "the released body left its memory kept";
  }
}

TEST(BodyBufferTest, BodiesOnManyThreadsAtOnceEachHoldTheirOwnBlocks) {
  // Threads take blocks from the cache and give them back at the same time: no block is ever
  // held by two bodies, and the cache keeps to its bound.
  constexpr int kThreads = 8;
  constexpr int kRounds = 400;
  const std::vector<size_t> sizes = {(size_t{32} << 10) + 1, size_t{64} << 10, 100'000,
                                     size_t{256} << 10, (size_t{64} << 10) + 1, 3 * kMiB};
  std::latch start(kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // Each thread holds a few bodies at once, each filled with a byte no other body held at
      // the same time has, and releases the oldest as it takes a new one.
      std::vector<std::pair<char, BodyBuffer>> bodies;
      const auto check = [&](const std::pair<char, BodyBuffer>& b) {
        if (std::string_view(b.second).find_first_not_of(b.first) != std::string_view::npos) {
          ++wrong;
        }
      };
      for (int r = 0; r < kRounds; ++r) {
        const size_t size = sizes[static_cast<size_t>(t + r) % sizes.size()];
        auto& [mark, body] = bodies.emplace_back(static_cast<char>(t * 16 + r % 16 + 1), BodyBuffer());
        if ((t + r) % 2 == 0) body.Expect(size);
        // Appended in pieces, so that a body of unknown length moves from block to block.
        const std::string piece(size / 5 + 1, mark);
        while (body.size() < size) {
          body.Append(piece.data(), std::min(piece.size(), size - body.size()));
        }
        if (bodies.size() > 3) {
          check(bodies.front());
          bodies.erase(bodies.begin());
        }
      }
      for (const auto& b : bodies) check(b);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0) << "a body's bytes were overwritten by another body's";
  EXPECT_LE(BodyBuffer::KeptBodyMemory(), BodyBuffer::kKeptBodyMemory);
}

}  // namespace
}  // namespace portix::serverutil
