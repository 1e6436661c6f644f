/*
 * Keeps a list of shared jobs, hands each one to the worker pool as its own task when the
 * application's start hook runs, and calls each job's Stop from the stop hook. Providers registers
 * NewCrontabManager as the constructor and startCrontab as a start-up action, so the container
 * builds the manager and appends its hook. Jobs must be added before the start phase, since Start
 * submits only what the list holds at that moment.
 */
#include "pkg/crontabutil/crontab.h"

namespace portix::crontabutil {

CrontabManager::CrontabManager(const logger::Logger& log, std::shared_ptr<pool::WorkerPool> pool)
    : po_(std::move(pool)), logger_(log.With(logger::String("middleware", "CrontabManager"))) {}

void CrontabManager::AddJob(std::shared_ptr<Crontab> job) {
  crontab_list_.push_back(std::move(job));
}

Error CrontabManager::Start() {
  logger_.Debug("start all crontab jobs ...",
                logger::Int("count", static_cast<int64_t>(crontab_list_.size())));
  for (size_t i = 0; i < crontab_list_.size(); ++i) {
    // The task captures its own shared pointer, so the job stays alive while the task runs. A
    // refused submission returns at once: jobs before index i keep running, and jobs after it are
    // never submitted.
    if (Error err = po_->Submit([job = crontab_list_[i]] { job->Execute(); })) {
      // The index is zero-based, so a refusal of the second job reads "submit job 1".
      return Errorf("submit job {} to corountine pool failed: {}", i, err);
    }
  }
  logger_.Debug("all crontab is dispatch to coroutine pool");
  return Error();
}

void CrontabManager::Stop() {
  logger_.Debug("listen stop signal, stop all crontab jobs ...",
                logger::Int("count", static_cast<int64_t>(crontab_list_.size())));
  // Stop only signals each job and does not wait for any running Execute to return.
  for (const auto& job : crontab_list_) job->Stop();
}

std::shared_ptr<CrontabManager> NewCrontabManager(const logger::Logger& log,
                                                  const std::shared_ptr<pool::WorkerPool>& pool) {
  return std::make_shared<CrontabManager>(log, pool);
}

Error startCrontab(const std::shared_ptr<CrontabManager>& mgr, di::Lifecycle& lc) {
  // Both hooks hold the manager by shared pointer, so it lives as long as the lifecycle keeps the
  // hook.
  lc.Append(di::Hook{.on_start = [mgr](const Context&) { return mgr->Start(); },
                     .on_stop =
                         [mgr](const Context&) {
                           mgr->Stop();
                           return Error();
                         }});
  return Error();
}

di::Option Providers() {
  return di::Option(std::vector<di::Option>{
      di::Provide(&NewCrontabManager, "NewCrontabManager"),
      di::Invoke(&startCrontab, "startCrontab"),
  });
}

}  // namespace portix::crontabutil
