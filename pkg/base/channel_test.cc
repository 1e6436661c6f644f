/*
 * Exercises Signal and Channel<T> across threads: a Signal fires once and releases every waiter,
 * an unbuffered channel completes a send only when a receiver takes the value, and a buffered one
 * queues in order up to its capacity. Further tests show Close, an abort Signal and WaitAny each
 * ending or steering a blocked call. Timing relies on Eventually, which polls a predicate, and on
 * short sleeps that let a spawned thread block before the main thread acts. Each test joins its
 * threads before its channels go out of scope, because the lambdas capture them by reference.
 */
#include "pkg/base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/signal.h"

namespace portix {
namespace {

using namespace std::chrono_literals;

// Spins until `pred` holds; the bound only guards against a hang of a broken implementation.
template <class Pred>
void Eventually(Pred pred) {
  // Checking once before any sleep means a predicate that already holds costs no wait. After that
  // it polls at most 5000 times, 1 ms apart, which is about five seconds.
  bool ok = pred();
  for (int i = 0; i < 5000 && !ok; ++i) {
    std::this_thread::sleep_for(1ms);
    ok = pred();
  }
  ASSERT_TRUE(ok);
}

TEST(SignalTest, FiresOnceAndWakesEveryWaiter) {
  Signal s;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  // Each of the four threads blocks in Wait and then counts itself. The comma operator runs the
  // two in that order.
  for (int i = 0; i < 4; ++i) waiters.emplace_back([&] { s.Wait(), ++woken; });
  // The signal has not fired yet, so a 1 ms wait times out and returns false.
  EXPECT_FALSE(s.WaitFor(1ms));
  EXPECT_TRUE(s.Fire());
  // A second Fire returns false because the signal fires only once.
  EXPECT_FALSE(s.Fire());
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 4);
  EXPECT_TRUE(s.Fired());
  EXPECT_TRUE(s.WaitFor(0ms));
  // A copy compares equal to its source, but a fresh, unfired Signal does not equal the fired one.
  Signal copy = s;
  EXPECT_TRUE(copy == s);
  EXPECT_FALSE(Signal() == s);
}

TEST(ChannelTest, UnbufferedSendWaitsForTheReceiver) {
  auto ch = Channel<int>::Make();
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  // On an unbuffered channel, the test takes a Len() of 1 to mean the sender's offered value is
  // waiting. Only after that does it check `sent`, so a false there shows Send is still blocked.
  Eventually([&] { return ch.Len() == 1; });
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.Recv(), 7);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(ChannelTest, BufferedKeepsOrderAndBlocksWhenFull) {
  auto ch = Channel<std::string>::Make(2);
  EXPECT_TRUE(ch.Send("a"));
  EXPECT_TRUE(ch.Send("b"));
  // The buffer of 2 is full, so TrySend fails at once instead of blocking.
  EXPECT_FALSE(ch.TrySend("x"));
  std::atomic<bool> third{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send("c"));
    third = true;
  });
  // This gives the third sender time to block on the full buffer, and `third` must still be false
  // afterwards.
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(third);
  EXPECT_EQ(ch.Recv(), "a");
  // Receiving "a" frees one slot, which lets the blocked Send of "c" finish. The join therefore
  // returns, and "c" sits in the queue behind "b".
  sender.join();
  EXPECT_EQ(ch.Recv(), "b");
  EXPECT_EQ(ch.Recv(), "c");
}

TEST(ChannelTest, CloseFailsSendersAndDrainsBufferedValues) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::vector<int> drained;
  };
  const Case cases[] = {
      {"unbuffered drops the offered value", 0, {}},
      {"buffered keeps queued values", 2, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ch = Channel<int>::Make(c.capacity);
    for (int i = 0; i < static_cast<int>(c.capacity); ++i) EXPECT_TRUE(ch.Send(i));
    // One more sender than fits: it is blocked when the channel closes.
    std::thread blocked([&] { EXPECT_FALSE(ch.Send(99)); });
    // With capacity 0, the test waits until Len counts the blocked sender's value before closing.
    // With capacity 2, the sleep alone gives it time to block on the full buffer.
    if (c.capacity == 0) Eventually([&] { return ch.Len() == 1; });
    std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(ch.Close());
    // Close returns true only on its first call.
    EXPECT_FALSE(ch.Close());
    blocked.join();
    std::vector<int> got;
    while (auto v = ch.Recv()) got.push_back(*v);
    // In the buffered case, 0 and 1 were queued before the close, so they drain in order before
    // Recv returns nullopt. The unbuffered case drains nothing, because the blocked 99 is not
    // kept.
    EXPECT_EQ(got, c.drained);
    EXPECT_FALSE(ch.Send(9));
    EXPECT_FALSE(ch.TrySend(9));
  }
}

TEST(ChannelTest, CloseWakesABlockedReceiver) {
  auto ch = Channel<int>::Make();
  // Recv on an empty open channel blocks, and Close must end it with nullopt.
  std::thread receiver([&] { EXPECT_EQ(ch.Recv(), std::nullopt); });
  std::this_thread::sleep_for(2ms);
  ch.Close();
  receiver.join();
}

