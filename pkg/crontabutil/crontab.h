#pragma once

#include <memory>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/di/container.h"
#include "pkg/di/lifecycle.h"
#include "pkg/logger/logger.h"
#include "pkg/pool/worker_pool.h"

namespace portix::crontabutil {

// A periodic job: Execute runs it (repeating is its own affair), Stop asks it to end.
class Crontab {
 public:
  virtual ~Crontab() = default;
  virtual void Execute() = 0;
  virtual void Stop() = 0;
};

// Starts each job once as a pool task when the application starts and tells each to stop when it
// stops. Jobs are added before the start phase; Start and Stop are called one after the other.
class CrontabManager {
 public:
  CrontabManager(const logger::Logger& log, std::shared_ptr<pool::WorkerPool> pool);

  void AddJob(std::shared_ptr<Crontab> job);
  // Submits every job's Execute in order; stops at the first refused submission.
  Error Start();
  // Calls every job's Stop in order; waits for nothing.
  void Stop();

 private:
  std::shared_ptr<pool::WorkerPool> po_;
  logger::Logger logger_;
  std::vector<std::shared_ptr<Crontab>> crontab_list_;
};

std::shared_ptr<CrontabManager> NewCrontabManager(const logger::Logger& log,
                                                  const std::shared_ptr<pool::WorkerPool>& pool);

// Appends the manager's hook: start runs Start, stop runs Stop.
Error startCrontab(const std::shared_ptr<CrontabManager>& mgr, di::Lifecycle& lc);

// The container registrations: the constructor NewCrontabManager and the start-up action
// startCrontab.
di::Option Providers();

}  // namespace portix::crontabutil
