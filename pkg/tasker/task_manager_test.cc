/*
 * Checks the retrying manager, mostly through its void wrapper: how many attempts run, how
 * retries, costs and errors are recorded, which sentinel errors end a run, how Close and run or
 * attempt deadlines cut a run short, how runs are named and which log fields a record yields.
 * Tasks count their calls in an atomic so attempts can be compared with the record.
 */
#include "pkg/tasker/task_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/logger/logger.h"
#include "pkg/tasker/void_task_manager.h"

namespace portix::tasker {
namespace {

using namespace std::chrono_literals;

// Five-second run and attempt deadlines keep time out of the way, so only the retry count and
// pause matter; the fixed name lets every case expect "t".
TaskManagerConfig Quick(int64_t reties, Duration timeout = 5s, Duration interval = 1ms) {
  return TaskManagerConfig{.reties = reties,
                           .timeout = timeout,
                           .every_timeout = 5s,
                           .retry_interval = interval,
                           .task_name = "t"};
}

// A void task that fails its first `failures` attempts, then succeeds.
VoidTaskExecutor FailTimes(int failures, std::atomic<int>& calls) {
  return [failures, &calls](const Context&) -> Error {
    // The post-increment gives the 0-based attempt index: with failures 2, attempts 0 and 1 fail
    // and attempt 2 succeeds, leaving calls at 3.
    int n = calls++;
    if (n < failures) return Error::New("attempt " + std::to_string(n) + " failed");
    return Error();
  };
}

std::vector<std::string> Texts(const std::vector<Error>& errors) {
  std::vector<std::string> out;
  for (const Error& e : errors) out.push_back(e.message());
  return out;
}

std::vector<std::string> FieldKeys(const VoidTaskDetail& d) {
  std::vector<std::string> keys;
  // Keys come out in LogFields order, so comparing vectors checks the order as well as the set.
  for (const logger::Field& f : d.LogFields()) keys.emplace_back(f.key());
  return keys;
}

TEST(VoidTaskManagerTest, RunRecords) {
  const std::vector<std::string> kSix = {"taskName", "retries", "success",
                                         "cost",     "startAt", "endAt"};
  struct Case {
    const char* name;
    TaskManagerConfig cfg;
    int failures;  // attempts that fail before one succeeds
    int want_calls;
    int64_t want_retries;
    bool want_success;
    std::vector<std::string> want_errors;
    bool timeout, retry_limit;
    std::vector<std::string> want_fields;
  };
  // All twelve keys: a positive retry count adds everyCost and retryError, and a failed run adds
  // error and the three flags.
  const std::vector<std::string> kFailed = {
      "taskName",  "retries",    "success", "cost",      "startAt",      "endAt",
      "everyCost", "retryError", "error",   "isTimeout", "isRetryLimit", "isManagerClosed"};
  // With reties 3 the loop runs i = 0..3, so an always failing task is called 4 times, counted as
  // 3 retries, and the retry-limit error follows the four task errors; with reties -1 the loop
  // never runs; a zero time-out leaves the run context done before the first attempt. Runs without
  // retries omit everyCost and retryError even when they fail.
  const Case cases[] = {
      {"success at once", Quick(3), 0, 1, 0, true, {}, false, false, kSix},
      {"success at the third try",
       Quick(3),
       2,
       3,
       2,
       true,
       {"attempt 0 failed", "attempt 1 failed"},
       false,
       false,
       {"taskName", "retries", "success", "cost", "startAt", "endAt", "everyCost", "retryError"}},
      {"always failing runs retries + 1 times",
       Quick(3),
       100,
       4,
       3,
       false,
       {"attempt 0 failed", "attempt 1 failed", "attempt 2 failed", "attempt 3 failed",
        "task retries exceeded maximum"},
       false,
       true,
       kFailed},
      {"no pause between attempts",
       Quick(1, 5s, 0ms),
       100,
       2,
       1,
       false,
       {"attempt 0 failed", "attempt 1 failed", "task retries exceeded maximum"},
       false,
       true,
       kFailed},
      {"negative retries runs nothing",
       Quick(-1),
       0,
       0,
       0,
       false,
       {"task retries exceeded maximum"},
       false,
       true,
       {"taskName", "retries", "success", "cost", "startAt", "endAt", "error", "isTimeout",
        "isRetryLimit", "isManagerClosed"}},
      {"zero time-out runs nothing",
       Quick(3, 0s),
       0,
       0,
       0,
       false,
       {"task execute deadline exceeded"},
       true,
       false,
       {"taskName", "retries", "success", "cost", "startAt", "endAt", "error", "isTimeout",
        "isRetryLimit", "isManagerClosed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mgr = NewDefaultVoidTaskManager(c.cfg);
    std::atomic<int> calls{0};
    VoidTaskDetail d = mgr->Submit(FailTimes(c.failures, calls));
    EXPECT_EQ(calls, c.want_calls);
    EXPECT_EQ(d.Name(), "t");
    EXPECT_EQ(d.Retries(), c.want_retries);
    EXPECT_EQ(d.Success(), c.want_success);
    EXPECT_EQ(d.HasError(), !c.want_success);
    // Every attempt, failed or not, adds one cost, so the cost count equals the call count.
    EXPECT_EQ(d.EveryCost().size(), static_cast<size_t>(c.want_calls));
    EXPECT_EQ(Texts(d.Errors()), c.want_errors);
    EXPECT_EQ(d.IsTimeout(), c.timeout);
    EXPECT_EQ(d.IsRetiesMaximumError(), c.retry_limit);
    EXPECT_FALSE(d.IsManagerClosed());
    EXPECT_EQ(d.Err().ok(), c.want_success);
    if (!c.want_errors.empty()) {
      std::string joined;
      for (const auto& t : c.want_errors) joined += (joined.empty() ? "" : "\n") + t;
      EXPECT_EQ(d.AllError().message(), joined);
      // Each recorded error must also be reachable through the joined error as a cause.
      for (const Error& e : d.Errors()) EXPECT_TRUE(Is(d.AllError(), e));
    } else {
      EXPECT_TRUE(d.AllError().ok());
    }
    EXPECT_GE(d.EndAt(), d.StartAt());
    EXPECT_EQ(FieldKeys(d), c.want_fields);
  }
}

TEST(VoidTaskManagerTest, ClosedManagerRecordsOnlyTheClosedError) {
  auto mgr = NewDefaultVoidTaskManager(Quick(3));
  EXPECT_FALSE(mgr->IsClosed());
  EXPECT_TRUE(mgr->Close().ok());
  // The second Close changes nothing and still returns a null error.
  EXPECT_TRUE(mgr->Close().ok());
  EXPECT_TRUE(mgr->IsClosed());
  std::atomic<int> calls{0};
  VoidTaskDetail d = mgr->Submit(FailTimes(0, calls));
  // Run checks IsClosed before making the run context, so the task is never reached.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(Texts(d.Errors()), std::vector<std::string>{"task manager is closed"});
  EXPECT_TRUE(d.IsManagerClosed());
  EXPECT_TRUE(Is(d.Err(), kErrTaskManagerClosed));
  EXPECT_EQ(d.Retries(), 0);
  EXPECT_TRUE(d.EveryCost().empty());
  // The start time is taken when the record is built, so it is set even though no attempt ran.
  EXPECT_GT(d.Detail().StartMillTimestamp(), 0);
  EXPECT_GE(d.Detail().EndMillTimestamp(), d.Detail().StartMillTimestamp());
}

TEST(VoidTaskManagerTest, CloseCancelsARunningAttemptAndEndsTheRun) {
  // One-hour run deadline and pause leave Close as the only thing that can end this run.
  auto mgr = NewDefaultVoidTaskManager(Quick(3, 1h, 1h));
  std::atomic<bool> started{false};
  VoidTaskDetail d;
  std::thread runner([&] {
    d = mgr->Submit([&](const Context& ctx) -> Error {
      started = true;
      ctx.Wait();
      return ctx.Err();
    });
  });
  while (!started) std::this_thread::sleep_for(1ms);
  // Waiting for started makes Close land during the attempt; closing earlier would yield the
  // closed-manager error instead.
  EXPECT_TRUE(mgr->Close().ok());
  runner.join();
  // The attempt fails with its context's error; the pause after it finds the run cancelled.
  EXPECT_EQ(Texts(d.Errors()),
            (std::vector<std::string>{"context canceled", "task execute deadline exceeded"}));
  // The sentinel comes from the pause check, so a Close reads as a time-out here.
  EXPECT_TRUE(d.IsTimeout());
}

TEST(VoidTaskManagerTest, AttemptsGetTheirOwnDeadline) {
  TaskManagerConfig cfg = Quick(1, 5s, 0ms);
  // Each attempt gets a 5ms deadline inside the 5s run deadline; with reties 1 and no pause both
  // attempts time out and the retries run out.
  cfg.every_timeout = 5ms;
  auto mgr = NewDefaultVoidTaskManager(cfg);
  VoidTaskDetail d = mgr->Submit([](const Context& ctx) -> Error {
    ctx.Wait();
    return ctx.Err();
  });
  // A per-attempt time-out shows only as the task's own error.
  EXPECT_EQ(Texts(d.Errors()),
            (std::vector<std::string>{"context deadline exceeded", "context deadline exceeded",
                                      "task retries exceeded maximum"}));
  // Only run-level checks record the deadline sentinel, so per-attempt expiry leaves IsTimeout
  // false.
  EXPECT_FALSE(d.IsTimeout());
}

TEST(TaskManagerTest, ResultsAndNames) {
  TaskManagerConfig cfg = Quick(0);
  // With the default name cleared, the WithTaskName option, applied to a per-Submit copy of the
  // settings, names the run.
  cfg.task_name.clear();
  auto mgr = NewDefaultTaskManager<int>(cfg);
  auto d = mgr->Submit(
      [](const Context&) { return Result<std::shared_ptr<int>>(std::make_shared<int>(42)); },
      {WithTaskName("answer")});
  ASSERT_NE(d->Result(), nullptr);
  EXPECT_EQ(*d->Result(), 42);
  EXPECT_EQ(d->Name(), "answer");
  EXPECT_TRUE(d->Error().ok());

  // A null result without an error ends the run after one attempt, but is no success.
  auto null = mgr->Submit([](const Context&) { return Result<std::shared_ptr<int>>(nullptr); });
  // A null result still has a value, so Execute reports success and the run stops after one
  // attempt; HasError is true because no result is held, while Error is null because nothing was
  // recorded.
  EXPECT_EQ(null->EveryCost().size(), 1u);
  EXPECT_TRUE(null->HasError());
  EXPECT_TRUE(null->Error().ok());
  EXPECT_FALSE(null->IsTimeout() || null->IsRetiesMaximumError() || null->IsManagerClosed());
  std::vector<std::string> keys;
  for (const auto& f : null->LogFields()) keys.emplace_back(f.key());
  // No errors and no retries: neither error key nor everyCost appears, but a null result still
  // adds the three flags.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"taskName", "retries", "success", "cost", "startAt", "endAt",
                                      "isTimeout", "isRetryLimit", "isManagerClosed"}));
  // Without a name the run is named after the time of submission.
  EXPECT_TRUE(std::regex_match(
      null->Name(),
      std::regex(R"(task-\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))")))
      << null->Name();
}

// One failure then success with reties 1 gives retries 1, success true and a retryError holding
// only the first attempt's text; the fixed field order lets one substring cover the first three.
TEST(TaskDetailTest, LogLineCarriesTheRecord) {
  auto [log, sink] = logger::NewTestLogger(logger::Level::kInfo);
  auto mgr = NewDefaultVoidTaskManager(Quick(1, 5s, 0ms));
  std::atomic<int> calls{0};
  VoidTaskDetail d = mgr->Submit(FailTimes(1, calls));
  auto fields = d.LogFields();
  log.WithFields(std::span<const logger::Field>(fields)).Info("receive task detail");
  ASSERT_EQ(sink->Lines().size(), 1u);
  const std::string line = sink->Lines()[0];
  EXPECT_NE(line.find(R"("taskName":"t","retries":1,"success":true)"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("retryError":"attempt 0 failed")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("everyCost":[)"), std::string::npos) << line;
}

}  // namespace
}  // namespace portix::tasker

namespace portix::tasker {
namespace {

TEST(VoidTaskManagerTest, RunDeadlineDuringTheLastAttempt) {
  struct Case {
    const char* name;
    Duration retry_interval;
    std::string last_error;
  };
  // The attempt outlives the run's deadline: without a pause the attempts are used up; with one,
  // the pause finds the deadline.
  const Case cases[] = {
      {"no pause", Duration::zero(), "task retries exceeded maximum"},
      {"positive pause", std::chrono::milliseconds(1), "task execute deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Run deadline 20ms, attempt deadline 1h, no retries: the attempt waits until the run
    // deadline, then fails with its context's error.
    auto mgr = NewDefaultVoidTaskManager(TaskManagerConfig{.reties = 0,
                                                           .timeout = std::chrono::milliseconds(20),
                                                           .every_timeout = std::chrono::hours(1),
                                                           .retry_interval = c.retry_interval,
                                                           .task_name = "late"});
    VoidTaskDetail d = mgr->Submit([](const Context& ctx) -> Error {
      ctx.Wait();
      return ctx.Err();
    });
    // Exactly two entries: the task's own error, then the one sentinel the loop adds on leaving.
    ASSERT_EQ(d.Errors().size(), 2u);
    EXPECT_EQ(d.Errors()[0].message(), "context deadline exceeded");
    EXPECT_EQ(d.Errors()[1].message(), c.last_error);
  }
}

}  // namespace
}  // namespace portix::tasker
