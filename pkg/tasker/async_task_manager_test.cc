/*
 * Tests the async manager over a 16-worker pool, a void manager allowing one retry with no pause,
 * and a debug test logger. It checks that subscribers receive the records and that closing either
 * manager makes the async one refuse work. It also checks that the printer logs records until its
 * stop hook runs, and the errors the printer returns when it cannot subscribe or start.
 */
#include "pkg/tasker/async_task_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pkg/logger/logger.h"
#include "pkg/pool/worker_pool.h"

namespace portix::tasker {
namespace {

using namespace std::chrono_literals;

// Collects the hooks and runs the stop hooks in reverse, as the application does.
class FakeLifecycle : public di::Lifecycle {
 public:
  void Append(di::Hook hook) override { hooks_.push_back(std::move(hook)); }
  // Stops at the first hook that fails and returns that error.
  Error Stop() {
    for (auto it = hooks_.rbegin(); it != hooks_.rend(); ++it) {
      if (it->on_stop) PORTIX_RETURN_IF_ERROR(it->on_stop(Context::Background()));
    }
    return Error();
  }
  size_t size() const { return hooks_.size(); }

 private:
  std::vector<di::Hook> hooks_;
};

std::vector<std::string> Messages(const logger::TestSink& sink) {
  std::vector<std::string> out;
  for (const std::string& line : sink.Lines()) {
    // Takes the text after `"msg":"` (7 characters) up to the next quote;
    // {"level":"info","msg":"x"} gives "x".
    auto at = line.find("\"msg\":\"");
    if (at == std::string::npos) continue;
    at += 7;
    out.push_back(line.substr(at, line.find('"', at) - at));
  }
  return out;
}

template <class Pred>
bool Eventually(Pred pred) {
  // Polls up to 5000 times, 1ms apart, so it waits about five seconds before giving up.
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

class AsyncTaskManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<AsyncVoidTaskManager> Make(di::Lifecycle* lc = nullptr) {
    AsyncVoidBuildParameter p;
    p.logger = log_.logger;
    p.pool = pool_;
    p.task_manager = void_;
    p.lifecycle = lc;
    auto mgr = NewAsyncVoidTaskManager(p);
    EXPECT_TRUE(mgr.has_value());
    return *mgr;
  }

  std::shared_ptr<pool::WorkerPool> pool_ = std::make_shared<pool::WorkerPool>(16, pool::Options{});
  std::shared_ptr<VoidTaskManager> void_ = NewDefaultVoidTaskManager(
      TaskManagerConfig{.reties = 1, .retry_interval = Duration::zero(), .task_name = {}});
  logger::TestLogger log_ = logger::NewTestLogger(logger::Level::kDebug);
};

TEST_F(AsyncTaskManagerTest, SubscribersReceiveEveryRunRecord) {
  auto mgr = Make();
  auto sub = mgr->Subscribe(Channel<VoidTaskDetail>::Make(4));
  ASSERT_TRUE(sub.err.ok());
  ASSERT_TRUE(mgr->Submit([](const Context&) { return Error(); }, {WithTaskName("ok")}).ok());
  auto first = sub.queue.Recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Name(), "ok");
  EXPECT_TRUE(first->Success());

  ASSERT_TRUE(
      mgr->Submit([](const Context&) { return Error::New("boom"); }, {WithTaskName("bad")}).ok());
  auto second = sub.queue.Recv();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Name(), "bad");
  // Two failed attempts end with retries 1 and the maximum-retries error.
  EXPECT_EQ(second->Retries(), 1);
  EXPECT_TRUE(second->IsRetiesMaximumError());
}

