/*
 * Tests the in-memory broker through its Broker interface, on a pool of 16 workers. It covers
 * in-order delivery of every message to every subscriber, duplicate and unknown queues, behaviour
 * after Close, a Close that must not wait on a subscriber that never reads, closing when the last
 * handle is dropped, the loop's sequence of debug lines, and construction failing on a released
 * pool. A marker subscription gives each test a point at which delivery to the earlier queues is
 * known to be done.
 */
#include "pkg/pubsub/broker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pkg/logger/logger.h"
#include "pkg/pool/worker_pool.h"

namespace portix::pubsub {
namespace {

using namespace std::chrono_literals;

class BrokerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Broker<int>> Make(std::size_t buffer = 100) {
    auto b = NewMemoryBroker<int>(buffer, pool_, log_.logger);
    EXPECT_TRUE(b.has_value());
    return *b;
  }
  // Subscribes an unbuffered queue last: receiving a message on it proves that every earlier
  // subscriber was offered that message.
  Channel<int> Marker(Broker<int>& b) { return b.Subscribe().queue; }

  // Finds each line's msg value by text search: it skips the 7 characters of `"msg":"` and takes
  // everything up to the next quote; lines without a msg are skipped.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const std::string& line : log_.sink->Lines()) {
      auto at = line.find("\"msg\":\"");
      if (at != std::string::npos) {
        at += 7;
        out.push_back(line.substr(at, line.find('"', at) - at));
      }
    }
    return out;
  }

  pool::WorkerPool pool_{16, pool::Options{}};
  logger::TestLogger log_ = logger::NewTestLogger(logger::Level::kDebug);
};

// TryRecv never waits, so Drain returns only what is queued already and stops at the first empty
// or closed result.
std::vector<int> Drain(const Channel<int>& q) {
  std::vector<int> got;
  std::optional<int> v;
  while (q.TryRecv(v) == RecvStatus::kValue) got.push_back(*v);
  return got;
}

TEST_F(BrokerTest, EverySubscriberGetsEveryMessageInOrderOnce) {
  auto b = Make();
  auto a = Channel<int>::Make(10);
  auto c = Channel<int>::Make(10);
  EXPECT_TRUE(b->Subscribe(a).err.ok());
  // The second Subscribe of `a` still succeeds, but the loop keeps a single entry for it, so `a`
  // receives 1, 2, 3 once each rather than twice.
  EXPECT_TRUE(b->Subscribe(a).err.ok());  // a duplicate is ignored
  EXPECT_TRUE(b->Subscribe(c).err.ok());
  Channel<int> marker = Marker(*b);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(b->Publish(i).ok());
    // The marker is unbuffered and subscribed last, so receiving i means the loop has already sent
    // i to `a` and `c`, whose buffers of 10 hold all three.
    EXPECT_EQ(marker.Recv(), i);
  }
  EXPECT_EQ(Drain(a), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(Drain(c), (std::vector<int>{1, 2, 3}));
}

TEST_F(BrokerTest, UnsubscribeRemovesOnlyThatQueue) {
  struct Case {
    const char* name;
    bool remove_a;  // else remove a queue that was never subscribed
    std::vector<int> want_a;
  };
  const Case cases[] = {{"subscribed queue", true, {}}, {"unknown queue", false, {7}}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto b = Make();
    auto a = Channel<int>::Make(10), bq = Channel<int>::Make(10), c = Channel<int>::Make(10);
    for (const auto& q : {a, bq, c}) ASSERT_TRUE(b->Subscribe(q).err.ok());
    // A channel that was never subscribed is accepted without error; the loop finds nothing to
    // remove.
    ASSERT_TRUE(b->Unsubscribe(tc.remove_a ? a : Channel<int>::Make()).ok());
    ASSERT_TRUE(b->Unsubscribe(Channel<int>()).ok());  // nil: nothing
    // Unsubscribe returns only after the loop has taken the request, so the removal is done before
    // the marker is added and 7 is published.
    Channel<int> marker = Marker(*b);
    ASSERT_TRUE(b->Publish(7).ok());
    EXPECT_EQ(marker.Recv(), 7);
    EXPECT_EQ(Drain(a), tc.want_a);
    EXPECT_EQ(Drain(bq), std::vector<int>{7});
    EXPECT_EQ(Drain(c), std::vector<int>{7});
  }
}

