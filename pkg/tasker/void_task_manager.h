#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/tasker/config.h"
#include "pkg/tasker/task_detail.h"
#include "pkg/tasker/task_manager.h"

namespace portix::tasker {

// The result type of tasks that give none.
struct Empty {};

// A unit of work without a result.
using VoidTaskExecutor = std::function<Error(const Context&)>;

// The run record of a void task: a shared, read-only view of the TaskDetail underneath.
class VoidTaskDetail {
 public:
  VoidTaskDetail() = default;
  explicit VoidTaskDetail(std::shared_ptr<const TaskDetail<Empty>> detail)
      : detail_(std::move(detail)) {}

  explicit operator bool() const { return detail_ != nullptr; }
  const TaskDetail<Empty>& Detail() const { return *detail_; }

  const std::string& Name() const { return detail_->Name(); }
  int64_t Retries() const { return detail_->Retries(); }
  bool Success() const { return detail_->Result() != nullptr; }
  const std::vector<Duration>& EveryCost() const { return detail_->EveryCost(); }
  const std::vector<Error>& Errors() const { return detail_->Errors(); }
  Duration Cost() const { return detail_->Cost(); }
  SystemTime StartAt() const { return detail_->StartAt(); }
  SystemTime EndAt() const { return detail_->EndAt(); }
  Error AllError() const { return detail_->AllError(); }
  Error Err() const { return detail_->Error(); }
  bool HasError() const { return detail_->HasError(); }
  bool IsTimeout() const { return detail_->IsTimeout(); }
  bool IsRetiesMaximumError() const { return detail_->IsRetiesMaximumError(); }
  bool IsManagerClosed() const { return detail_->IsManagerClosed(); }
  std::vector<logger::Field> LogFields() const { return detail_->LogFields(); }

 private:
  std::shared_ptr<const TaskDetail<Empty>> detail_;
};

// A retrying manager for void tasks. Safe from any thread.
class VoidTaskManager {
 public:
  virtual ~VoidTaskManager() = default;
  virtual Error Close() = 0;
  virtual bool IsClosed() const = 0;
  virtual VoidTaskDetail Submit(const VoidTaskExecutor& task,
                                const std::vector<Option>& options = {}) = 0;
};

// The void manager over a retrying manager of the empty record (the `task_manager` section).
std::shared_ptr<VoidTaskManager> NewDefaultVoidTaskManager(TaskManagerConfig cfg);

}  // namespace portix::tasker
