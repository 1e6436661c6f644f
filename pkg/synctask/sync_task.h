#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/base/channel.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/timefmt.h"
#include "pkg/di/lifecycle.h"
#include "pkg/logger/logger.h"
#include "pkg/pool/worker_pool.h"
#include "pkg/synctask/config.h"

namespace portix::synctask {

extern const Error kErrManagerClosed;  // "manager is closed"

using SyncTask = std::function<Error(const Context&)>;

// The record of one run; subscribers receive copies.
struct TaskDetail {
  std::string name;
  std::vector<Error> errs;  // one per failed attempt
  int64_t start_milli_timestamp = 0;
  int64_t retries = 0;  // number of the last attempt started, from 0
  Duration retry_interval{};
  std::vector<Duration> durations;  // one per attempt
  int64_t end_milli_timestamp = 0;
  bool is_timeout = false;
};

// Runs tasks on the worker pool with a whole-run time-out and retries, and offers each run record
// to the subscribed queues without waiting. Safe from any thread.
class SyncTaskManager {
 public:
  virtual ~SyncTaskManager() = default;
  // Closes every subscriber queue; only the first call acts.
  virtual Error Close() = 0;
  // Hands the run to the pool; the run is named by the parts joined with ".".
  virtual Error Submit(SyncTask task, std::vector<std::string> name_parts = {}) = 0;
  // Adds a queue (a new unbuffered one for the nil channel); closed at once on a closed manager.
  // A queue that cannot take a record at once misses it.
  virtual Channel<TaskDetail> SubscribeDetail(Channel<TaskDetail> queue = {}) = 0;
};

// The manager; with a lifecycle its stop hook closes it and logs "mgr is closed" at debug level.
std::shared_ptr<SyncTaskManager> SyncTaskMgrProvider(const SyncTaskManagerConfig& cfg,
                                                     const std::shared_ptr<pool::WorkerPool>& pool,
                                                     const logger::Logger& log, di::Lifecycle* lc);

}  // namespace portix::synctask
