#include "pkg/locker/locker.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "pkg/base/thread.h"

namespace portix::locker {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kDefaultPrefix = "PortixPackageLocker:";

// Reads the key and deletes it only when it still holds the caller's value, in one step on the
// server, so a lock that expired and was taken by another holder is never freed by mistake.
// Returns the value read (nil when the key is missing).
constexpr std::string_view kCompareAndDelete = R"(local v = redis.call('GET', KEYS[1])
if v == ARGV[1] then redis.call('DEL', KEYS[1]) end
return v)";

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// One held lock as its watcher sees it. The clean-up (compare-and-delete of the key, with its
// log lines) runs exactly once: in Release when the holder lets go first, otherwise in the
// expiry watcher when the lock's timeout passes first.
struct LockState {
  LockState(std::shared_ptr<cache::RedisCache> c, logger::Logger l, std::string k, std::string v,
            SteadyClock::time_point at, Duration timeout)
      : client(std::move(c)),
        log(std::move(l)),
        key(std::move(k)),
        value(std::move(v)),
        acquired(at),
        deadline(at + timeout) {}

  const std::shared_ptr<cache::RedisCache> client;
  const logger::Logger log;
  const std::string key;
  const std::string value;
  const SteadyClock::time_point acquired;
  const SteadyClock::time_point deadline;
  std::atomic<bool> release{false};  // Release has succeeded
  std::atomic<bool> settled{false};  // the clean-up has been claimed

  // True for the one caller that gets to run the clean-up.
  bool Claim() {
    bool expected = false;
    return settled.compare_exchange_strong(expected, true);
  }

  // Frees the key if it still holds this lock's value, in one step on the server (a fresh
  // context: the holder's may have ended). Errors leave the key to its expiry.
  void FreeKey() const {
    Result<cache::Reply> r = client->Eval(Context::Background(), kCompareAndDelete, {key}, {value});
    std::string now_value = r && r->type == cache::Reply::Type::kString ? r->str : std::string();
    Duration held = SteadyClock::now() - acquired;
    log.Debug("release the locker ...", logger::Dur("lockTime", held),
              logger::String("nowLockVal", now_value));
    if (r && now_value == value) {
      log.Debug("lock value is equal my lock value, del key", logger::Dur("lockTime", held));
    }
  }
};

// Watches the expiry of every held lock of the process with one thread: a lock whose timeout
// passes before its holder lets go gets its clean-up here. Locks released first are taken off
// the watch list by Release. Lives as long as the process, so that a lock may outlive its
// manager and factory. Its thread ("lock-expiry") starts with the first lock manager, while the
// process starts its threads; while it cannot be started (the process is at its thread limit) a
// lock is not watched, and a key its holder never frees goes by its expiry in Redis alone.
class ExpiryWatcher {
 public:
  static ExpiryWatcher& Get() {
    static ExpiryWatcher* const watcher = new ExpiryWatcher();
    return *watcher;
  }

  void Add(const std::shared_ptr<LockState>& state) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      if (!StartLocked()) return;
      watched_.emplace(Slot(*state), state);
      // Wake the thread only when it would otherwise sleep past this lock's expiry; with locks
      // held for less than their timeout it then sleeps through most acquisitions.
      wake = state->deadline < wake_at_;
    }
    if (wake) cv_.notify_one();
  }

  void Remove(const LockState& state) {
    std::lock_guard lock(mu_);
    watched_.erase(Slot(state));
  }

 private:
  using Key = std::pair<SteadyClock::time_point, const LockState*>;
  static Key Slot(const LockState& s) { return {s.deadline, &s}; }

  ExpiryWatcher() {
    std::lock_guard lock(mu_);
    (void)StartLocked();
  }

  // Starts the thread unless it runs; false when it cannot be started.
  bool StartLocked() {
    if (started_) return true;
    started_ = StartThreadOrReport(
        "lock-expiry", [this] { Run(); },
        "locks are not watched: a lock its holder never releases is "
        "freed by its expiry in Redis alone");
    return started_;
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (watched_.empty()) {
        wake_at_ = SteadyClock::time_point::max();
        cv_.wait(lock);
        continue;
      }
      auto first = watched_.begin();
      if (SteadyClock::now() < first->first.first) {
        wake_at_ = first->first.first;
        cv_.wait_until(lock, wake_at_);
        continue;
      }
      std::shared_ptr<LockState> state = std::move(first->second);
      watched_.erase(first);
      lock.unlock();
      if (state->Claim()) {
        state->log.Debug("found timeout",
                         logger::Dur("lockDuration", SteadyClock::now() - state->acquired));
        state->FreeKey();
      }
      state.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::shared_ptr<LockState>> watched_;
  // When the thread wakes next by itself (max: not before it is notified).
  SteadyClock::time_point wake_at_ = SteadyClock::time_point::max();
  bool started_ = false;  // guarded by mu_
};

class myDistributedLock final : public Lock {
 public:
  explicit myDistributedLock(std::shared_ptr<LockState> state) : state_(std::move(state)) {}

  bool IsRelease() const override { return state_->release.load(); }

