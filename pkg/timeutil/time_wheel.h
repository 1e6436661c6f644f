#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/signal.h"
#include "pkg/base/timefmt.h"
#include "pkg/di/container.h"
#include "pkg/di/lifecycle.h"
#include "pkg/pool/worker_pool.h"
#include "pkg/timeutil/config.h"

namespace portix::timeutil {

extern const Error kErrTimeWheelStopped;   // "time-wheel is stopped"
extern const Error kErrExceedMaximumSpan;  // "exceed time-wheel maximum timespan"
extern const Error kErrInvalidTimeWheel;   // "invalid time-wheel settings"

// A coarse timer handing out one-shot signals that fire after a delay. Every caller whose delay
// lands on the same slot shares one signal. Safe from any thread.
class TimeWheel {
 public:
  virtual ~TimeWheel() = default;
  // A signal that fires within the delay: at the n-th tick for a delay of n quanta (more than
  // n - 1 quanta later), at once for a delay below one quantum.
  virtual Result<Signal> After(Duration d) = 0;
  // Stops ticking and fires every pending signal; only the first call acts.
  virtual Error Close() = 0;
  virtual bool Stopped() const = 0;
};

struct options {
  Duration minimum_quantity = std::chrono::milliseconds(10);
  Duration timespan = std::chrono::hours(6);
  std::shared_ptr<pool::WorkerPool> pool;
  di::Lifecycle* lifecycle = nullptr;
  bool manual_tick = false;
};
using Option = std::function<void(options&)>;

Option WithMinimumQuantity(Duration d);
Option WithMaximumTimespan(Duration d);
// Runs the tick task on the pool (otherwise on a thread of its own).
Option WithCoroutinePool(std::shared_ptr<pool::WorkerPool> pool);
// Appends a stop hook that closes the wheel.
Option WithLifeCycle(di::Lifecycle* lc);
// No tick task: the owner advances the wheel with Tick(). For deterministic tests.
Option WithManualTick();

class memoryTimeWheel;

// The wheel handed out; destroying it closes the wheel.
class MemoryTimeWheel final : public TimeWheel {
 public:
  explicit MemoryTimeWheel(std::shared_ptr<memoryTimeWheel> wheel);
  ~MemoryTimeWheel() override;
  MemoryTimeWheel(const MemoryTimeWheel&) = delete;
  MemoryTimeWheel& operator=(const MemoryTimeWheel&) = delete;

  Result<Signal> After(Duration d) override;
  Error Close() override;
  bool Stopped() const override;
  // One quantum has passed: fires the slot at the current offset and advances it. The tick task
  // calls this every quantum.
  void Tick();
  int64_t Slots() const;

 private:
  std::shared_ptr<memoryTimeWheel> wheel_;
};

// A wheel of timespan / quantum slots, already ticking. Fails for a quantum of zero or below
// and for a span shorter than one quantum.
Result<std::shared_ptr<MemoryTimeWheel>> NewMemoryTimeWheel(const std::vector<Option>& opts);

// What the container passes to NewTimeWheel.
struct BuildParam : di::In {
  Config config;
  std::shared_ptr<pool::WorkerPool> pool;
  di::Lifecycle* lifecycle = nullptr;

  template <class V>
  void Fields(V& v) {
    v(config);
    v(pool);
    v(lifecycle);
  }
  std::vector<Option> Options() const {
    return {WithMaximumTimespan(config.maximum_timespan),
            WithMinimumQuantity(config.minimum_quantity), WithCoroutinePool(pool),
            WithLifeCycle(lifecycle)};
  }
};

Result<std::shared_ptr<TimeWheel>> NewTimeWheel(BuildParam p);

}  // namespace portix::timeutil
