#include "pkg/serverutil/body_buffer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "test/support/peak_memory.h"

namespace portix::serverutil {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// Bytes that differ from position to position, so that a misplaced piece shows.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST(BodyBufferTest, HoldsEveryByteHoweverItArrives) {
  struct Case {
    std::string name;
    size_t size;
    bool declared;  // the size is announced first (a Content-Length), else unknown (chunked)
    bool direct;    // written through Room and Commit, else appended
  };
  std::vector<Case> cases;
  for (size_t size : {size_t{0}, size_t{1}, size_t{1000}, size_t{64} << 10, (size_t{64} << 10) + 1,
                      kMiB, kMiB + 1, 3 * kMiB + 5}) {
    for (bool declared : {true, false}) {
      for (bool direct : {true, false}) {
        cases.push_back({fmt::format("{} bytes, {}, {}", size, declared ? "declared" : "unknown",
                                     direct ? "received in place" : "appended"),
                         size, declared, direct});
      }
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = Pattern(c.size);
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

}  // namespace
}  // namespace portix::serverutil
