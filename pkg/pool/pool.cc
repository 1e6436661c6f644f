/*
 * Builds the shared worker pool from configuration. It gives the pool a handler that logs throwing
 * tasks and registers a lifecycle stop hook that releases the pool.
 */
#include "pkg/pool/pool.h"

#include "pkg/base/stack.h"

namespace portix::pool {

PanicHandler NewPanicHandler(const logger::Logger& log) {
  return [log](std::exception_ptr ep) {
    // The stack of the throw when the exception recorded it, else this worker's own.
    std::string stack = StackText(ep);
    log.Error("found panic in coroutine", logger::String("panic", ExceptionText(ep)),
              logger::String("stack", stack));
  };
}

Result<std::shared_ptr<WorkerPool>> NewCoroutinePool(const CoroutinePoolConfig& cfg,
                                                     const logger::Logger& log, di::Lifecycle& lc) {
  Options opts;
  opts.pre_alloc = cfg.pre_alloc_memory;
  opts.panic_handler = NewPanicHandler(log);
  auto p = std::make_shared<WorkerPool>(cfg.capacity, std::move(opts));
  // The hook owns a shared_ptr, which keeps the pool alive until stop. Calling Release on an
  // already released pool does nothing.
  lc.Append(di::Hook{.on_start = nullptr, .on_stop = [p](const Context&) -> Error {
                       p->Release();
                       return {};
                     }});
  return p;
}

}  // namespace portix::pool
