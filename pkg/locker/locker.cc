#include "pkg/locker/locker.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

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

// The release signal shared by a lock and its watcher.
struct LockState {
  std::mutex mu;
  std::condition_variable cv;
  bool signalled = false;
  std::atomic<bool> release{false};
};

class myDistributedLock final : public Lock {
 public:
  explicit myDistributedLock(std::shared_ptr<LockState> state) : state_(std::move(state)) {}

  bool IsRelease() const override { return state_->release.load(); }

  bool Release() override {
    bool expected = false;
    if (!state_->release.compare_exchange_strong(expected, true)) return false;
    {
      std::lock_guard lock(state_->mu);
      state_->signalled = true;
    }
    state_->cv.notify_all();
    return true;
  }

 private:
  std::shared_ptr<LockState> state_;
};

// Waits for the release signal or the lock's expiry, then frees the key if it is still this
// lock's. Owns everything it touches, so it may outlive the manager and the lock.
void Watch(std::shared_ptr<LockState> state, std::shared_ptr<cache::RedisCache> client,
           logger::Logger log, std::string key, std::string value, Duration timeout,
           SteadyClock::time_point acquired) {
  log.Debug("will release lock when release signal or timeout", logger::Dur("timeout", timeout));
  bool signalled;
  {
    std::unique_lock lock(state->mu);
    signalled = state->cv.wait_until(lock, acquired + timeout, [&] { return state->signalled; });
  }
  if (signalled) {
    log.Debug("found release signal", logger::Dur("lockTime", SteadyClock::now() - acquired));
  } else {
    log.Debug("found timeout", logger::Dur("lockDuration", SteadyClock::now() - acquired));
  }
  Result<cache::Reply> r = client->Eval(Context::Background(), kCompareAndDelete, {key}, {value});
  std::string now_value = r && r->type == cache::Reply::Type::kString ? r->str : std::string();
  Duration held = SteadyClock::now() - acquired;
  log.Debug("release the locker ...", logger::Dur("lockTime", held),
            logger::String("nowLockVal", now_value));
  if (r && now_value == value) {
    log.Debug("lock value is equal my lock value, del key", logger::Dur("lockTime", held));
  }
}

class redisLockManager final : public LockManager {
 public:
  redisLockManager(std::string redisKey, options opt, logger::Logger log,
                   std::shared_ptr<cache::RedisCache> client)
      : redisKey_(std::move(redisKey)),
        opt_(opt),
        logger_(std::move(log)),
        client_(std::move(client)) {}

  std::pair<std::shared_ptr<Lock>, bool> GetLock(const Context& ctx) override {
    logger::Logger log =
        logger::ParseContextForLogger(ctx, logger_).With(logger::String("method", "GetLock"));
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
    log = log.With(logger::String("lockValue", value));
    log.Debug("invoke redis client SetNX to get lock succeed",
              logger::Dur("timeout", opt_.timeout));
    auto state = std::make_shared<LockState>();
    std::thread(Watch, state, client_, std::move(log), redisKey_, std::move(value), opt_.timeout,
                acquired)
        .detach();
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
