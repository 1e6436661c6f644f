/*
 * Tests a timer wheel that turns delays into signals. Driven by hand, a delay fires after the
 * delay divided by the quantum, rounded down, in ticks; a delay under one quantum is fired at
 * once. Other tests check refusals, that closing or destroying the wheel fires every pending
 * signal, and that a pooled wheel ticks itself and registers one stop hook.
 */
#include "pkg/timeutil/time_wheel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace portix::timeutil {
namespace {

using namespace std::chrono_literals;

// The manual-tick option goes after the caller's options, so no test wheel ticks by itself.
std::shared_ptr<MemoryTimeWheel> Manual(std::vector<Option> opts = {}) {
  opts.push_back(WithManualTick());
  auto w = NewMemoryTimeWheel(opts);
  EXPECT_TRUE(w.has_value());
  return *w;
}

TEST(TimeWheelTest, SignalsFireAtTheirTick) {
  struct Case {
    const char* name;
    Duration delay;
    int64_t fires_at;  // tick count; 0 = already fired
  };
  // Defaults of a 10 ms quantum and a 6 h span give 6 h / 10 ms = 2,160,000 slots; 25 ms gives 25
  // / 10 = 2 ticks.
  const Case cases[] = {
      {"below one quantum", 5ms, 0},
      {"zero", 0ms, 0},
      {"negative", -1s, 0},
      {"exactly one quantum", 10ms, 1},
      {"two and a half quanta", 25ms, 2},
      {"the whole span", 6h, 2'160'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Manual();
    ASSERT_EQ(w->Slots(), 2'160'000);
    auto s = w->After(c.delay);
    ASSERT_TRUE(s.has_value());
    // Stops one tick short, so the signal can be seen unfired just before the tick that fires it.
    for (int64_t tick = 1; tick < c.fires_at; ++tick) w->Tick();
    if (c.fires_at > 0) {
      EXPECT_FALSE(s->Fired());
      w->Tick();
    }
    EXPECT_TRUE(s->Fired());
  }
}

TEST(TimeWheelTest, DelaysInTheSameQuantumShareOneSignal) {
  auto w = Manual();
  // After this tick, 30 ms and 39 ms land three ticks ahead and share a signal, while 40 ms lands
  // four ahead.
  w->Tick();  // a non-zero offset
  auto a = w->After(30ms);
  auto b = w->After(39ms);
  auto c = w->After(40ms);
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(*a == *b);
  EXPECT_FALSE(*a == *c);
  w->Tick();
  w->Tick();
  EXPECT_FALSE(a->Fired());
  w->Tick();
  EXPECT_TRUE(a->Fired());
  EXPECT_FALSE(c->Fired());
}

TEST(TimeWheelTest, RefusesWhatItCannotServe) {
  auto w = Manual();
  // 6 h itself is served, so one quantum more is the smallest overflow.
  auto over = w->After(6h + 10ms);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(Is(over.error(), kErrExceedMaximumSpan));
  EXPECT_EQ(over.error().message(), "exceed time-wheel maximum timespan");

  struct Case {
    const char* name;
    Duration quantum, span;
  };
  for (const Case& c : {Case{"zero quantum", 0ms, 1s}, Case{"negative quantum", -1ms, 1s},
                        Case{"span below one quantum", 10ms, 9ms}}) {
    SCOPED_TRACE(c.name);
    auto bad = NewMemoryTimeWheel(
        {WithMinimumQuantity(c.quantum), WithMaximumTimespan(c.span), WithManualTick()});
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(Is(bad.error(), kErrInvalidTimeWheel));
  }
}

TEST(TimeWheelTest, CloseWakesEveryWaiterOnce) {
  auto w = Manual({WithMinimumQuantity(1ms), WithMaximumTimespan(1s)});
  std::vector<Signal> signals;
  for (Duration d : std::vector<Duration>{1ms, 5ms, 500ms, 1s}) signals.push_back(*w->After(d));
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  // No tick is ever made here, so only Close can wake these waiters; the joins below would hang
  // otherwise.
  for (const Signal& s : signals) waiters.emplace_back([s, &woken] { s.Wait(), ++woken; });
  EXPECT_FALSE(w->Stopped());
  EXPECT_TRUE(w->Close().ok());
  EXPECT_TRUE(w->Stopped());
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 4);
  EXPECT_TRUE(w->Close().ok());
  auto late = w->After(5ms);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(Is(late.error(), kErrTimeWheelStopped));
}

// Collects hooks like the application lifecycle.
struct Hooks : di::Lifecycle {
  void Append(di::Hook h) override { hooks.push_back(std::move(h)); }
  std::vector<di::Hook> hooks;
};

TEST(TimeWheelTest, TicksOnItsOwnAndStopsWithItsHook) {
  Hooks lc;
  auto pool = std::make_shared<pool::WorkerPool>(4, pool::Options{});
  BuildParam p;
  p.config = Config{.maximum_timespan = 1s, .minimum_quantity = 1ms};
  p.pool = pool;
  p.lifecycle = &lc;
  auto w = NewTimeWheel(p);
  ASSERT_TRUE(w.has_value());
  ASSERT_EQ(lc.hooks.size(), 1u);
  auto s = (*w)->After(3ms);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->WaitFor(10s));
  auto pending = (*w)->After(900ms);
  // The hook closes the wheel, which fires the 900 ms signal well before its time.
  ASSERT_TRUE(lc.hooks[0].on_stop(Context::Background()).ok());
  EXPECT_TRUE((*w)->Stopped());
  EXPECT_TRUE(pending->Fired());
}

TEST(TimeWheelTest, DestroyingTheWheelClosesIt) {
  auto w = NewMemoryTimeWheel({WithMinimumQuantity(1ms), WithMaximumTimespan(10s)});
  ASSERT_TRUE(w.has_value());
  Signal s = *(*w)->After(9s);
  // Resetting the wheel's pointer closes it, firing the 9 s signal at once.
  w->reset();
  EXPECT_TRUE(s.Fired());
}

}  // namespace
}  // namespace portix::timeutil
