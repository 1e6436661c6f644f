/*
 * Implements a single-level timer wheel of span / quantum slots. The factory checks the settings,
 * builds the shared state and starts a tick loop on the pool or its own thread unless ticks are
 * manual; After maps a delay to a slot and returns that slot's signal, Tick fires the slot under
 * the offset and advances, and Close fires all pending slots. One mutex guards the offset and slot
 * map.
 */
#include "pkg/timeutil/time_wheel.h"

#include <thread>

#include "pkg/base/thread.h"

namespace portix::timeutil {

const Error kErrTimeWheelStopped = Error::New("time-wheel is stopped");
const Error kErrExceedMaximumSpan = Error::New("exceed time-wheel maximum timespan");
const Error kErrInvalidTimeWheel = Error::New("invalid time-wheel settings");

Option WithMinimumQuantity(Duration d) {
  return [d](options& o) { o.minimum_quantity = d; };
}
Option WithMaximumTimespan(Duration d) {
  return [d](options& o) { o.timespan = d; };
}
Option WithCoroutinePool(std::shared_ptr<pool::WorkerPool> pool) {
  return [pool = std::move(pool)](options& o) { o.pool = pool; };
}
Option WithLifeCycle(di::Lifecycle* lc) {
  return [lc](options& o) { o.lifecycle = lc; };
}
Option WithManualTick() {
  return [](options& o) { o.manual_tick = true; };
}

// The wheel's state, shared by its handle, the tick task and the stop hook.
class memoryTimeWheel {
 public:
  memoryTimeWheel(Duration quantity, int64_t slots) : quantity_(quantity), slots_(slots) {}

  Result<Signal> After(Duration d) {
    if (stopped_.load()) return Fail(kErrTimeWheelStopped);
    // Any delay below one quantum, zero and negative included, gets a new signal fired at once,
    // shared with nobody.
    if (d < quantity_) {
      Signal fired;
      fired.Fire();
      return fired;
    }
    // Example: quantum 10ms, delay 25ms gives n 2 and slot offset + 1, which fires at the second
    // Tick from now.
    const int64_t n = d / quantity_;
    if (n > slots_) return Fail(kErrExceedMaximumSpan);
    std::lock_guard lock(locker_);
    // Checked again under the lock: Close fires the slots under it, so a signal handed out here
    // is either fired by Close or refused.
    if (stopped_.load()) return Fail(kErrTimeWheelStopped);
    const int64_t slot = (offset_ + n - 1) % slots_;
    // Only the first caller for a slot creates its signal; later callers landing there get the
    // same one.
    auto [it, inserted] = buckets_.try_emplace(slot);
    return it->second;
  }

  void Tick() {
    if (closed_.Fired()) return;
    std::lock_guard lock(locker_);
    if (auto it = buckets_.find(offset_); it != buckets_.end()) {
      it->second.Fire();
      // Erasing the fired slot means a later After for it starts a new signal.
      buckets_.erase(it);
    }
    offset_ = (offset_ + 1) % slots_;
  }

  Error Close() {
    bool expected = false;
    if (!stopped_.compare_exchange_strong(expected, true)) return Error();
    // Fired before taking the lock so the tick loop wakes and further Tick calls return early.
    closed_.Fire();
    std::lock_guard lock(locker_);
    for (auto& [slot, signal] : buckets_) signal.Fire();
    buckets_.clear();
    return Error();
  }

  bool Stopped() const { return stopped_.load(); }
  int64_t slots() const { return slots_; }

  // Ticks every quantum until closed, on a steady schedule.
  static void Run(const std::shared_ptr<memoryTimeWheel>& self) {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      // Deadlines step from the first one by whole quanta rather than from when a tick ended.
      next += self->quantity_;
      if (self->closed_.WaitUntil(next)) return;
      self->Tick();
    }
  }

 private:
  std::atomic<bool> stopped_{false};
  Signal closed_;
  const Duration quantity_;
  const int64_t slots_;
  std::mutex locker_;
  int64_t offset_ = 0;                           // guarded by locker_
  std::unordered_map<int64_t, Signal> buckets_;  // occupied slots only; guarded by locker_
};

MemoryTimeWheel::MemoryTimeWheel(std::shared_ptr<memoryTimeWheel> wheel)
    : wheel_(std::move(wheel)) {}
// The tick loop holds its own reference, so only this Close ends it when the handle goes away.
MemoryTimeWheel::~MemoryTimeWheel() { (void)wheel_->Close(); }
Result<Signal> MemoryTimeWheel::After(Duration d) { return wheel_->After(d); }
Error MemoryTimeWheel::Close() { return wheel_->Close(); }
bool MemoryTimeWheel::Stopped() const { return wheel_->Stopped(); }
void MemoryTimeWheel::Tick() { wheel_->Tick(); }
int64_t MemoryTimeWheel::Slots() const { return wheel_->slots(); }

Result<std::shared_ptr<MemoryTimeWheel>> NewMemoryTimeWheel(const std::vector<Option>& opts) {
  options o;
  for (const Option& opt : opts) opt(o);
  // Example: quantum 10ms with span 5ms would give zero slots and is refused.
  if (o.minimum_quantity <= Duration::zero() || o.timespan < o.minimum_quantity) {
    return Fail(Errorf("{}: quantum {} and span {} give no slot", kErrInvalidTimeWheel,
                       FormatDuration(o.minimum_quantity), FormatDuration(o.timespan)));
  }
  // Floor division: span 25ms, quantum 10ms gives 2 slots, so delays up to 29ms are accepted.
  auto wheel =
      std::make_shared<memoryTimeWheel>(o.minimum_quantity, o.timespan / o.minimum_quantity);
  if (!o.manual_tick) {
    // A pool that refuses the task must not leave a wheel that never ticks.
    if (!o.pool || o.pool->Submit([wheel] { memoryTimeWheel::Run(wheel); })) {
      if (Error err = StartThread("time-wheel", [wheel] { memoryTimeWheel::Run(wheel); })) {
        return Fail(Errorf("the time wheel cannot tick: {}", err));
      }
    }
  }
  if (o.lifecycle != nullptr) {
    o.lifecycle->Append(di::Hook{.on_start = nullptr,
                                 .on_stop = [wheel](const Context&) { return wheel->Close(); }});
  }
  return std::make_shared<MemoryTimeWheel>(std::move(wheel));
}

Result<std::shared_ptr<TimeWheel>> NewTimeWheel(BuildParam p) {
  auto wheel = NewMemoryTimeWheel(p.Options());
  if (!wheel) return Fail(wheel.error());
  return std::shared_ptr<TimeWheel>(std::move(*wheel));
}

}  // namespace portix::timeutil