TEST(ChannelTest, UnbufferedTrySendNeedsAWaitingReceiver) {
  auto ch = Channel<int>::Make();
  // No receiver is waiting, so the unbuffered TrySend fails and Len still counts nothing.
  EXPECT_FALSE(ch.TrySend(1));
  EXPECT_EQ(ch.Len(), 0u);
  std::optional<int> got;
  std::thread receiver([&] { got = ch.Recv(); });
  // TrySend is retried until the receiver thread is waiting in Recv, and the first success hands 2
  // directly to it.
  Eventually([&] { return ch.TrySend(2); });
  receiver.join();
  EXPECT_EQ(got, 2);
  // One waiting receiver takes one value: a second offer finds nobody.
  EXPECT_FALSE(ch.TrySend(3));
}

TEST(ChannelTest, AbortEndsABlockedSendOrReceive) {
  auto ch = Channel<int>::Make();
  Signal abort;
  std::thread sender([&] { EXPECT_FALSE(ch.Send(1, abort)); });
  // This thread blocks on a channel that nobody sends to, so only the abort can end it. One Signal
  // ends both blocked calls.
  std::thread receiver_elsewhere([&] {
    auto other = Channel<int>::Make();
    EXPECT_EQ(other.Recv(abort), std::nullopt);
  });
  Eventually([&] { return ch.Len() == 1; });
  abort.Fire();
  sender.join();
  receiver_elsewhere.join();
  // The withdrawn value is not left behind for a later receiver.
  EXPECT_EQ(ch.Len(), 0u);
  std::optional<int> out;
  // TryRecv returns kEmpty, which confirms that the aborted Send took its value back.
  EXPECT_EQ(ch.TryRecv(out), RecvStatus::kEmpty);
}

// A receiver that gives up on its abort must not be counted as waiting any more: a TrySend that
// succeeds has handed its value to a receiver that returns it. Races the abort against TrySend.
TEST(ChannelTest, TrySendNeverSucceedsForAnAbortedReceiver) {
  // The abort and the TrySend race, and a lost value shows up only in some interleavings, hence
  // the many rounds.
  constexpr int kRounds = 20000;
  int lost = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto ch = Channel<int>::Make();
    Signal abort;
    std::optional<int> got;
    std::atomic<bool> entered{false};
    std::thread receiver([&] {
      entered = true;
      got = ch.Recv(abort);
    });
    while (!entered) std::this_thread::yield();
    abort.Fire();
    const bool sent = ch.TrySend(round);
    receiver.join();
    // A round counts as lost when TrySend reported success but Recv returned something other than
    // that round's value.
    if (sent && got != round) ++lost;
  }
  EXPECT_EQ(lost, 0) << "values reported as sent that no receiver took, of " << kRounds
                     << " rounds";
}

TEST(ChannelTest, SendWithAbortDeliversWhenTaken) {
  auto ch = Channel<int>::Make();
  Signal abort;
  std::thread sender([&] { EXPECT_TRUE(ch.Send(5, abort)); });
  // An abort that has not fired makes this behave like a plain Recv.
  EXPECT_EQ(ch.Recv(abort), 5);
  sender.join();
  auto buffered = Channel<int>::Make(1);
  EXPECT_TRUE(buffered.Send(6, abort));
  abort.Fire();
  // The buffer of 1 already holds 6 and the abort has fired, so the Send of 7 fails.
  EXPECT_FALSE(buffered.Send(7, abort));
  EXPECT_EQ(buffered.Recv(abort), 6);  // a ready value wins over the abort
}

TEST(ChannelTest, WaitAnyTakesFromWhicheverSourceIsReady) {
  auto a = Channel<int>::Make();
  auto b = Channel<std::string>::Make(1);
  Signal stop;
  std::vector<std::string> seen;
  std::thread loop([&] {
    for (bool running = true; running;) {
      WaitAny(
          [&] {
            std::optional<int> x;
            std::optional<std::string> y;
            // The assignment sets running to false, and negating its result returns true, so
            // WaitAny returns and the outer loop ends.
            if (stop.Fired()) return !(running = false);
            if (a.TryRecv(x) == RecvStatus::kValue) return seen.push_back(std::to_string(*x)), true;
            if (b.TryRecv(y) == RecvStatus::kValue) return seen.push_back(*y), true;
            // Returning false means this call of the predicate took nothing.
            return false;
          },
          stop, a, b);
    }
  });
  EXPECT_TRUE(a.Send(1));
  EXPECT_TRUE(b.Send("two"));
  // The test waits until "two" is taken before sending 3. Since the unbuffered Send of 1 already
  // returned, the order seen is fixed as 1, two, 3.
  Eventually([&] { return b.Len() == 0; });
  EXPECT_TRUE(a.Send(3));
  stop.Fire();
  loop.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "two", "3"}));
}

}  // namespace
}  // namespace portix
