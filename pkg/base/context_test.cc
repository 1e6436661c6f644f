/*
 * Checks Context against context.cc in several areas. Values are found by walking the parent
 * chain, and a deadline only ever moves earlier. Cancellation spreads from a CancelState to the
 * states adopted below it. Err picks cancellation or deadline by whichever came first, and
 * AfterCancel callbacks run only on cancellation. Most tests are case tables run under
 * SCOPED_TRACE, each case building fresh contexts from Context().
 */
#include "pkg/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace portix {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverDone) {
  Context ctx;
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Deadline().has_value());
  // A background context has no node, so CanEnd is false and Wait returns false at once instead of
  // blocking.
  EXPECT_FALSE(ctx.Wait());
}

TEST(ContextTest, CanEndOnlyWithADeadlineOrCancellation) {
  struct Case {
    std::string name;
    Context ctx;
    bool can_end;
  };
  const Context background;
  // Derive copies the parent's cancel state and deadline into each child. A value node under a
  // cancellation can therefore end, while a value alone over the background cannot.
  const Case cases[] = {
      {"background", background, false},
      {"value only", background.WithValue("k", 1), false},
      {"deadline", background.WithTimeout(std::chrono::hours(1)), true},
      {"cancellation", background.WithCancel().first, true},
      {"value below a cancellation", background.WithCancel().first.WithValue("k", 1), true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.ctx.CanEnd(), tc.can_end);
  }
}

TEST(ContextTest, ValuesNearestWins) {
  Context ctx = Context().WithValue("TRACE-ID", std::string("a")).WithValue("lang", 3);
  Context inner = ctx.WithValue("TRACE-ID", std::string("b"));
  EXPECT_EQ(*inner.ValueAs<std::string>("TRACE-ID"), "b");
  EXPECT_EQ(*ctx.ValueAs<std::string>("TRACE-ID"), "a");
  EXPECT_EQ(*inner.ValueAs<int>("lang"), 3);
  // ValueAs passes a pointer to any_cast, so a wrong type gives nullptr instead of throwing.
  EXPECT_EQ(inner.ValueAs<std::string>("lang"), nullptr);  // wrong type
  EXPECT_EQ(inner.Value("missing"), nullptr);
}

TEST(ContextTest, CancelPropagatesToChildrenAndWakesWaiters) {
  auto [parent, cancel] = Context().WithCancel();
  // child has no cancel state of its own but shares parent's through Derive. grandchild's new
  // state is adopted by that shared state, so the recursive Cancel reaches it.
  Context child = parent.WithValue("k", 1).WithTimeout(1h);
  auto [grandchild, cancel2] = child.WithCancel();
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Context::Clock::now();
  // Cancel notifies the condition variable of grandchild's state, so the wait ends after about 20
  // ms.
  EXPECT_TRUE(grandchild.WaitFor(10s));
  EXPECT_LT(Context::Clock::now() - start, 5s);
  t.join();
  EXPECT_TRUE(Is(grandchild.Err(), kContextCanceled));
  EXPECT_TRUE(child.Done());
  // The state is already cancelled, so Cancel returns at its first check.
  cancel2();  // idempotent
}

TEST(ContextTest, DeadlineIsEarliestAlongChain) {
  Context ctx = Context().WithTimeout(30ms);
  Context later = ctx.WithTimeout(1h);
  // The 1 h deadline is later than the inherited 30 ms, so WithDeadline keeps the inherited one.
  EXPECT_EQ(ctx.Deadline(), later.Deadline());
  EXPECT_TRUE(later.WaitFor(5s));
  EXPECT_TRUE(Is(later.Err(), kContextDeadlineExceeded));
  // The deadline has passed, so Remaining clamps the negative difference to zero.
  EXPECT_EQ(later.Remaining(), std::chrono::nanoseconds(0));
}

