#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/timefmt.h"

namespace portix::pool {

// Submitting to a released pool.
extern const Error kPoolClosed;  // "this pool has been closed"

// Called on the worker's thread with the exception a task threw (its "panic").
using PanicHandler = std::function<void(std::exception_ptr)>;

struct Options {
  // Reserve the bookkeeping of every worker slot up front.
  bool pre_alloc = false;
  // Idle workers are ended after this long without a task.
  Duration expiry = std::chrono::seconds(1);
  // Receives exceptions thrown by tasks; without one they are dropped.
  PanicHandler panic_handler = nullptr;
  // The workers' thread name (at most 15 bytes are shown).
  std::string thread_name = "pool-worker";
  // What the pool's users do when no worker can be started: said on standard error with the
  // thread name the first time that happens (see ReportThreadNotStarted).
  std::string without = "a task submitted while no worker can be started is refused";
};

// A pool of threads created on demand up to `capacity` (<= 0: no bound). Submit hands a task to
// an idle worker, starts a new one while below capacity, and otherwise blocks until a worker is
// free. Idle workers are ended after the expiry. A task that throws never ends the process.
// Tasks must own what they use: Release does not wait for running tasks, and the workers' shared
// state outlives the pool object. All operations are safe from any thread.
class WorkerPool {
 public:
  WorkerPool(int64_t capacity, Options options);
  ~WorkerPool();  // releases
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a worker; kPoolClosed once released (also for submitters blocked at that
  // moment); an error naming the thread limit when no worker is idle and none can be started.
  Error Submit(std::function<void()> task);
  // Ends idle workers and refuses later submissions. Safe to call twice.
  void Release();

  int64_t Cap() const;
  // Workers that exist now (busy or idle).
  int64_t Running() const;
  // Workers that are idle now.
  int64_t Idle() const;
  bool Released() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace portix::pool
