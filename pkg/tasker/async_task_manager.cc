/*
 * Wraps a synchronous void task manager so submissions return at once. Submit queues a pool
 * closure that runs the task through the void manager and publishes the record it returns to an
 * in-memory broker, and Subscribe's queues receive it from there. The factory must set the broker
 * before any use, because Close, Submit and Subscribe dereference it. The closed state is read
 * from the void manager, so closing that manager alone also makes this one refuse work.
 * PrintAsyncTaskDetail subscribes and logs records on a pool task until a Signal fires.
 */
#include "pkg/tasker/async_task_manager.h"

#include <atomic>
#include <span>

#include "pkg/base/signal.h"

namespace portix::tasker {
namespace {

constexpr std::size_t kBrokerBuffer = 100;

class asyncVoidTaskManager final : public AsyncVoidTaskManager {
 public:
  asyncVoidTaskManager(std::shared_ptr<VoidTaskManager> mgr, std::shared_ptr<pool::WorkerPool> pool)
      : task_manager_(std::move(mgr)), pool_(std::move(pool)) {}

  // Called only by the factory, before the manager is handed out.
  void SetBroker(std::shared_ptr<pubsub::Broker<VoidTaskDetail>> broker) {
    broker_ = std::move(broker);
  }
  const std::shared_ptr<pubsub::Broker<VoidTaskDetail>>& broker() const { return broker_; }

  Error Close() override {
    bool expected = false;
    // The flag only keeps Close from acting twice; IsClosed does not read it.
    if (closed_.compare_exchange_strong(expected, true)) {
      (void)task_manager_->Close();
      (void)broker_->Close();
    }
    return Error();
  }

  // Closing the void manager elsewhere therefore also makes Submit and Subscribe refuse.
  bool IsClosed() const override { return task_manager_->IsClosed(); }

  Error Submit(VoidTaskExecutor task, std::vector<Option> options) override {
    if (IsClosed()) return kErrTaskManagerClosed;
    // The pool task owns what it uses; a record published to a closed broker is dropped.
    return pool_->Submit(
        [mgr = task_manager_, broker = broker_, task = std::move(task),
         options = std::move(options)] { (void)broker->Publish(mgr->Submit(task, options)); });
  }

  pubsub::Subscription<VoidTaskDetail> Subscribe(Channel<VoidTaskDetail> queue) override {
    // A nil queue comes with the error, so callers must check err before using the queue.
    if (IsClosed()) return {Channel<VoidTaskDetail>(), kErrTaskManagerClosed};
    return broker_->Subscribe(std::move(queue));
  }

 private:
  std::shared_ptr<VoidTaskManager> task_manager_;
  std::shared_ptr<pool::WorkerPool> pool_;
  std::shared_ptr<pubsub::Broker<VoidTaskDetail>> broker_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::shared_ptr<AsyncVoidTaskManager>> NewAsyncVoidTaskManager(AsyncVoidBuildParameter p) {
  auto mgr = std::make_shared<asyncVoidTaskManager>(p.task_manager, p.pool);
  // The broker takes its work from the same pool; on failure the manager is dropped and the error
  // is wrapped.
  auto broker = pubsub::NewMemoryBroker<VoidTaskDetail>(kBrokerBuffer, *p.pool, p.logger);
  if (!broker) return Fail(Errorf("create broker failed: {}", broker.error()));
  mgr->SetBroker(*broker);
  // This hook closes only the broker; the manager stays open, and Subscribe then gets the broker's
  // error.
  if (p.lifecycle != nullptr) {
    p.lifecycle->Append(di::Hook{
        .on_start = nullptr,
        .on_stop = [broker = *broker](const Context&) { return broker->Close(); },
    });
  }
  return std::shared_ptr<AsyncVoidTaskManager>(std::move(mgr));
}

di::Option VoidTaskMgrProviders() {
  return di::Option(std::vector<di::Option>{
      di::Provide(&NewDefaultVoidTaskManager, "NewDefaultVoidTaskManager"),
      di::Provide(&NewAsyncVoidTaskManager, "NewAsyncVoidTaskManager"),
  });
}

Error PrintAsyncTaskDetail(const std::shared_ptr<AsyncVoidTaskManager>& mgr,
                           const logger::Logger& log, const std::shared_ptr<pool::WorkerPool>& pool,
                           di::Lifecycle& lc) {
  // The reader and the stop hook capture the same Signal; firing it in the hook ends the reader's
  // Recv.
  Signal stop;
  log.Debug("subscribe async task detail ...");
  pubsub::Subscription<VoidTaskDetail> sub = mgr->Subscribe(Channel<VoidTaskDetail>::Make());
  if (sub.err) return Errorf("subscribe async task detail failed: {}", sub.err);
  log.Debug("subscribe async task detail success");
  log.Debug("start print async task detail in coroutine ...");
  Error err = pool->Submit([queue = sub.queue, stop, log] {
    // Each record's LogFields become the fields of one info line.
    while (std::optional<VoidTaskDetail> detail = queue.Recv(stop)) {
      std::vector<logger::Field> fields = detail->LogFields();
      log.WithFields(std::span<const logger::Field>(fields)).Info("receive task detail");
    }
    log.Debug("print async task detail in coroutine stopped");
  });
  // On a pool refusal no hook is appended, so the lifecycle is left unchanged.
  if (err) {
    log.Error("start print async task detail in coroutine failed", logger::Err(err));
    return Errorf("start print aysnc task detail in coroutine failed: {}", err);
  }
  log.Debug("start print async task detail in coroutine succeed");
  // Appended only after the reader has been queued.
  lc.Append(di::Hook{.on_start = nullptr, .on_stop = [stop](const Context&) {
                       stop.Fire();
                       return Error();
                     }});
  return Error();
}

}  // namespace portix::tasker
