#include "pkg/singleflight/single_flight.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/signal.h"
#include "pkg/logger/logger.h"
#include "pkg/timeutil/time_wheel.h"
#include "test/support/threads.h"

namespace portix::singleflight {
namespace {

using namespace std::chrono_literals;

// The manual wheel, counting the timers asked of it.
class CountingWheel : public timeutil::TimeWheel {
 public:
  explicit CountingWheel(std::shared_ptr<timeutil::MemoryTimeWheel> w) : wheel(std::move(w)) {}
  ::portix::Result<Signal> After(Duration d) override {
    auto s = wheel->After(d);
    ++asked;
    return s;
  }
  Error Close() override { return wheel->Close(); }
  bool Stopped() const override { return wheel->Stopped(); }

  std::shared_ptr<timeutil::MemoryTimeWheel> wheel;
  std::atomic<int> asked{0};
};

class SingleFlightTest : public ::testing::Test {
 protected:
  // Pending forget tasks end when the wheel closes. The pool's workers outlive the pool object,
  // so wait until each task has ended (its worker idle, the task's captures dropped): none may
  // still run while the binary exits and its static objects go away.
  void TearDown() override {
    (void)wheel_->Close();
    EXPECT_TRUE(Eventually([&] { return pool_->Running() == pool_->Idle(); }));
  }

