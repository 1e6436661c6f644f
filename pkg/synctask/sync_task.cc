/*
 * Runs submitted callables on a worker pool with one deadline for the whole run and a bounded
 * number of attempts, then offers one record per run to every subscribed queue. Submit joins the
 * name parts and queues Run on the pool. Run builds a TaskDetail, and NotifyDetail sends it to
 * each queue under a shared lock. Close flips an atomic flag once and closes the queues under the
 * exclusive lock. SubscribeDetail and NotifyDetail test that flag under the same lock, so a queue
 * either gets closed by Close or is never added.
 */
#include "pkg/synctask/sync_task.h"

#include <mutex>

namespace portix::synctask {

const Error kErrManagerClosed = Error::New("manager is closed");

namespace {

// Wall-clock stamps for the record; attempt durations use the steady clock instead.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// shared_from_this in Submit needs an owning shared_ptr, which the provider creates with
// make_shared.
class syncTaskMgr final : public SyncTaskManager, public std::enable_shared_from_this<syncTaskMgr> {
 public:
  syncTaskMgr(SyncTaskManagerConfig cfg, std::shared_ptr<pool::WorkerPool> pool)
      : cfg_(cfg), pool_(std::move(pool)) {}

  Error Close() override {
    bool expected = false;
    // Only the call that flips false to true goes on; later calls return success at once.
    if (!closed_.compare_exchange_strong(expected, true)) return Error();
    // Waits for any NotifyDetail holding the shared lock, so no send overlaps the closing.
    std::unique_lock lock(locker_);
    for (const auto& q : detail_chan_) q.Close();
    return Error();
  }

  Error Submit(SyncTask task, std::vector<std::string> name_parts) override {
    if (closed_.load()) return kErrManagerClosed;
    std::string name;
    // Parts {"a","b","c"} give "a.b.c"; no parts give an empty name.
    for (size_t i = 0; i < name_parts.size(); ++i) {
      if (i > 0) name += '.';
      name += name_parts[i];
    }
    // Capturing self keeps the manager alive until the pool runs the closure; a pool refusal is
    // returned unchanged.
    return pool_->Submit([self = shared_from_this(), task = std::move(task),
                          name = std::move(name)] { self->Run(task, name); });
  }

  Channel<TaskDetail> SubscribeDetail(Channel<TaskDetail> queue) override {
    if (!queue) queue = Channel<TaskDetail>::Make();
    std::unique_lock lock(locker_);
    // Close sets the flag before it takes this lock, so a queue added here is either seen closed
    // now or closed by Close afterwards.
    if (closed_.load()) {
      queue.Close();
      return queue;
    }
    detail_chan_.push_back(queue);
    return queue;
  }

 private:
  void Run(const SyncTask& task, std::string name) {
    TaskDetail detail;
    detail.name = std::move(name);
    detail.start_milli_timestamp = NowMillis();
    detail.retry_interval = cfg_.retry_interval;
    // A fresh root: the run outlives the caller's request.
    auto [ctx, release] = Context::Background().WithTimeoutCancel(cfg_.timeout);
    // Allows retry+1 attempts: retry 1 gives attempts 0 and 1, and a negative retry gives none.
    for (int64_t i = 0; i <= cfg_.retry; ++i) {
      // Checked before each attempt, so a zero or negative timeout records no attempt, no duration
      // and is_timeout true.
      if (ctx.Done()) {
        detail.is_timeout = true;
        break;
      }
      detail.retries = i;
      const auto start = std::chrono::steady_clock::now();
      Error err = task(ctx);
      detail.durations.push_back(
          std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start));
      // Success leaves errs without an entry, so errs counts failed attempts while durations
      // counts every attempt.
      if (!err) break;
      detail.errs.push_back(std::move(err));
    }
    release();
    detail.end_milli_timestamp = NowMillis();
    NotifyDetail(detail);
  }

  void NotifyDetail(const TaskDetail& detail) {
    std::shared_lock lock(locker_);
    // Tested under the lock, so no record is offered to a queue that Close has closed.
    if (closed_.load()) return;
    // The shared lock lets several runs notify at once while keeping Close and SubscribeDetail
    // out.
    for (const auto& q : detail_chan_) (void)q.TrySend(detail);
  }

  const SyncTaskManagerConfig cfg_;
  std::shared_ptr<pool::WorkerPool> pool_;
  std::shared_mutex locker_;
  std::vector<Channel<TaskDetail>> detail_chan_;  // guarded by locker_
  std::atomic<bool> closed_{false};
};

}  // namespace

std::shared_ptr<SyncTaskManager> SyncTaskMgrProvider(const SyncTaskManagerConfig& cfg,
                                                     const std::shared_ptr<pool::WorkerPool>& pool,
                                                     const logger::Logger& log, di::Lifecycle* lc) {
  auto mgr = std::make_shared<syncTaskMgr>(cfg, pool);
  if (lc != nullptr) {
    // The hook holds its own shared_ptr, so the manager lives as long as the lifecycle keeps the
    // hook; it reports success whatever Close returns.
    lc->Append(di::Hook{.on_start = nullptr, .on_stop = [mgr, log](const Context&) {
                          (void)mgr->Close();
                          log.Debug("mgr is closed");
                          return Error();
                        }});
  }
  return mgr;
}

}  // namespace portix::synctask
