#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace portix {

namespace detail {

// A wake-up counter shared by one multi-source wait (WaitAny) and the sources it watches. Every
// change of a watched source bumps the counter, so a waiter that read the counter before checking
// its sources never misses a change that happened after the check.
struct Waker {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t generation = 0;

  void Wake() {
    {
      std::lock_guard lock(mu);
      ++generation;
    }
    cv.notify_all();
  }
};

// The wakers registered with one source. Guarded by the owning source's mutex.
class WakerSet {
 public:
  void Add(std::shared_ptr<Waker> w) { wakers_.push_back(std::move(w)); }
  void Remove(const Waker* w) {
    auto it = std::find_if(wakers_.begin(), wakers_.end(),
                           [w](const std::shared_ptr<Waker>& p) { return p.get() == w; });
    if (it != wakers_.end()) wakers_.erase(it);
  }
  void WakeAll() const {
    for (const auto& w : wakers_) w->Wake();
  }

 private:
  std::vector<std::shared_ptr<Waker>> wakers_;
};

}  // namespace detail

// A one-shot signal: it starts unfired, fires once (Fire is idempotent) and stays fired. Handles
// are cheap to copy and share one state, so the same signal can be handed to any number of
// waiters. All operations are safe from any thread.
class Signal {
 public:
  Signal() : state_(std::make_shared<State>()) {}

  // Fires the signal and wakes every waiter. True only for the call that fired it.
  bool Fire() const {
    std::lock_guard lock(state_->mu);
    if (state_->fired) return false;
    state_->fired = true;
    state_->cv.notify_all();
    state_->wakers.WakeAll();
    return true;
  }

  bool Fired() const {
    std::lock_guard lock(state_->mu);
    return state_->fired;
  }

  // Blocks until the signal has fired.
  void Wait() const {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->fired; });
  }

  // Blocks until the signal fires or `timeout` passes; gives whether it has fired.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->fired; });
  }

  template <class Clock, class Dur>
  bool WaitUntil(std::chrono::time_point<Clock, Dur> deadline) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_until(lock, deadline, [&] { return state_->fired; });
  }

  // Two handles of the same signal.
  friend bool operator==(const Signal& a, const Signal& b) { return a.state_ == b.state_; }

  // Registration of a multi-source wait (see WaitAny).
  void AddWaker(std::shared_ptr<detail::Waker> w) const {
    std::lock_guard lock(state_->mu);
    state_->wakers.Add(std::move(w));
  }
  void RemoveWaker(const detail::Waker* w) const {
    std::lock_guard lock(state_->mu);
    state_->wakers.Remove(w);
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
    detail::WakerSet wakers;
  };
  std::shared_ptr<State> state_;
};

// Waits on several sources (signals, channels) at once: calls `poll` until it returns true,
// blocking between calls until one of `sources` changes. `poll` takes no lock of the caller's and
// does the non-blocking attempts (Channel::TryRecv, Signal::Fired, ...) in the order it prefers.
template <class Poll, class... Sources>
void WaitAny(Poll&& poll, const Sources&... sources) {
  auto waker = std::make_shared<detail::Waker>();
  (sources.AddWaker(waker), ...);
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lock(waker->mu);
      seen = waker->generation;
    }
    if (poll()) break;
    std::unique_lock lock(waker->mu);
    waker->cv.wait(lock, [&] { return waker->generation != seen; });
  }
  (sources.RemoveWaker(waker.get()), ...);
}

}  // namespace portix