TEST_F(BrokerTest, ClosedBrokerRefusesEverythingAndClosesQueues) {
  auto b = Make();
  auto sub = b->Subscribe();
  ASSERT_TRUE(sub.err.ok());
  EXPECT_TRUE(b->Close().ok());
  EXPECT_TRUE(b->IsClosed());
  EXPECT_TRUE(b->Close().ok());
  // Close closes the subscriber queues, so Recv ends with nullopt instead of blocking.
  EXPECT_EQ(sub.queue.Recv(), std::nullopt);  // subscribers learn of the end

  EXPECT_TRUE(Is(b->Publish(1), kErrBrokerClosed));
  EXPECT_TRUE(Is(b->Unsubscribe(sub.queue), kErrBrokerClosed));
  auto given = Channel<int>::Make(1);
  auto late = b->Subscribe(given);
  EXPECT_TRUE(Is(late.err, kErrBrokerClosed));
  // A refused Subscribe hands back the caller's own queue, closed; a nil request gets a new queue
  // that is also closed.
  EXPECT_TRUE(late.queue == given);
  EXPECT_TRUE(given.IsClosed());
  auto fresh = b->Subscribe();
  EXPECT_TRUE(Is(fresh.err, kErrBrokerClosed));
  ASSERT_TRUE(static_cast<bool>(fresh.queue));
  EXPECT_TRUE(fresh.queue.IsClosed());
}

TEST_F(BrokerTest, CloseDoesNotWaitForASubscriberThatNeverReads) {
  auto b = Make(/*buffer=*/2);
  Channel<int> stuck = b->Subscribe().queue;  // never read
  // The loop blocks on the first message; two more fill the buffer; the fourth publisher waits.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b->Publish(i).ok());
  Error blocked_publish;
  // Both threads block: the publisher on the full buffer, and the subscriber because the loop is
  // stuck delivering to `stuck`. Close must wake both with kErrBrokerClosed.
  std::thread publisher([&] { blocked_publish = b->Publish(3); });
  std::thread subscriber([&] { EXPECT_TRUE(Is(b->Subscribe().err, kErrBrokerClosed)); });
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(b->Close().ok());
  publisher.join();
  subscriber.join();
  EXPECT_TRUE(Is(blocked_publish, kErrBrokerClosed));
  EXPECT_TRUE(stuck.IsClosed());
  // `stuck` is unbuffered and never read, so the loop's send of the first message gave up on the
  // close signal and nothing arrived.
  EXPECT_EQ(Drain(stuck), std::vector<int>{});  // nothing is handed over after Close began
}

TEST_F(BrokerTest, DroppingTheLastHandleClosesTheBroker) {
  auto b = Make();
  Channel<int> q = b->Subscribe().queue;
  // Dropping the only handle destroys MemoryBroker, whose destructor closes the broker and with it
  // `q`.
  b.reset();
  EXPECT_EQ(q.Recv(), std::nullopt);
}

TEST_F(BrokerTest, LoopLogsItsSteps) {
  auto b = Make();
  // With no subscriber, the loop logs a delivery to 0 subscribers and drops the message.
  ASSERT_TRUE(b->Publish(1).ok());  // no subscriber: taken and dropped
  Channel<int> marker = Marker(*b);
  ASSERT_TRUE(b->Publish(2).ok());
  EXPECT_EQ(marker.Recv(), 2);
  ASSERT_TRUE(b->Unsubscribe(marker).ok());
  // Unsubscribe returns once the loop has the request; wait for the loop's line.
  for (int i = 0; i < 5000 && Messages().back() != "remove subscriber"; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(b->Close().ok());
  // The loop's exit line comes before "close broker finish" because Close waits for the loop to
  // finish before it logs that line.
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "backend task in coroutine started", "publish to 0 subscriber",
                            "add new subscriber", "publish to 1 subscriber", "remove subscriber",
                            "close broker ...", "backend task exit cause broker closed",
                            "close broker finish"}));
  for (const std::string& line : log_.sink->Lines()) {
    // Every line carries the component field that the broker adds to its logger.
    EXPECT_NE(line.find(R"("component":"memoryBroker")"), std::string::npos) << line;
  }
}

TEST_F(BrokerTest, RefusedLoopFailsConstruction) {
  // A released pool refuses the loop's task, so NewMemoryBroker must fail. The test expects Is to
  // still match kPoolClosed through the wrapping error.
  pool::WorkerPool released(1, pool::Options{});
  released.Release();
  auto b = NewMemoryBroker<int>(1, released, logger::Logger());
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(Is(b.error(), pool::kPoolClosed));
  // rfind with position 0 returns 0 only when the message begins with the prefix.
  EXPECT_EQ(b.error().message().rfind("start memory broker backend coroutine task failed: ", 0),
            0u);
}

}  // namespace
}  // namespace portix::pubsub
