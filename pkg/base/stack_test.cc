#include "pkg/base/stack.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace portix {
namespace {

using namespace std::chrono_literals;

[[noreturn, gnu::noinline]] void ThrowFromANamedFunction() {
  ThrowWithStack(std::runtime_error("thrown"));
}

std::exception_ptr Thrown() {
  try {
    ThrowFromANamedFunction();
  } catch (...) {
    return std::current_exception();
  }
}

// What one write of WriteNamedLater got, and on which thread.
struct Written {
  int n;
  std::string text;
  std::thread::id on;
};

TEST(StackTest, StacksAreNamedOffTheCallersThreadInTheOrderGiven) {
  const std::exception_ptr ep = Thrown();
  std::mutex mu;
  std::vector<Written> written;  // GUARDED_BY(mu)
  for (int n = 0; n < 3; ++n) {
    WriteNamedLater(StackOf(ep), [&, n](std::string text) {
      std::lock_guard lock(mu);
      written.push_back({n, std::move(text), std::this_thread::get_id()});
    });
  }
  ASSERT_TRUE(FlushNamedStacksUntil(std::chrono::steady_clock::now() + 60s));
  std::lock_guard lock(mu);
  ASSERT_EQ(written.size(), 3u);
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(written[n].n, n);
    EXPECT_NE(written[n].on, std::this_thread::get_id());
    EXPECT_NE(written[n].text.find("ThrowFromANamedFunction()"), std::string::npos)
        << written[n].text;
    EXPECT_NE(written[n].text.find("stack_test.cc:"), std::string::npos) << written[n].text;
  }
  EXPECT_EQ(StackText(ep), written[0].text) << "named alike when the caller waits";
}

TEST(StackTest, StacksBeyondThoseWaitingAreWrittenUnnamedAtOnce) {
  // The naming thread is held by the first write while more stacks come: 64 wait for it, the
  // others are written at once on the caller's thread, their frames as module and offset.
  constexpr int kMore = 100;
  constexpr int kWaiting = 64;
  const std::exception_ptr ep = Thrown();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  std::mutex mu;
  std::vector<Written> written;  // GUARDED_BY(mu)
  WriteNamedLater(StackOf(ep), [&](std::string) {
    holding.set_value();
    (void)released.wait_for(60s);
  });
  ASSERT_EQ(holding.get_future().wait_for(60s), std::future_status::ready);
  for (int n = 0; n < kMore; ++n) {
    WriteNamedLater(StackOf(ep), [&, n](std::string text) {
      std::lock_guard lock(mu);
      written.push_back({n, std::move(text), std::this_thread::get_id()});
    });
  }
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(written.size(), size_t{kMore - kWaiting});
    for (const Written& w : written) {
      SCOPED_TRACE(w.n);
      EXPECT_GE(w.n, kWaiting);
      EXPECT_EQ(w.on, std::this_thread::get_id());
      EXPECT_TRUE(w.text.starts_with("#0 ")) << w.text;
      EXPECT_NE(w.text.find("pkg_base_stack_test+0x"), std::string::npos) << w.text;
    }
  }
  release.set_value();
  ASSERT_TRUE(FlushNamedStacksUntil(std::chrono::steady_clock::now() + 60s));
  std::lock_guard lock(mu);
  EXPECT_EQ(written.size(), size_t{kMore});
}

}  // namespace
}  // namespace portix
