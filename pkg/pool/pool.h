#pragma once

// The process's shared worker pool and its `coroutine_pool` section.

#include <cstdint>
#include <memory>

#include "pkg/base/error.h"
#include "pkg/di/lifecycle.h"
#include "pkg/logger/logger.h"
#include "pkg/pool/config.h"
#include "pkg/pool/worker_pool.h"

namespace portix::pool {

// The handler that logs a throwing task: error "found panic in coroutine" with the fields
// `panic` (the exception's text) and `stack` (the stack of the throw for an exception thrown with
// ThrowWithStack, else the worker's call stack at that moment; symbolized, one frame a line).
PanicHandler NewPanicHandler(const logger::Logger& log);

// Builds the shared pool with `capacity` workers and appends its stop hook (release).
Result<std::shared_ptr<WorkerPool>> NewCoroutinePool(const CoroutinePoolConfig& cfg,
                                                     const logger::Logger& log, di::Lifecycle& lc);

}  // namespace portix::pool