  // The first call frees the key before it returns, unless the expiry came first (the key has
  // then timed out in Redis and the watcher has already checked it).
  bool Release() override {
    bool expected = false;
    if (!state_->release.compare_exchange_strong(expected, true)) return false;
    if (state_->Claim()) {
      ExpiryWatcher::Get().Remove(*state_);
      state_->log.Debug("found release signal",
                        logger::Dur("lockTime", SteadyClock::now() - state_->acquired));
      state_->FreeKey();
    }
    return true;
  }

 private:
  std::shared_ptr<LockState> state_;
};

class redisLockManager final : public LockManager {
 public:
  redisLockManager(std::string redisKey, options opt, logger::Logger log,
                   std::shared_ptr<cache::RedisCache> client)
      : redisKey_(std::move(redisKey)),
        opt_(opt),
        logger_(std::move(log)),
        client_(std::move(client)) {
    (void)ExpiryWatcher::Get();  // its thread starts now rather than with a request's lock
  }

  std::pair<std::shared_ptr<Lock>, bool> GetLock(const Context& ctx) override {
    // A lock taken and released writes only debug lines: the fields of this logger and of the
    // lock's own (which the lock keeps) are encoded for a line written.
    logger::Logger log =
        logger::ParseContextForLogger(ctx, logger_).WithLazy(logger::String("method", "GetLock"));
    std::string value = FormatRFC3339Nano(std::chrono::system_clock::now());
    Result<bool> set = client_->SetNX(ctx, redisKey_, value, opt_.timeout);
    if (!set) {
      log.Error("invoke redis client SetNX to get lock failed", logger::Err(set.error()));
      return {nullptr, false};
    }
    if (!*set) {
      log.Error("invoke redis client SetNX to get lock succeed but not get locker");
      return {nullptr, false};
    }
    SteadyClock::time_point acquired = SteadyClock::now();
    log = log.WithLazy(logger::String("lockValue", value));
    log.Debug("invoke redis client SetNX to get lock succeed",
              logger::Dur("timeout", opt_.timeout));
    log.Debug("will release lock when release signal or timeout",
              logger::Dur("timeout", opt_.timeout));
    auto state = std::make_shared<LockState>(client_, std::move(log), redisKey_, std::move(value),
                                             acquired, opt_.timeout);
    ExpiryWatcher::Get().Add(state);
    return {std::make_shared<myDistributedLock>(std::move(state)), true};
  }

  Result<std::shared_ptr<Lock>> GetLockBlocked(const Context& ctx) override {
    for (;;) {
      auto [lock, ok] = GetLock(ctx);
      if (ok) return lock;
      if (ctx.WaitFor(opt_.blockRetryInterval)) return Fail(ctx.Err());
    }
  }

 private:
  const std::string redisKey_;
  const options opt_;
  const logger::Logger logger_;
  const std::shared_ptr<cache::RedisCache> client_;
};

class redisLockManagerFactory final : public LockManagerFactory {
 public:
  redisLockManagerFactory(RedisLockConfig cfg, logger::Logger log,
                          std::shared_ptr<cache::RedisCache> client)
      : cfg_(std::move(cfg)), logger_(std::move(log)), client_(std::move(client)) {}

  std::shared_ptr<LockManager> Generate(std::string_view name, std::vector<Option> opts) override {
    options opt;
    WithTimeout(cfg_.lock_default_timeout)(opt);
    WithBlockRetryInterval(cfg_.blocked_get_interval)(opt);
    for (const Option& o : opts) {
      if (o) o(opt);
    }
    std::string key = cfg_.redis_key_prefix;
    key.append(name);
    return std::make_shared<redisLockManager>(
        std::move(key), opt, logger_.With(logger::String("locker", name)), client_);
  }

 private:
  const RedisLockConfig cfg_;
  const logger::Logger logger_;
  const std::shared_ptr<cache::RedisCache> client_;
};

}  // namespace

RedisLockConfig parseDefault(RedisLockConfig cfg) {
  std::string_view prefix = Trim(cfg.redis_key_prefix);
  cfg.redis_key_prefix = std::string(prefix.empty() ? kDefaultPrefix : prefix);
  if (cfg.lock_default_timeout < 500ms) cfg.lock_default_timeout = 30s;
  if (cfg.blocked_get_interval < 10us) cfg.blocked_get_interval = 100ms;
  return cfg;
}

Option WithTimeout(Duration timeout) {
  return [timeout](options& o) { o.timeout = timeout; };
}

Option WithBlockRetryInterval(Duration interval) {
  return [interval](options& o) { o.blockRetryInterval = interval; };
}

std::shared_ptr<LockManagerFactory> NewRedisLockManagerFactory(
    const RedisLockConfig& cfg, const logger::Logger& log,
    std::shared_ptr<cache::RedisCache> client) {
  RedisLockConfig applied = parseDefault(cfg);
  log.Infof("this application will use redis key lock prefix: {:?} timeout: {} blockInterval: {}",
            applied.redis_key_prefix, FormatDuration(applied.lock_default_timeout),
            FormatDuration(applied.blocked_get_interval));
  return std::make_shared<redisLockManagerFactory>(
      std::move(applied), log.With(logger::String("middleware", "redisLockManagerFactory")),
      std::move(client));
}

}  // namespace portix::locker
