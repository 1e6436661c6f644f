#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/timefmt.h"
#include "pkg/cache/redis_cache.h"
#include "pkg/locker/config.h"
#include "pkg/logger/logger.h"

namespace portix::locker {

// The section with its floors applied: a blank prefix becomes "PortixPackageLocker:" (the prefix
// is trimmed), a default timeout below 500ms becomes 30s, an interval below 10µs becomes 100ms.
RedisLockConfig parseDefault(RedisLockConfig cfg);

// What one lock manager uses: the lock's expiry and the pause between blocking attempts.
struct options {
  Duration timeout{};
  Duration blockRetryInterval{};
};
using Option = std::function<void(options&)>;
Option WithTimeout(Duration timeout);
Option WithBlockRetryInterval(Duration interval);

// A held lock. Thread-safe.
class Lock {
 public:
  virtual ~Lock() = default;
  // True once Release has succeeded.
  virtual bool IsRelease() const = 0;
  // Frees the lock: true for the first call, which deletes the key before it returns if it still
  // holds this lock's value (one atomic compare-and-delete on the server), unless the lock's
  // timeout has already passed; false for every later call.
  virtual bool Release() = 0;
};

// One named lock. Holds no state between calls; safe from several threads.
class LockManager {
 public:
  virtual ~LockManager() = default;
  // One attempt: the lock and true when taken; nullptr and false when the key is held or Redis
  // failed (both logged).
  virtual std::pair<std::shared_ptr<Lock>, bool> GetLock(const Context& ctx) = 0;
  // Attempts until the lock is taken or the context ends (then its error); an ended context
  // still gets one attempt.
  virtual Result<std::shared_ptr<Lock>> GetLockBlocked(const Context& ctx) = 0;
};

class LockManagerFactory {
 public:
  virtual ~LockManagerFactory() = default;
  // The lock on key prefix + name: the factory's defaults, then `opts` in order (the section's
  // floors do not apply to them).
  virtual std::shared_ptr<LockManager> Generate(std::string_view name,
                                                std::vector<Option> opts = {}) = 0;
};

std::shared_ptr<LockManagerFactory> NewRedisLockManagerFactory(
    const RedisLockConfig& cfg, const logger::Logger& log,
    std::shared_ptr<cache::RedisCache> client);

}  // namespace portix::locker
