/*
 * Checks the sync manager built by the provider on an 8-worker pool with a debug test logger. A
 * table of cases checks the attempt count, name and time-out flag of each run record. Another test
 * checks that an unbuffered subscriber gets a record only while it is blocked in Recv. A last test
 * covers a closed manager and the stop hook's single log line.
 */
#include "pkg/synctask/sync_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace portix::synctask {
namespace {

using namespace std::chrono_literals;

// Keeps the appended hooks so the test can call on_stop itself.
struct Hooks : di::Lifecycle {
  void Append(di::Hook h) override { hooks.push_back(std::move(h)); }
  std::vector<di::Hook> hooks;
};

class SyncTaskTest : public ::testing::Test {
 protected:
  std::shared_ptr<SyncTaskManager> Make(SyncTaskManagerConfig cfg, di::Lifecycle* lc = nullptr) {
    return SyncTaskMgrProvider(cfg, pool_, log_.logger, lc);
  }
  std::shared_ptr<pool::WorkerPool> pool_ = std::make_shared<pool::WorkerPool>(8, pool::Options{});
  logger::TestLogger log_ = logger::NewTestLogger(logger::Level::kDebug);
};

TEST_F(SyncTaskTest, RunRecords) {
  struct Case {
    const char* name;
    SyncTaskManagerConfig cfg;
    int failures;  // attempts failing before success
    std::vector<std::string> parts;
    std::string want_name;
    int64_t want_retries;
    size_t want_durations, want_errs;
    bool want_timeout;
  };
  // Worked cases: with retry 1 and 100 failures, attempts 0 and 1 both fail, giving retries 1 and
  // two durations and errors. With one failure and retry 3, call 0 fails and call 1 succeeds,
  // giving retries 1, two durations and one error.
  const Case cases[] = {
      {"always failing runs twice",
       {.retry = 1},
       100,
       {"user", "sync"},
       "user.sync",
       1,
       2,
       2,
       false},
      {"success at once", {.retry = 3}, 0, {"one"}, "one", 0, 1, 0, false},
      {"success at the second try", {.retry = 3}, 1, {}, "", 1, 2, 1, false},
      {"zero time-out runs nothing",
       {.retry = 1, .timeout = 0s},
       0,
       {"a", "b", "c"},
       "a.b.c",
       0,
       0,
       0,
       true},
      {"negative time-out runs nothing", {.retry = 1, .timeout = -1s}, 0, {}, "", 0, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh manager per case, so the queue only ever sees this case's record.
    auto mgr = Make(c.cfg);
    // Capacity 1 lets TrySend succeed even before this thread reaches Recv.
    Channel<TaskDetail> q = mgr->SubscribeDetail(Channel<TaskDetail>::Make(1));
    std::atomic<int> calls{0};
    ASSERT_TRUE(mgr->Submit(
                       [&](const Context& ctx) -> Error {
                         // Run always derives its context with WithTimeoutCancel, so every attempt
                         // sees a deadline.
                         EXPECT_TRUE(ctx.Deadline().has_value());
                         // The first `failures` calls fail and the rest succeed.
                         return calls++ < c.failures ? Error::New("failed") : Error();
                       },
                       c.parts)
                    .ok());
    auto d = q.Recv();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->name, c.want_name);
    EXPECT_EQ(d->retries, c.want_retries);
    EXPECT_EQ(d->durations.size(), c.want_durations);
    EXPECT_EQ(d->errs.size(), c.want_errs);
    EXPECT_EQ(d->is_timeout, c.want_timeout);
    EXPECT_EQ(d->retry_interval, c.cfg.retry_interval);
    // NowMillis is wall-clock time since the epoch, so any real run stamps a positive value.
    EXPECT_GT(d->start_milli_timestamp, 0);
    EXPECT_GE(d->end_milli_timestamp, d->start_milli_timestamp);
  }
}

TEST_F(SyncTaskTest, UnbufferedSubscriberReceivesOnlyWhileWaiting) {
  auto mgr = Make({});
  Channel<TaskDetail> unbuffered = mgr->SubscribeDetail();
  ASSERT_TRUE(static_cast<bool>(unbuffered));
  EXPECT_EQ(unbuffered.Capacity(), 0u);
  // Subscribed after it: once this one has the record, the unbuffered one was offered it.
  Channel<TaskDetail> witness = mgr->SubscribeDetail(Channel<TaskDetail>::Make(16));
  auto ok = [](const Context&) { return Error(); };

  // Nobody waits on the unbuffered queue now, so this record is dropped for it.
  ASSERT_TRUE(mgr->Submit(ok, {"missed"}).ok());
  ASSERT_TRUE(witness.Recv().has_value());
  std::optional<TaskDetail> got;
  // Confirms the drop: the record was offered before the witness got it, yet nothing is pending.
  EXPECT_EQ(unbuffered.TryRecv(got), RecvStatus::kEmpty);

  std::optional<TaskDetail> received;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    received = unbuffered.Recv();
    done.store(true);
  });
  // Offer records until the waiting reader has one (it may not be waiting yet for the first).
  for (int i = 0; i < 1000 && !done.load(); ++i) {
    ASSERT_TRUE(mgr->Submit(ok, {"seen"}).ok());
    ASSERT_TRUE(witness.Recv().has_value());
    if (!done.load()) std::this_thread::sleep_for(1ms);
  }
  reader.join();
  ASSERT_TRUE(received.has_value());
  // Only "seen" runs were submitted while the reader could be waiting.
  EXPECT_EQ(received->name, "seen");
}

TEST_F(SyncTaskTest, ClosedManager) {
  Hooks lc;
  auto mgr = Make({}, &lc);
  ASSERT_EQ(lc.hooks.size(), 1u);
  Channel<TaskDetail> q = mgr->SubscribeDetail();
  // The hook's Close does the closing; the direct Close below then returns success without acting.
  ASSERT_TRUE(lc.hooks[0].on_stop(Context::Background()).ok());
  EXPECT_TRUE(mgr->Close().ok());
  EXPECT_TRUE(q.IsClosed());
  EXPECT_TRUE(Is(mgr->Submit([](const Context&) { return Error(); }), kErrManagerClosed));
  auto given = Channel<TaskDetail>::Make(1);
  Channel<TaskDetail> late = mgr->SubscribeDetail(given);
  // The caller's own handle comes back, already closed.
  EXPECT_TRUE(late == given);
  EXPECT_TRUE(given.IsClosed());
  EXPECT_TRUE(mgr->SubscribeDetail().IsClosed());
  // Exactly one line, the hook's, so the second Close logs nothing.
  ASSERT_EQ(log_.sink->Lines().size(), 1u);
  EXPECT_NE(log_.sink->Lines()[0].find(R"("level":"debug")"), std::string::npos);
  EXPECT_NE(log_.sink->Lines()[0].find(R"("msg":"mgr is closed")"), std::string::npos);
}

}  // namespace
}  // namespace portix::synctask
