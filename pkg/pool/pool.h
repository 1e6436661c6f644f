#pragma once

// The process's shared worker pool and its `coroutine_pool` section.

#include <cstdint>
#include <memory>

#include "pkg/base/error.h"
#include "pkg/conf/describe.h"
#include "pkg/di/lifecycle.h"
#include "pkg/logger/logger.h"
#include "pkg/pool/worker_pool.h"

namespace portix::pool {

struct CoroutinePoolConfig {
  int64_t capacity = 100000;
  bool pre_alloc_memory = false;
};

template <class V>
void Describe(V& v, CoroutinePoolConfig& c) {
  v(conf::FieldInfo{.field = "Capacity", .key = "capacity", .def = "100000", .usage = "协程池容量"},
    c.capacity);
  v(conf::FieldInfo{.field = "PreAllocMemory",
                    .key = "pre_alloc_memory",
                    .def = "false",
                    .usage = "是否预分配协程池worker内存"},
    c.pre_alloc_memory);
}

// The handler that logs a throwing task: error "found panic in coroutine" with the fields
// `panic` (the exception's text) and `stack` (the worker's call stack at that moment).
PanicHandler NewPanicHandler(const logger::Logger& log);

// Builds the shared pool with `capacity` workers and appends its stop hook (release).
Result<std::shared_ptr<WorkerPool>> NewCoroutinePool(const CoroutinePoolConfig& cfg,
                                                     const logger::Logger& log,
                                                     di::Lifecycle& lc);

}  // namespace portix::pool
