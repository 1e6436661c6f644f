// The pool's statement watcher with a driver whose interruption can be slow (as an ODBC driver's
// cancel may be): while one interruption is under way, other statements run, and statements whose
// contexts end are interrupted and return; the slowly interrupted statement returns, and gives up
// its connection, only once its own interruption is over.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core-framework/middleware/database/database.h"
#include "core-framework/middleware/database/driver.h"

namespace portix::framework::database {
namespace {

using namespace std::chrono_literals;

// The statement whose interruption returns only when the test allows it.
constexpr std::string_view kSlowCancel = "wait, slow cancel";
// A statement that runs until interrupted; its interruption returns at once.
constexpr std::string_view kWait = "wait";

// Shared by the connections of the slow driver and the test.
struct SlowCancel {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;                       // statements blocked until their interruption
  bool cancelling = false;               // a slow interruption is under way
  bool may_finish = false;               // the test lets slow interruptions return
  bool closed_while_cancelling = false;  // the slowly interrupted connection was closed meanwhile
};

// Runs kWait and kSlowCancel until interrupted, any other statement at once. An interruption cuts
// the statement at once; one of kSlowCancel returns only when the test allows it.
class SlowCancelConn final : public driver::Conn {
 public:
  explicit SlowCancelConn(std::shared_ptr<SlowCancel> s) : s_(std::move(s)) {}
  ~SlowCancelConn() override {
    std::lock_guard lock(s_->mu);
    if (slow_ && s_->cancelling) s_->closed_while_cancelling = true;
  }
  Error Ping() override { return {}; }
  Result<ExecResult> Exec(std::string_view query, std::span<const Value>) override {
    if (query != kWait && query != kSlowCancel) return ExecResult(1, 0);
    std::unique_lock lock(s_->mu);
    slow_ = query == kSlowCancel;
    ++s_->running;
    s_->cv.notify_all();
    s_->cv.wait(lock, [&] { return cut_.load(); });
    --s_->running;
    return Fail(Error::New("cut"));
  }
  Result<std::unique_ptr<driver::RowSource>> Query(std::string_view,
                                                   std::span<const Value>) override {
    return Fail(Error::New("no queries here"));
  }
  Error Begin() override { return {}; }
  Error Commit() override { return {}; }
  Error Rollback() override { return {}; }
  bool Broken() const override { return cut_.load(); }
  void Interrupt() override {
    std::unique_lock lock(s_->mu);
    cut_ = true;
    s_->cv.notify_all();
    if (!slow_) return;
    s_->cancelling = true;
    s_->cv.wait(lock, [&] { return s_->may_finish; });
    s_->cancelling = false;
  }

 private:
  std::shared_ptr<SlowCancel> s_;
  bool slow_ = false;              // guarded by s_->mu
  std::atomic<bool> cut_ = false;  // set under s_->mu
};

class SlowCancelDriver final : public driver::Driver {
 public:
  explicit SlowCancelDriver(std::shared_ptr<SlowCancel> s) : s_(std::move(s)) {}
  Result<std::unique_ptr<driver::Conn>> Open(const Config&, Duration) override {
    return std::unique_ptr<driver::Conn>(std::make_unique<SlowCancelConn>(s_));
  }

 private:
  std::shared_ptr<SlowCancel> s_;
};

TEST(StatementWatcherTest, SlowInterruptionHoldsUpNoOtherStatement) {
  struct Case {
    std::string name;
    // The other statement and its context's time-out (none: it shares the slow statement's
    // context, which is cancelled once both run).
    std::string_view query;
    std::optional<Duration> timeout;
    std::optional<Error> want;  // the other statement's error (none: it succeeds)
  };
  const std::vector<Case> cases = {
      {"a statement starts and ends meanwhile", "quick", 1h, std::nullopt},
      {"a deadline passes meanwhile", kWait, 50ms, kContextDeadlineExceeded},
      {"both contexts end at once", kWait, std::nullopt, kContextCanceled},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto state = std::make_shared<SlowCancel>();
    driver::Register("slow-cancel", std::make_shared<SlowCancelDriver>(state));
    Result<std::shared_ptr<DB>> db = DB::Open("slow-cancel", Config{});
    ASSERT_TRUE(db.has_value()) << db.error().message();
    auto running = [&](int n) {
      std::unique_lock lock(state->mu);
      state->cv.wait(lock, [&] { return state->running == n; });
    };

    auto [slow_ctx, cancel_slow] = Context().WithCancel();
    std::atomic<bool> slow_returned = false;
    Error slow_err;
    std::thread slow([&, &slow_ctx = slow_ctx] {
      Result<ExecResult> r = (*db)->ExecContext(slow_ctx, kSlowCancel);
      slow_err = r ? Error() : r.error();
      slow_returned = true;
    });
    running(1);
    auto run_other = [&, &slow_ctx = slow_ctx] {
      return std::async(std::launch::async, [&] {
        auto [ctx, cancel] =
            tc.timeout ? Context().WithTimeoutCancel(*tc.timeout) : slow_ctx.WithCancel();
        const auto start = std::chrono::steady_clock::now();
        Result<ExecResult> r = (*db)->ExecContext(ctx, tc.query);
        cancel();
        return std::pair(std::move(r), std::chrono::steady_clock::now() - start);
      });
    };
    std::future<std::pair<Result<ExecResult>, Duration>> other;
    if (tc.timeout) {
      // The other statement comes while the slow interruption is under way.
      cancel_slow();
      {
        std::unique_lock lock(state->mu);
        state->cv.wait(lock, [&] { return state->cancelling; });
      }
      other = run_other();
    } else {
      other = run_other();
      running(2);
      cancel_slow();
    }
    const bool ready = other.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(ready) << "the other statement was still running 10 s later";
    EXPECT_FALSE(slow_returned.load()) << "a statement returned while its interruption went on";
    {
      std::lock_guard lock(state->mu);
      state->may_finish = true;
    }
    state->cv.notify_all();
    slow.join();
    auto [r, took] = other.get();
    if (tc.want) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(Is(r.error(), *tc.want)) << r.error().message();
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    }
    RecordProperty(tc.name + ": other statement ms",
                   std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    EXPECT_TRUE(Is(slow_err, kContextCanceled)) << slow_err.message();
    std::lock_guard lock(state->mu);
    EXPECT_FALSE(state->closed_while_cancelling);
  }
}

}  // namespace
}  // namespace portix::framework::database
