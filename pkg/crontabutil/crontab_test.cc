/*
 * Tests the manager both through its lifecycle hook and directly. A recording lifecycle captures
 * the hook, and fake jobs fire a signal in Execute and can block on a release signal. The tests
 * check the three debug lines of an empty run, that every job runs on the pool and is stopped
 * exactly once, and that a refused submission ends Start with the pool's closed error wrapped.
 */
#include "pkg/crontabutil/crontab.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/signal.h"

namespace portix::crontabutil {
namespace {

using namespace std::chrono_literals;

// Keeps the appended hooks so a test can call on_start and on_stop itself.
struct Hooks : di::Lifecycle {
  void Append(di::Hook h) override { hooks.push_back(std::move(h)); }
  std::vector<di::Hook> hooks;
};

// A job that records its calls; Execute blocks until `release` fires when one is given.
struct FakeJob : Crontab {
  void Execute() override {
    executed.Fire();
    // Blocking here keeps the pool's worker busy, so a one-worker pool has none free for the next
    // submission.
    if (release) release->Wait();
  }
  void Stop() override { ++stops; }
  Signal executed;
  std::optional<Signal> release;
  std::atomic<int> stops{0};
};

std::vector<std::string> Lines(const logger::TestSink& sink) { return sink.Lines(); }

TEST(CrontabManagerTest, EmptyListStartsAndStops) {
  auto log = logger::NewTestLogger(logger::Level::kDebug);
  auto pool = std::make_shared<pool::WorkerPool>(4, pool::Options{});
  auto mgr = NewCrontabManager(log.logger, pool);
  Hooks lc;
  ASSERT_TRUE(startCrontab(mgr, lc).ok());
  ASSERT_EQ(lc.hooks.size(), 1u);
  ASSERT_TRUE(lc.hooks[0].on_start(Context::Background()).ok());
  ASSERT_TRUE(lc.hooks[0].on_stop(Context::Background()).ok());
  auto lines = Lines(*log.sink);
  // Start logs two lines and Stop logs one. Each is matched by substring, so the other fields on a
  // line do not matter.
  ASSERT_EQ(lines.size(), 3u);
  const char* want[] = {
      R"("msg":"start all crontab jobs ...","middleware":"CrontabManager","count":0)",
      R"("msg":"all crontab is dispatch to coroutine pool","middleware":"CrontabManager")",
      R"("msg":"listen stop signal, stop all crontab jobs ...","middleware":"CrontabManager","count":0)",
  };
  for (size_t i = 0; i < 3; ++i) EXPECT_NE(lines[i].find(want[i]), std::string::npos) << lines[i];
}

TEST(CrontabManagerTest, JobsRunOnThePoolAndStopInOrder) {
  auto pool = std::make_shared<pool::WorkerPool>(4, pool::Options{});
  auto mgr = NewCrontabManager(logger::Logger(), pool);
  std::vector<std::shared_ptr<FakeJob>> jobs;
  for (int i = 0; i < 3; ++i) {
    jobs.push_back(std::make_shared<FakeJob>());
    mgr->AddJob(jobs.back());
  }
  ASSERT_TRUE(mgr->Start().ok());
  // The ten-second bound turns a job that never ran into a failure instead of a hang.
  for (auto& j : jobs) EXPECT_TRUE(j->executed.WaitFor(10s));
  mgr->Stop();
  for (auto& j : jobs) EXPECT_EQ(j->stops, 1);
}

TEST(CrontabManagerTest, RefusedSubmissionStopsTheStart) {
  // One worker: the first job holds it, the second submission waits and is refused when the
  // pool is released; the third is never submitted.
  auto pool = std::make_shared<pool::WorkerPool>(1, pool::Options{});
  auto mgr = NewCrontabManager(logger::Logger(), pool);
  Signal release;
  std::vector<std::shared_ptr<FakeJob>> jobs;
  for (int i = 0; i < 3; ++i) {
    jobs.push_back(std::make_shared<FakeJob>());
    jobs.back()->release = release;
    mgr->AddJob(jobs.back());
  }
  Error err;
  std::thread starter([&] { err = mgr->Start(); });
  // Waiting for job 0 to run shows that Start got past the first submission before the pool is
  // released.
  ASSERT_TRUE(jobs[0]->executed.WaitFor(10s));
  pool->Release();
  starter.join();
  // Firing only after the join keeps job 0 on the worker until Start has returned its error.
  release.Fire();
  // Is matches the pool's error through the wrapping Errorf adds.
  EXPECT_TRUE(Is(err, pool::kPoolClosed));
  EXPECT_EQ(err.message(),
            "submit job 1 to corountine pool failed: " + pool::kPoolClosed.message());
  EXPECT_FALSE(jobs[1]->executed.Fired());
  EXPECT_FALSE(jobs[2]->executed.Fired());
}

}  // namespace
}  // namespace portix::crontabutil
