/*
 * Tests Pool: a returned buffer comes back empty from the next Get, an absent buffer is ignored by
 * both Put and PutBuffer, and concurrent users of the default pool never see each other's bytes.
 */
#include "core-framework/pool/buffer/buffer.h"

#include <gtest/gtest.h>

#include <thread>

namespace portix::framework::buffer {
namespace {

TEST(BufferPoolTest, ReusesResetBuffers) {
  Pool pool;
  std::unique_ptr<Buffer> buf = pool.Get();
  EXPECT_EQ(buf->Len(), 0u);
  EXPECT_GE(buf->Cap(), 1024u);
  buf->Write("hello world");
  EXPECT_EQ(buf->Next(6), "hello ");
  Buffer* raw = buf.get();
  pool.Put(std::move(buf));

  std::unique_ptr<Buffer> again = pool.Get();
  EXPECT_EQ(again.get(), raw);
  // Before Put the buffer held 11 bytes with 6 of them read (Len 5); Reset clears both the bytes
  // and the read position, so Len is 0.
  EXPECT_EQ(again->Len(), 0u);
  EXPECT_EQ(again->Bytes(), "");
  again->Write("x");
  EXPECT_EQ(again->Bytes(), "x");
}

TEST(BufferPoolTest, PutOfAnAbsentBufferDoesNothing) {
  Pool pool;
  pool.Put(nullptr);
  std::unique_ptr<Buffer> buf = pool.Get();
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(buf->Len(), 0u);
  PutBuffer(nullptr);
}

TEST(BufferPoolTest, ConcurrentUseHandsEachBufferToOneUser) {
  constexpr int kThreads = 8;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string mine(16, static_cast<char>('a' + t));
      for (int i = 0; i < 2000; ++i) {
        std::unique_ptr<Buffer> buf = GetBuffer();
        ASSERT_EQ(buf->Len(), 0u);
        buf->Write(mine);
        std::this_thread::yield();
        // After a yield lets other threads run, the buffer must still hold exactly this thread's
        // 16 letters, so no buffer was handed to two threads at once.
        ASSERT_EQ(buf->Bytes(), mine);
        PutBuffer(std::move(buf));
      }
    });
  }
}

}  // namespace
}  // namespace portix::framework::buffer
