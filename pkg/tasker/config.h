#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "pkg/base/timefmt.h"
#include "pkg/conf/describe.h"

namespace portix::tasker {

// Settings of the retrying task managers (section `task_manager`).
struct TaskManagerConfig {
  // Attempts allowed after the first one.
  int64_t reties = 3;
  // Bound of the whole run: every attempt and the pauses between them.
  Duration timeout = std::chrono::minutes(5);
  // Bound of one attempt.
  Duration every_timeout = std::chrono::minutes(2);
  // Pause after a failed attempt.
  Duration retry_interval = std::chrono::milliseconds(50);
  // Name of the run; not a setting, only an Option sets it.
  std::string task_name;
};

template <class V>
void Describe(V& v, TaskManagerConfig& c) {
  v(conf::FieldInfo{.field = "Reties", .key = "reties", .def = "3", .usage = "重试次数"}, c.reties);
  v(conf::FieldInfo{.field = "Timeout",
                    .key = "timeout",
                    .def = "5m",
                    .usage = "任务超时时间,是整个重试过程中的超时时间"},
    c.timeout);
  v(conf::FieldInfo{.field = "EveryTimeout",
                    .key = "every_timeout",
                    .def = "2m",
                    .usage = "每次执行时任务的超时时间"},
    c.every_timeout);
  v(
      conf::FieldInfo{
          .field = "RetryInterval", .key = "retry_interval", .def = "50ms", .usage = "重试间隔"},
      c.retry_interval);
}

// Changes the per-submission copy of a manager's settings.
using Option = std::function<void(TaskManagerConfig&)>;

// Names the run.
inline Option WithTaskName(std::string name) {
  return [name = std::move(name)](TaskManagerConfig& c) { c.task_name = name; };
}

}  // namespace portix::tasker
