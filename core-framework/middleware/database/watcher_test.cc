// The pool's statement watcher with a driver whose interruption is slow (as an ODBC driver's
// cancel may be): other statements go on meanwhile, and the interrupted statement returns, and
// gives up its connection, only once its interruption is over.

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

// Shared by the connections of the slow driver and the test.
struct SlowCancel {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelling = false;  // an interruption is under way
  bool may_finish = false;  // the test lets interruptions return
  bool closed_while_cancelling = false;
};

// Runs "wait" until interrupted (any other statement at once); an interruption cuts the
// statement at once but returns only when the test allows it.
class SlowCancelConn final : public driver::Conn {
 public:
  explicit SlowCancelConn(std::shared_ptr<SlowCancel> s) : s_(std::move(s)) {}
  ~SlowCancelConn() override {
    std::lock_guard lock(s_->mu);
    if (s_->cancelling) s_->closed_while_cancelling = true;
  }
  Error Ping() override { return {}; }
  Result<ExecResult> Exec(std::string_view query, std::span<const Value>) override {
    if (query != "wait") return ExecResult(1, 0);
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return cut_.load(); });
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
    s_->cancelling = true;
    s_->cv.notify_all();
    s_->cv.wait(lock, [&] { return s_->may_finish; });
    s_->cancelling = false;
  }

 private:
  std::shared_ptr<SlowCancel> s_;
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
  auto state = std::make_shared<SlowCancel>();
  driver::Register("slow-cancel", std::make_shared<SlowCancelDriver>(state));
  Result<std::shared_ptr<DB>> db = DB::Open("slow-cancel", Config{});
  ASSERT_TRUE(db.has_value()) << db.error().message();

  std::atomic<bool> first_returned = false;
  Error first_err;
  std::thread first([&] {
    auto [ctx, cancel] = Context().WithTimeoutCancel(50ms);
    Result<ExecResult> r = (*db)->ExecContext(ctx, "wait");
    cancel();
    first_err = r ? Error() : r.error();
    first_returned = true;
  });
  {
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return state->cancelling; });
  }
  // Another statement, watched too (it has a deadline), while the first one's interruption is
  // under way.
  std::future<Result<ExecResult>> second = std::async(std::launch::async, [&] {
    auto [ctx, cancel] = Context().WithTimeoutCancel(1h);
    Result<ExecResult> r = (*db)->ExecContext(ctx, "quick");
    cancel();
    return r;
  });
  EXPECT_EQ(second.wait_for(10s), std::future_status::ready)
      << "a statement waited for another one's interruption";
  EXPECT_FALSE(first_returned.load()) << "a statement returned while its interruption went on";
  {
    std::lock_guard lock(state->mu);
    state->may_finish = true;
  }
  state->cv.notify_all();
  first.join();
  Result<ExecResult> r = second.get();
  EXPECT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(Is(first_err, kContextDeadlineExceeded)) << first_err.message();
  std::lock_guard lock(state->mu);
  EXPECT_FALSE(state->closed_while_cancelling);
}

}  // namespace
}  // namespace portix::framework::database
