#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/timefmt.h"
#include "pkg/tasker/config.h"
#include "pkg/tasker/task_detail.h"

namespace portix::tasker {

// A unit of work giving a result (possibly null) or an error.
template <class T>
using TaskExecutor = std::function<Result<std::shared_ptr<T>>(const Context&)>;

// Runs tasks with retries and time-outs. Submit runs the task to its end on the calling thread and
// gives the run record; it never fails: every outcome is in the record. Safe from any thread.
template <class T>
class TaskManager {
 public:
  virtual ~TaskManager() = default;
  // Closes the manager (only the first call acts): runs in progress see their context cancelled.
  virtual Error Close() = 0;
  virtual bool IsClosed() const = 0;
  virtual std::shared_ptr<TaskDetail<T>> Submit(const TaskExecutor<T>& task,
                                                const std::vector<Option>& options = {}) = 0;
};

template <class T>
class defaultTaskManager final : public TaskManager<T> {
 public:
  explicit defaultTaskManager(TaskManagerConfig cfg) : cfg_(std::move(cfg)) {
    auto [ctx, cancel] = Context::Background().WithCancel();
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  ~defaultTaskManager() override { cancel_(); }

  Error Close() override {
    bool expected = false;
    if (closed_.compare_exchange_strong(expected, true)) cancel_();
    return Error();
  }
  bool IsClosed() const override { return closed_.load(); }

  std::shared_ptr<TaskDetail<T>> Submit(const TaskExecutor<T>& task,
                                        const std::vector<Option>& options) override {
    TaskManagerConfig cfg = cfg_;
    for (const Option& opt : options) opt(cfg);
    auto detail = NewTaskDetail<T>();
    detail->SetName(cfg.task_name.empty()
                        ? "task-" + FormatRFC3339Nano(std::chrono::system_clock::now())
                        : std::move(cfg.task_name));
    Run(cfg, task, *detail);
    detail->RecordFinish();
    return detail;
  }

 private:
  void Run(const TaskManagerConfig& cfg, const TaskExecutor<T>& task, TaskDetail<T>& detail) {
    if (IsClosed()) {
      detail.AddError(kErrTaskManagerClosed);
      return;
    }
    auto [run_ctx, release] = ctx_.WithTimeoutCancel(cfg.timeout);
    for (int64_t i = 0; i <= cfg.reties; ++i) {
      if (run_ctx.Done()) {
        detail.AddError(kErrTaskDeadlineExceeded);
        release();
        return;
      }
      if (i > 0) detail.WillRetry();
      if (Execute(run_ctx, cfg, task, detail)) {
        release();
        return;
      }
      if (cfg.retry_interval > Duration::zero() && run_ctx.WaitFor(cfg.retry_interval)) {
        detail.AddError(kErrTaskDeadlineExceeded);
        release();
        return;
      }
    }
    detail.AddError(kErrTaskRetriesExceeded);
    release();
  }

  // One attempt; true when it succeeded.
  static bool Execute(const Context& run_ctx, const TaskManagerConfig& cfg,
                      const TaskExecutor<T>& task, TaskDetail<T>& detail) {
    const auto start = std::chrono::steady_clock::now();
    auto [attempt_ctx, release] = run_ctx.WithTimeoutCancel(cfg.every_timeout);
    Result<std::shared_ptr<T>> out = task(attempt_ctx);
    const auto took = std::chrono::steady_clock::now() - start;
    bool ok = out.has_value();
    if (ok) {
      detail.RecordResult(std::move(*out));
    } else {
      detail.AddError(out.error());
    }
    release();
    detail.RecordDuration(std::chrono::duration_cast<Duration>(took));
    return ok;
  }

  Context ctx_;
  Context::CancelFunc cancel_;
  std::atomic<bool> closed_{false};
  const TaskManagerConfig cfg_;
};

// A retrying manager with a fresh root context and the given settings.
template <class T>
std::shared_ptr<TaskManager<T>> NewDefaultTaskManager(TaskManagerConfig cfg) {
  return std::make_shared<defaultTaskManager<T>>(std::move(cfg));
}

}  // namespace portix::tasker
