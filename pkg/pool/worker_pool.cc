#include "pkg/pool/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "pkg/base/thread.h"

namespace portix::pool {

const Error kPoolClosed = Error::New("this pool has been closed");

namespace {

struct Worker {
  std::condition_variable cv;
  std::function<void()> task;  // set by a submitter while the worker is idle
  bool stop = false;
};

}  // namespace

struct WorkerPool::State {
  State(int64_t cap, Options opts) : capacity(cap), options(std::move(opts)) {
    if (options.pre_alloc && capacity > 0) idle.reserve(static_cast<size_t>(capacity));
  }

  const int64_t capacity;
  const Options options;

  mutable std::mutex mu;
  std::condition_variable freed;  // a worker became idle, or the pool was released
  std::vector<Worker*> idle;      // GUARDED_BY(mu); most recently idle last
  int64_t running = 0;            // GUARDED_BY(mu)
  bool released = false;          // GUARDED_BY(mu)
};

namespace {

void RunTask(WorkerPool::State& s, std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    if (s.options.panic_handler) {
      try {
        s.options.panic_handler(std::current_exception());
      } catch (...) {
        // A failing handler must not end the worker either.
      }
    }
  }
  task = nullptr;  // drop what the task owned before going idle
}

void WorkerLoop(std::shared_ptr<WorkerPool::State> state, std::function<void()> first) {
  WorkerPool::State& s = *state;
  Worker self;
  RunTask(s, first);
  std::unique_lock lock(s.mu);
  while (true) {
    if (s.released) break;
    s.idle.push_back(&self);
    s.freed.notify_one();
    bool woke = self.cv.wait_for(lock, s.options.expiry, [&] { return self.task || self.stop; });
    if (!woke) {
      // Expired: leave the idle list unless a submitter picked this worker meanwhile.
      auto it = std::find(s.idle.begin(), s.idle.end(), &self);
      if (it != s.idle.end()) s.idle.erase(it);
      if (self.task) {
        woke = true;
      } else {
        break;
      }
    }
    if (self.stop && !self.task) break;
    std::function<void()> task = std::move(self.task);
    self.task = nullptr;
    lock.unlock();
    RunTask(s, task);
    lock.lock();
  }
  --s.running;
  // A submitter waiting for capacity may start a new worker now.
  s.freed.notify_one();
}

}  // namespace

WorkerPool::WorkerPool(int64_t capacity, Options options)
    : state_(std::make_shared<State>(capacity, std::move(options))) {}

WorkerPool::~WorkerPool() { Release(); }

Error WorkerPool::Submit(std::function<void()> task) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  while (true) {
    if (s.released) return kPoolClosed;
    if (!s.idle.empty()) {
      Worker* w = s.idle.back();
      s.idle.pop_back();
      w->task = std::move(task);
      w->cv.notify_one();
      return {};
    }
    if (s.capacity <= 0 || s.running < s.capacity) {
      ++s.running;
      lock.unlock();
      Error err =
          StartThread(s.options.thread_name, [state = state_, task = std::move(task)]() mutable {
            WorkerLoop(std::move(state), std::move(task));
          });
      if (!err) return {};
      ReportThreadNotStarted(s.options.thread_name, err, s.options.without);
      lock.lock();
      --s.running;
      // A worker that ended meanwhile may be waited for by another submitter.
      s.freed.notify_one();
      return err;
    }
    s.freed.wait(lock);
  }
}

void WorkerPool::Release() {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.released) return;
  s.released = true;
  for (Worker* w : s.idle) {
    w->stop = true;
    w->cv.notify_one();
  }
  s.idle.clear();
  s.freed.notify_all();
}

int64_t WorkerPool::Cap() const { return state_->capacity; }

int64_t WorkerPool::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

int64_t WorkerPool::Idle() const {
  std::lock_guard lock(state_->mu);
  return static_cast<int64_t>(state_->idle.size());
}

bool WorkerPool::Released() const {
  std::lock_guard lock(state_->mu);
  return state_->released;
}

}  // namespace portix::pool
