#include "pkg/tasker/void_task_manager.h"

namespace portix::tasker {
namespace {

class voidTaskManager final : public VoidTaskManager {
 public:
  explicit voidTaskManager(std::shared_ptr<TaskManager<Empty>> mgr) : mgr_(std::move(mgr)) {}

  Error Close() override { return mgr_->Close(); }
  bool IsClosed() const override { return mgr_->IsClosed(); }

  VoidTaskDetail Submit(const VoidTaskExecutor& task, const std::vector<Option>& options) override {
    // A success carries one shared non-null marker, so the record's result is present exactly
    // when an attempt ended without error.
    static const auto kDone = std::make_shared<Empty>();
    TaskExecutor<Empty> wrapped = [&task](const Context& ctx) -> Result<std::shared_ptr<Empty>> {
      if (Error err = task(ctx)) return Fail(std::move(err));
      return kDone;
    };
    return VoidTaskDetail(mgr_->Submit(wrapped, options));
  }

 private:
  std::shared_ptr<TaskManager<Empty>> mgr_;
};

}  // namespace

std::shared_ptr<VoidTaskManager> NewDefaultVoidTaskManager(TaskManagerConfig cfg) {
  return std::make_shared<voidTaskManager>(NewDefaultTaskManager<Empty>(std::move(cfg)));
}

}  // namespace portix::tasker
