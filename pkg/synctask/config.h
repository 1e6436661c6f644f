#pragma once

#include <chrono>
#include <cstdint>

#include "pkg/base/timefmt.h"
#include "pkg/conf/describe.h"

namespace portix::synctask {

// Settings of the notification task manager (section `notifyManager`).
struct SyncTaskManagerConfig {
  // Attempts allowed after the first (declared range 0 to 10).
  int64_t retry = 1;
  // Bound of the whole run.
  Duration timeout = std::chrono::seconds(30);
  // Copied into each run record; attempts follow each other without a pause.
  Duration retry_interval = std::chrono::milliseconds(10);
};

template <class V>
void Describe(V& v, SyncTaskManagerConfig& c) {
  v(conf::FieldInfo{.field = "Retry", .key = "retry", .def = "1"}, c.retry);
  v(conf::FieldInfo{.field = "Timeout", .key = "timeout", .def = "30s"}, c.timeout);
  v(conf::FieldInfo{.field = "RetryInterval", .key = "retryInterval", .def = "10ms"},
    c.retry_interval);
}

}  // namespace portix::synctask
