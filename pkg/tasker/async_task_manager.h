#pragma once

#include <memory>
#include <vector>

#include "pkg/base/channel.h"
#include "pkg/base/error.h"
#include "pkg/di/container.h"
#include "pkg/di/lifecycle.h"
#include "pkg/logger/logger.h"
#include "pkg/pool/worker_pool.h"
#include "pkg/pubsub/broker.h"
#include "pkg/tasker/config.h"
#include "pkg/tasker/void_task_manager.h"

namespace portix::tasker {

// Runs void tasks on the worker pool and publishes every finished run record to its broker,
// where subscribers receive it. Safe from any thread.
class AsyncVoidTaskManager {
 public:
  virtual ~AsyncVoidTaskManager() = default;
  // Closes the void manager underneath and the broker; only the first call acts.
  virtual Error Close() = 0;
  // The state of the void manager underneath.
  virtual bool IsClosed() const = 0;
  // Hands the run to the pool at once: kErrTaskManagerClosed, the pool's refusal, or success.
  virtual Error Submit(VoidTaskExecutor task, std::vector<Option> options = {}) = 0;
  // The queue on which every published record arrives (a new unbuffered one for the nil
  // channel); kErrTaskManagerClosed or the broker's error.
  virtual pubsub::Subscription<VoidTaskDetail> Subscribe(Channel<VoidTaskDetail> queue = {}) = 0;
};

// What the container passes to NewAsyncVoidTaskManager.
struct AsyncVoidBuildParameter : di::In {
  logger::Logger logger;
  std::shared_ptr<pool::WorkerPool> pool;
  std::shared_ptr<VoidTaskManager> task_manager;
  di::Lifecycle* lifecycle = nullptr;

  template <class V>
  void Fields(V& v) {
    v(logger);
    v(pool);
    v(task_manager);
    v(lifecycle);
  }
};

// The asynchronous manager with a broker of 100 records on the pool. With a lifecycle, its stop
// hook closes the broker.
Result<std::shared_ptr<AsyncVoidTaskManager>> NewAsyncVoidTaskManager(AsyncVoidBuildParameter p);

// The two container registrations: NewDefaultVoidTaskManager, NewAsyncVoidTaskManager.
di::Option VoidTaskMgrProviders();

// The start-up action that logs every run record at info level ("receive task detail") from a
// pool task, until its stop hook ends it or the queue closes.
Error PrintAsyncTaskDetail(const std::shared_ptr<AsyncVoidTaskManager>& mgr,
                           const logger::Logger& log, const std::shared_ptr<pool::WorkerPool>& pool,
                           di::Lifecycle& lc);

}  // namespace portix::tasker