TEST(ContextTest, TheFirstReasonToEndIsTheOneReported) {
  // A request's context is cancelled when its handler returns or its client goes, which after a
  // time-out comes later than the deadline: the deadline still is why it ended.
  struct Case {
    std::string name;
    bool cancel_before_deadline;
    Error want;
  };
  const Case cases[] = {{"cancelled, then the deadline passed", true, kContextCanceled},
                        {"the deadline passed, then cancelled", false, kContextDeadlineExceeded}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Err compares the state's cancelled_at with the node's deadline. A cancel before the deadline
    // gives kContextCanceled, and one at or after it gives kContextDeadlineExceeded.
    auto [ctx, cancel] = Context().WithDeadlineCancel(Context::Clock::now() + 50ms);
    // ctx's state adopts the child's state, so the same Cancel call cancels both at nearly the
    // same moment. The child also inherits the deadline, so it reports the same reason.
    auto [child, cancel_child] = ctx.WithCancel();
    if (tc.cancel_before_deadline) cancel();
    while (Context::Clock::now() < *ctx.Deadline()) std::this_thread::sleep_for(1ms);
    // In the first case this call does nothing and the early cancelled_at stays. In the second
    // case it is the first cancel, stamped after the deadline.
    cancel();
    EXPECT_TRUE(Is(ctx.Err(), tc.want)) << ctx.Err().message();
    EXPECT_TRUE(Is(child.Err(), tc.want)) << child.Err().message();
    cancel_child();
  }
}

TEST(ContextTest, CancelAfterParentCancelledIsImmediate) {
  auto [parent, cancel] = Context().WithCancel();
  cancel();
  auto [child, cancel_child] = parent.WithCancel();
  EXPECT_TRUE(child.Done());
  cancel_child();
}

TEST(ContextTest, AfterCancelRunsOnceOnCancellationOnly) {
  struct Case {
    std::string name;
    bool cancel_first;  // cancelled before registering
    bool unregister;    // unregistered before the cancellation
    bool use_deadline;  // a context that only has a deadline, which passes
    int want_runs;
  };
  const Case cases[] = {
      {"cancelled later through the parent", false, false, false, 1},
      {"already cancelled: runs at once", true, false, false, 1},
      {"unregistered first: never runs", false, true, false, 0},
      {"a passing deadline does not run it", false, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [parent, cancel] = Context().WithCancel();
    // The deadline-only context has no cancel state on its chain, so AfterCancel registers nothing
    // and returns a function that does nothing. The later cancel only affects the unrelated
    // parent.
    Context ctx = c.use_deadline ? Context().WithTimeout(1ms) : parent.WithValue("k", 1);
    if (c.cancel_first) cancel();
    std::atomic<int> runs{0};
    std::function<void()> stop = ctx.AfterCancel([&] { ++runs; });
    if (c.cancel_first) {
      // AddWatch refused the already-cancelled state, so AfterCancel ran fn on this thread before
      // returning.
      EXPECT_EQ(runs, 1);
    }
    if (c.unregister) stop();
    if (c.use_deadline) {
      EXPECT_TRUE(ctx.WaitFor(5s));
    }
    // Cancelling from another thread runs the watch on that thread. The second cancel finds the
    // state already cancelled and runs nothing.
    std::thread([cancel = cancel] { cancel(); }).join();
    cancel();
    EXPECT_EQ(runs, c.want_runs);
    stop();  // safe after the run and twice
  }
}

TEST(ContextTest, RequestIdIsTheClientsOrTheServicesOwnNumber) {
  struct Case {
    std::string name;
    Context ctx;
    std::string want;
  };
  const Context base = Context().WithValue("other", 1);
  // RequestIdOf tries a std::string id first and formats a ServedRequestNo as portix-<n>. In the
  // derived case, Value walks up past the cancel node and the "more" node to reach the id.
  const Case cases[] = {
      {"none", base, ""},
      {"the client's", base.WithValue(std::string(kRequestIdKey), std::string("req-42")), "req-42"},
      {"the service's own", base.WithValue(std::string(kRequestIdKey), ServedRequestNo{17}),
       "portix-17"},
      {"the service's own, derived",
       base.WithValue(std::string(kRequestIdKey), ServedRequestNo{3})
           .WithCancel()
           .first.WithValue("more", 2),
       "portix-3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RequestIdOf(c.ctx), c.want);
  }
}

}  // namespace
}  // namespace portix