TEST_F(AsyncTaskManagerTest, ClosedManagerRefusesAndPublishesNothing) {
  struct Case {
    const char* name;
    bool close_void_only;  // close the manager underneath instead of the async one
  };
  for (const Case& c : {Case{"async manager closed", false}, Case{"void manager closed", true}}) {
    SCOPED_TRACE(c.name);
    // void_ is replaced before Make, so each case wraps a fresh void manager.
    void_ = NewDefaultVoidTaskManager(TaskManagerConfig{});
    auto mgr = Make();
    auto sub = mgr->Subscribe(Channel<VoidTaskDetail>::Make(4));
    ASSERT_TRUE(sub.err.ok());
    if (c.close_void_only) {
      ASSERT_TRUE(void_->Close().ok());
    } else {
      ASSERT_TRUE(mgr->Close().ok());
      // The second Close must also succeed, without acting.
      ASSERT_TRUE(mgr->Close().ok());
    }
    EXPECT_TRUE(mgr->IsClosed());
    bool ran = false;
    EXPECT_TRUE(Is(mgr->Submit([&](const Context&) {
      ran = true;
      return Error();
    }),
                   kErrTaskManagerClosed));
    auto late = mgr->Subscribe();
    EXPECT_TRUE(Is(late.err, kErrTaskManagerClosed));
    EXPECT_FALSE(static_cast<bool>(late.queue));
    std::optional<VoidTaskDetail> got;
    // Any status but a value passes, since the async close also closes the broker.
    EXPECT_NE(sub.queue.TryRecv(got), RecvStatus::kValue);
    EXPECT_FALSE(ran);
  }
}

TEST_F(AsyncTaskManagerTest, PrinterLogsRecordsUntilItsStopHook) {
  FakeLifecycle lc;
  auto mgr = Make(&lc);
  // The broker's hook comes first, so Stop's reverse order fires the printer's signal before the
  // broker closes.
  ASSERT_EQ(lc.size(), 1u);  // the broker's stop hook
  ASSERT_TRUE(PrintAsyncTaskDetail(mgr, log_.logger, pool_, lc).ok());
  ASSERT_EQ(lc.size(), 2u);
  ASSERT_TRUE(mgr->Submit([](const Context&) { return Error(); }, {WithTaskName("job")}).ok());
  ASSERT_TRUE(Eventually([&] {
    auto m = Messages(*log_.sink);
    return std::find(m.begin(), m.end(), "receive task detail") != m.end();
  }));
  ASSERT_TRUE(lc.Stop().ok());
  ASSERT_TRUE(Eventually([&] {
    auto m = Messages(*log_.sink);
    return std::find(m.begin(), m.end(), "print async task detail in coroutine stopped") != m.end();
  }));
  std::vector<std::string> printer;
  for (const std::string& m : Messages(*log_.sink)) {
    // Picks out the printer's own lines from everything the logger saw.
    if (m.find("async task detail") != std::string::npos || m == "receive task detail") {
      printer.push_back(m);
    }
  }
  EXPECT_EQ(printer, (std::vector<std::string>{
                         "subscribe async task detail ...", "subscribe async task detail success",
                         "start print async task detail in coroutine ...",
                         "start print async task detail in coroutine succeed",
                         "receive task detail", "print async task detail in coroutine stopped"}));
  for (const std::string& line : log_.sink->Lines()) {
    if (line.find("receive task detail") == std::string::npos) continue;
    EXPECT_NE(line.find(R"("level":"info")"), std::string::npos) << line;
    // Checks the field order that LogFields produces for a one-attempt success.
    EXPECT_NE(line.find(R"("taskName":"job","retries":0,"success":true)"), std::string::npos)
        << line;
  }
  // Only the broker was closed by its hook, so Subscribe reaches the broker and returns its error.
  EXPECT_TRUE(Is(mgr->Subscribe().err, pubsub::kErrBrokerClosed));
}

TEST_F(AsyncTaskManagerTest, PrinterFailsWhenItCannotSubscribeOrStart) {
  FakeLifecycle lc;
  auto closed = Make();
  ASSERT_TRUE(closed->Close().ok());
  Error err = PrintAsyncTaskDetail(closed, log_.logger, pool_, lc);
  EXPECT_TRUE(Is(err, kErrTaskManagerClosed));
  // The subscribe error is wrapped with a prefix while Is still matches the sentinel.
  EXPECT_EQ(err.message(), "subscribe async task detail failed: task manager is closed");

  void_ = NewDefaultVoidTaskManager(TaskManagerConfig{});
  auto mgr = Make();
  auto released = std::make_shared<pool::WorkerPool>(1, pool::Options{});
  // A released pool refuses Submit, so the printer cannot start.
  released->Release();
  err = PrintAsyncTaskDetail(mgr, log_.logger, released, lc);
  EXPECT_TRUE(Is(err, pool::kPoolClosed));
  EXPECT_EQ(err.message().rfind("start print aysnc task detail in coroutine failed: ", 0), 0u);
  // Neither failure appended a hook; the earlier managers were built without this lifecycle.
  EXPECT_EQ(lc.size(), 0u);
}

}  // namespace
}  // namespace portix::tasker