  std::shared_ptr<SingleFlight> Make(Duration timeout = 1s) {
    FactoryBuildParam p;
    p.cfg = Config{.default_timeout = timeout};
    p.pool = pool_;
    counting_ = std::make_shared<CountingWheel>(wheel_);
    p.time_wheel = counting_;
    p.logger = log_.logger;
    auto f = NewSingleFlightFactory(p);
    EXPECT_TRUE(f.has_value());
    return (*f)->Create("users");
  }
  int Lines(std::string_view text) const {
    int n = 0;
    for (const std::string& line : log_.sink->Lines()) n += line.find(text) != std::string::npos;
    return n;
  }
  // Waits until `pred` holds; false after a bound that only a broken implementation reaches.
  template <class Pred>
  static bool Eventually(Pred pred) {
    for (int i = 0; i < 10000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return pred();
  }

  std::shared_ptr<pool::WorkerPool> pool_ = std::make_shared<pool::WorkerPool>(16, pool::Options{});
  std::shared_ptr<timeutil::MemoryTimeWheel> wheel_ =
      *timeutil::NewMemoryTimeWheel({timeutil::WithManualTick()});
  std::shared_ptr<CountingWheel> counting_;
  logger::TestLogger log_ = logger::NewTestLogger(logger::Level::kDebug);
};

TEST_F(SingleFlightTest, ConcurrentCallsShareOneExecution) {
  auto sf = Make();
  std::atomic<int> runs{0};
  Signal release;
  Handler slow = [&]() -> ::portix::Result<std::any> {
    ++runs;
    release.Wait();
    return std::any(std::string("value"));
  };
  std::vector<Result> results;
  std::mutex mu;
  std::vector<pid_t> tids(3);
  std::atomic<int> started{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] {
      tids[i] = ::gettid();
      ++started;
      Result r = sf->Do("k", slow);
      std::lock_guard lock(mu);
      results.push_back(r);
    });
  }
  // One caller waits in the handler; the execution is released only once the other two wait
  // as well, which they can only do for that running execution.
  EXPECT_TRUE(Eventually([&] { return runs >= 1 && started == 3; }));
  EXPECT_TRUE(test::WaitUntilAllBlocked(tids));
  release.Fire();
  for (auto& t : callers) t.join();
  EXPECT_EQ(runs, 1);
  ASSERT_EQ(results.size(), 3u);
  for (const Result& r : results) {
    EXPECT_FALSE(r.IsError());
    EXPECT_TRUE(r.IsShared());
    EXPECT_EQ(std::any_cast<std::string>(r.Value()), "value");
  }
  EXPECT_EQ(Lines(R"("msg":"do handler finish","name":"users","key":"k","shared":true)"), 3)
      << log_.sink->Lines().back();
}

TEST_F(SingleFlightTest, SeparateCallsAndErrors) {
  auto sf = Make();
  Result ok = sf->Do("a", [] { return ::portix::Result<std::any>(42); });
  EXPECT_FALSE(ok.IsError());
  EXPECT_FALSE(ok.IsShared());
  EXPECT_EQ(std::any_cast<int>(ok.Value()), 42);

  const Error boom = Error::New("boom");
  Result bad = sf->Do("a", [&] { return ::portix::Result<std::any>(Fail(boom)); });
  EXPECT_TRUE(bad.IsError());
  EXPECT_TRUE(Is(bad.Error(), boom));
  EXPECT_FALSE(bad.Value().has_value());
  EXPECT_EQ(Lines(R"("error":"boom","shared":false,"cost")"), 1);
}

TEST_F(SingleFlightTest, ThrowingHandlerReleasesTheJoinedCallers) {
  auto sf = Make();
  std::atomic<int> runs{0};
  Signal release;
  Handler throwing = [&]() -> ::portix::Result<std::any> {
    ++runs;
    release.Wait();
    throw std::runtime_error("disk on fire");
  };
  // The joined caller's outcome; shared, so a caller that never returns touches nothing freed.
  struct Joined {
    std::atomic<pid_t> tid{0};
    Signal returned;
    std::mutex mu;
    std::optional<Result> result;
  };
  auto joined = std::make_shared<Joined>();
  // The joined caller's thread ends before the test does, so nothing of it runs while the binary
  // exits; one that a broken group never lets return is left behind after 5 s.
  struct Caller {
    std::thread thread;
    std::shared_ptr<Joined> joined;
    ~Caller() {
      if (!thread.joinable()) return;
      if (joined->returned.WaitFor(5s)) {
        thread.join();
      } else {
        thread.detach();
      }
    }
  };
  std::string first_caught;
  std::thread first([&] {
    try {
      (void)sf->Do("k", throwing);
    } catch (const std::runtime_error& e) {
      first_caught = e.what();
    }
  });
  const bool running = Eventually([&] { return runs == 1; });
  // The second caller's own handler runs only if it missed the execution; it never throws, so a
  // broken join fails the test instead of ending the binary.
  const Caller second{std::thread([sf, joined] {
                        joined->tid = ::gettid();
                        Result r = sf->Do(
                            "k", [] { return ::portix::Result<std::any>(std::string("own run")); });
                        std::lock_guard lock(joined->mu);
                        joined->result = r;
                        joined->returned.Fire();
                      }),
                      joined};
  // Its thread blocks only by joining the execution that waits for `release`.
  const bool waiting = running && Eventually([&] { return joined->tid != 0; }) &&
                       test::WaitUntilAllBlocked({joined->tid});
  release.Fire();
  first.join();
  ASSERT_TRUE(running) << "the first caller's execution never started";
  ASSERT_TRUE(waiting) << "the second caller never joined the running execution";
  EXPECT_EQ(first_caught, "disk on fire") << "the first caller gets the exception itself";

  ASSERT_TRUE(joined->returned.WaitFor(5s)) << "the joined caller is still blocked";
  std::lock_guard lock(joined->mu);
  ASSERT_TRUE(joined->result.has_value());
  EXPECT_TRUE(joined->result->IsError());
  EXPECT_TRUE(joined->result->IsShared());
  EXPECT_EQ(joined->result->Error().message(), "single-flight execution failed: disk on fire");
  EXPECT_EQ(runs, 1);

  // The key is free again: the next call runs its own execution.
  Result next = sf->Do("k", [] { return ::portix::Result<std::any>(3); });
  EXPECT_FALSE(next.IsShared());
  EXPECT_EQ(std::any_cast<int>(next.Value()), 3);
}

TEST_F(SingleFlightTest, KeyIsForgottenAfterTheTimeOut) {
  struct Case {
    const char* name;
    bool close_wheel;  // a refused timer forgets the key at once
  };
  for (const Case& c : {Case{"time-out on the wheel", false}, Case{"wheel refuses", true}}) {
    SCOPED_TRACE(c.name);
    // Fresh wheel, pool and log: tasks left over from the previous case touch only theirs.
    (void)wheel_->Close();
    wheel_ = *timeutil::NewMemoryTimeWheel({timeutil::WithManualTick()});
    pool_ = std::make_shared<pool::WorkerPool>(16, pool::Options{});
    log_ = logger::NewTestLogger(logger::Level::kDebug);
    auto sf = Make(30ms);
    if (c.close_wheel) {
      ASSERT_TRUE(wheel_->Close().ok());
    }
    Signal release;
    std::atomic<int> runs{0};
    std::thread first([&] {
      sf->Do("k", [&]() -> ::portix::Result<std::any> {
        ++runs;
        release.Wait();
        return std::any(1);
      });
    });
    bool ready = Eventually([&] { return runs == 1; });
    if (c.close_wheel) {
      ready = ready && Eventually([&] { return Lines("time-wheel register after failed") == 1; });
      EXPECT_EQ(Lines(R"("error":"time-wheel is stopped","timeout":"30ms")"), 1);
    } else {
      // The forget timer is registered before the wheel moves.
      ready = ready && Eventually([&] { return counting_->asked == 1; });
      for (int i = 0; i < 3; ++i) wheel_->Tick();
    }
    // The forget task has run to its end once every worker is idle again.
    ready = ready && Eventually([&] { return pool_->Running() == pool_->Idle(); });
    if (!ready) {
      release.Fire();
      first.join();
      FAIL() << "the key was not forgotten";
    }
    // The first execution still runs; a new call starts its own.
    Result second = sf->Do("k", [&] {
      ++runs;
      return ::portix::Result<std::any>(2);
    });
    EXPECT_EQ(std::any_cast<int>(second.Value()), 2);
    EXPECT_EQ(runs, 2);
    release.Fire();
    first.join();
  }
}

}  // namespace
}  // namespace portix::singleflight
