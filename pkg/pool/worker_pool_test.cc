/*
 * Tests WorkerPool's growth up to its capacity and the blocking of submitters beyond it, the reuse
 * and expiry of idle workers, and Release, which refuses blocked and later submitters while
 * running tasks finish. It then checks the pool built by NewCoroutinePool. Each exception a task
 * throws must appear as one error log line with its message and a symbolized stack, the pool must
 * keep running tasks afterwards, and it must refuse them once its lifecycle stop hook has run.
 * Eventually polls for conditions that the workers make true on their own threads.
 */
#include "pkg/pool/worker_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "pkg/base/stack.h"
#include "pkg/di/lifecycle.h"
#include "pkg/logger/logger.h"
#include "pkg/pool/pool.h"

namespace portix::pool {
namespace {

using namespace std::chrono_literals;

// Polls `cond` for up to 10 s.
template <class F>
bool Eventually(F cond) {
  // 1000 polls 10 ms apart give the 10 s bound; the check after the loop catches a condition that
  // became true during the last sleep.
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

TEST(WorkerPoolTest, GrowsToCapacityThenBlocksSubmitters) {
  WorkerPool p(2, Options{});
  std::promise<void> gate;
  // A shared_future lets every copy of the blocker wait on the same gate, so one set_value
  // releases all of them at once.
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> done{0};
  auto blocker = [open, &done] {
    open.wait();
    ++done;
  };
  // Each blocker holds its worker on the gate, so the second Submit cannot reuse the first worker
  // and must start another, reaching capacity 2.
  ASSERT_FALSE(p.Submit(blocker));
  ASSERT_FALSE(p.Submit(blocker));
  EXPECT_EQ(p.Running(), 2);

  // Both workers are held and none can be started, so this Submit blocks; it runs on another
  // thread so that the test can time it out at 100 ms.
  auto third = std::async(std::launch::async, [&] { return p.Submit(blocker); });
  EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout) << "a full pool must block";
  gate.set_value();
  // Opening the gate frees a worker, and the blocked Submit then hands its task over without
  // error.
  EXPECT_FALSE(third.get());
  EXPECT_TRUE(Eventually([&] { return done == 3; }));
  EXPECT_LE(p.Running(), 2);
}

TEST(WorkerPoolTest, ReusesIdleWorkersAndReclaimsThemAfterExpiry) {
  WorkerPool p(10, Options{.expiry = 50ms});
  for (int i = 0; i < 20; ++i) {
    std::promise<void> ran;
    ASSERT_FALSE(p.Submit([&ran] { ran.set_value(); }));
    ran.get_future().wait();
    // The task has ended once its worker is idle again; the next task must reuse that worker.
    ASSERT_TRUE(Eventually([&] { return p.Idle() == p.Running(); }));
  }
  // Each task is submitted only once every worker is idle again, so an idle worker is always there
  // to take it; starting a second worker would push Running above 1.
  EXPECT_LE(p.Running(), 1) << "sequential tasks reuse idle workers";
  // With the 50 ms expiry the idle worker ends well within the Eventually bound, and the Submit
  // that follows must start a new one.
  EXPECT_TRUE(Eventually([&] { return p.Running() == 0; })) << "idle workers expire";
  std::promise<void> ran;
  ASSERT_FALSE(p.Submit([&ran] { ran.set_value(); }));
  ran.get_future().wait();
}

TEST(WorkerPoolTest, ReleaseRefusesSubmittersAndLeavesRunningTasks) {
  WorkerPool p(1, Options{});
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  // The task owns this int; `watch` expires only after the pool has dropped the task, which proves
  // the task's captures are freed after it ran.
  auto owned = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owned;
  std::atomic<bool> finished{false};
  ASSERT_FALSE(p.Submit([open, owned = std::move(owned), &finished] {
    open.wait();
    finished = *owned == 7;
  }));
  // The only worker is held by the gated task, so this Submit waits until Release wakes it with
  // kPoolClosed.
  auto blocked = std::async(std::launch::async, [&] { return p.Submit([] {}); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  p.Release();
  EXPECT_TRUE(Is(blocked.get(), kPoolClosed));
  EXPECT_TRUE(Is(p.Submit([] {}), kPoolClosed));
  p.Release();  // twice is harmless
  // The gate opens only after Release has returned, which shows that Release did not wait for the
  // running task.
  gate.set_value();
  EXPECT_TRUE(Eventually([&] { return finished.load() && watch.expired(); }))
      << "the running task finishes and drops what it owned";
}

// Records the hooks the pool registers, so that the test can run the stop hook itself.
class FakeLifecycle : public di::Lifecycle {
 public:
  void Append(di::Hook hook) override { hooks.push_back(std::move(hook)); }
  std::vector<di::Hook> hooks;
};

TEST(CoroutinePoolTest, ThrowingTaskIsLoggedAndPoolKeepsWorking) {
  auto [log, sink] = logger::NewTestLogger(logger::Level::kDebug);
  FakeLifecycle lc;
  auto p = NewCoroutinePool(CoroutinePoolConfig{.capacity = 1}, log, lc);
  ASSERT_TRUE(p.has_value());
  // Exactly one hook is expected; running its on_stop at the end must close the pool.
  ASSERT_EQ(lc.hooks.size(), 1u);

  struct Case {
    std::function<void()> task;
    std::string panic;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("boom"); }, "boom"},
      {[] { throw 42; }, "unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.panic);
    // Clearing the sink makes the first line this case's log line.
    sink->Clear();
    ASSERT_FALSE((*p)->Submit(c.task));
    ASSERT_TRUE(Eventually([&] { return !sink->Lines().empty(); }));
    auto line = nlohmann::json::parse(sink->Lines().at(0));
    EXPECT_EQ(line["msg"], "found panic in coroutine");
    EXPECT_EQ(line["level"], "error");
    EXPECT_EQ(line["panic"], c.panic);
    EXPECT_FALSE(line["stack"].get<std::string>().empty());
    std::promise<void> ran;
    // Capacity is 1, so a task that still runs after the throw shows the throw did not leave the
    // pool without a worker.
    ASSERT_FALSE((*p)->Submit([&ran] { ran.set_value(); }));
    ran.get_future().wait();
  }

  // After the stop hook succeeds, Submit must fail with kPoolClosed.
  ASSERT_FALSE(lc.hooks[0].on_stop(Context()));
  EXPECT_TRUE(Is((*p)->Submit([] {}), kPoolClosed));
}

// Named and kept out of line, so that the stack of the throw shows it.
[[gnu::noinline]] void FailInsideTheLedgerCheck(int entries) {
  if (entries > 0) ThrowWithStack(std::runtime_error("ledger out of balance"));
}

TEST(CoroutinePoolTest, PanicStackShowsTheFunctionThatThrew) {
  auto [log, sink] = logger::NewTestLogger(logger::Level::kDebug);
  FakeLifecycle lc;
  auto p = NewCoroutinePool(CoroutinePoolConfig{.capacity = 1}, log, lc);
  ASSERT_TRUE(p.has_value());
  ASSERT_FALSE((*p)->Submit([] { FailInsideTheLedgerCheck(3); }));
  ASSERT_TRUE(Eventually([&] { return !sink->Lines().empty(); }));
  auto line = nlohmann::json::parse(sink->Lines().at(0));
  EXPECT_EQ(line["msg"], "found panic in coroutine");
  EXPECT_EQ(line["panic"], "ledger out of balance");
  const std::string stack = line["stack"];
  // The throwing frame by name, with its source file and line: taken where it threw, symbolized.
  EXPECT_THAT(stack, ::testing::HasSubstr("FailInsideTheLedgerCheck(int)"));
  // The stack must carry the source file and line of the throwing frame, not only its symbol.
  EXPECT_THAT(stack, ::testing::HasSubstr("worker_pool_test.cc:"));
  ASSERT_FALSE(lc.hooks[0].on_stop(Context()));
}

}  // namespace
}  // namespace portix::pool
