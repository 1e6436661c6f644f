#include "pkg/uuid/machine_claim.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>

namespace portix::uuid {
namespace {

using namespace std::chrono;

// Extends the key's expiry only while it still holds this instance's value.
constexpr std::string_view kRenewScript =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('PEXPIRE', KEYS[1], "
    "ARGV[2]) else return 0 end";
// Deletes the key only while it still holds this instance's value.
constexpr std::string_view kReleaseScript =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) else "
    "return 0 end";

// Bound of one Redis command of the claim.
constexpr Duration kCommandTimeout = seconds(5);

// What this instance stores under its key: host, process and a random part, so that no other
// instance (on this host or another) stores the same text.
std::string InstanceToken() {
  char host[256] = {};
  if (gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
  std::random_device random;
  const uint64_t nonce = (uint64_t{random()} << 32) ^ random();
  return fmt::format("{}:{}:{:016x}", host, getpid(), nonce);
}

// The machine id this instance holds in Redis. MachineID answers without a Redis command while
// the claim is known to be held; a renewal thread keeps it held.
class MachineClaim final : public MachineIdSource {
 public:
  MachineClaim(std::shared_ptr<cache::RedisCache> redis, std::string key_prefix, uint32_t range,
               ClaimTiming timing, Environment env, logger::Logger log)
      : redis_(std::move(redis)),
        key_prefix_(std::move(key_prefix)),
        range_(range),
        timing_(timing),
        env_(std::move(env)),
        log_(std::move(log)),
        token_(InstanceToken()) {}
  ~MachineClaim() override { Stop(Context::Background().WithTimeout(kCommandTimeout)); }

  // Claims the first free number from `start` on, wrapping within the range.
  Error Claim(uint16_t start) {
    std::lock_guard lock(mu_);
    return ClaimFromLocked(start);
  }

  void StartRenewal() {
    renewer_ = std::thread([this] { RenewUntilStopped(); });
  }

  uint16_t MachineID() override {
    if (Now() < valid_until_.load(std::memory_order_acquire)) {
      return number_.load(std::memory_order_relaxed);
    }
    // The claim lapsed: no id is handed out before the instance holds a number again.
    std::unique_lock lock(mu_);
    while (Now() >= valid_until_.load(std::memory_order_acquire) && !stopped_) {
      Error err = ClaimAgainLocked();
      if (!err) break;
      log_.Error("claim uuid machine id in redis again failed, ids wait for it", logger::Err(err));
      stop_cv_.wait_for(lock, timing_.retry_pause, [this] { return stopped_; });
    }
    return number_.load(std::memory_order_relaxed);
  }

  // Ends the renewal and deletes the key while it still holds this instance's value. Safe to
  // call twice.
  void Stop(const Context& ctx) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    stop_cv_.notify_all();
    if (renewer_.joinable()) renewer_.join();
    std::lock_guard lock(mu_);
    if (key_.empty()) return;
    Result<cache::Reply> released = redis_->Eval(ctx, kReleaseScript, {key_}, {token_});
    if (!released) {
      log_.Warn("release uuid machine id claim in redis failed", logger::Err(released.error()),
                logger::String("key", key_));
      return;
    }
    log_.Info("uuid machine id claim released", logger::Int("machineId", number_.load()),
              logger::String("key", key_));
  }

 private:
  int64_t Now() const {
    return duration_cast<nanoseconds>(env_.steady_now().time_since_epoch()).count();
  }
  int64_t Ttl() const { return duration_cast<nanoseconds>(timing_.ttl).count(); }
  std::string Key(uint32_t n) const { return fmt::format("{}uuid-machine-id:{}", key_prefix_, n); }
  static Context CommandContext() { return Context::Background().WithTimeout(kCommandTimeout); }

  Error ClaimFromLocked(uint32_t start) {
    for (uint32_t i = 0; i < range_; ++i) {
      const uint32_t n = (start + i) % range_;
      std::string key = Key(n);
      const int64_t sent = Now();
      Result<bool> taken = redis_->SetNX(CommandContext(), key, token_, timing_.ttl);
      if (!taken) return Errorf("claim uuid machine id in redis failed: {}", taken.error());
      if (!*taken) continue;
      number_.store(static_cast<uint16_t>(n), std::memory_order_relaxed);
      key_ = std::move(key);
      valid_until_.store(sent + Ttl(), std::memory_order_release);
      log_.Infof("this application will use uuid machine id: {} claimed in redis under {:?}", n,
                 key_);
      return {};
    }
    return Error::New(
        fmt::format("claim uuid machine id in redis failed: every machine id from 0 to {} is "
                    "taken (keys {:?} followed by the number)",
                    range_ - 1, key_prefix_ + "uuid-machine-id:"));
  }

  // Extends the claim's key: 1 while it holds this instance's value, 0 once it does not.
  Result<int64_t> RenewLocked() {
    Result<cache::Reply> r =
        redis_->Eval(CommandContext(), kRenewScript, {key_},
                     {token_, std::to_string(duration_cast<milliseconds>(timing_.ttl).count())});
    if (!r) return Fail(r.error());
    return r->integer;
  }

  // Holds a number again after the claim lapsed: its own number while the key still holds this
  // instance's value, else the first free one from it on.
  Error ClaimAgainLocked() {
    const int64_t sent = Now();
    Result<int64_t> held = RenewLocked();
    if (!held) return Errorf("claim uuid machine id in redis failed: {}", held.error());
    if (*held == 1) {
      valid_until_.store(sent + Ttl(), std::memory_order_release);
      return {};
    }
    const uint16_t lost = number_.load(std::memory_order_relaxed);
    PORTIX_RETURN_IF_ERROR(ClaimFromLocked(lost));
    log_.Warn("uuid machine id claim lapsed and was claimed again",
              logger::Int("lostMachineId", lost),
              logger::Int("machineId", number_.load(std::memory_order_relaxed)),
              logger::String("key", key_));
    return {};
  }

  void RenewUntilStopped() {
    std::unique_lock lock(mu_);
    while (!stop_cv_.wait_for(lock, timing_.renew_every, [this] { return stopped_; })) {
      const int64_t sent = Now();
      if (sent >= valid_until_.load(std::memory_order_acquire)) {
        if (Error err = ClaimAgainLocked()) {
          log_.Error("claim uuid machine id in redis again failed", logger::Err(err));
        }
        continue;
      }
      Result<int64_t> held = RenewLocked();
      if (!held) {
        // The claim stays valid until its time-to-live has passed since the last renewal.
        log_.Warn("renew uuid machine id claim in redis failed", logger::Err(held.error()),
                  logger::String("key", key_));
        continue;
      }
      if (*held == 1) {
        valid_until_.store(sent + Ttl(), std::memory_order_release);
        continue;
      }
      // The key expired or holds another instance's value: the number is no longer this one's.
      valid_until_.store(0, std::memory_order_release);
      log_.Warn("uuid machine id claim lost", logger::String("key", key_));
      if (Error err = ClaimAgainLocked()) {
        log_.Error("claim uuid machine id in redis again failed", logger::Err(err));
      }
    }
  }

  const std::shared_ptr<cache::RedisCache> redis_;
  const std::string key_prefix_;
  const uint32_t range_;
  const ClaimTiming timing_;
  const Environment env_;
  const logger::Logger log_;
  const std::string token_;
  // The claimed number and until when (steady-clock nanoseconds) it is known to be held.
  std::atomic<uint16_t> number_{0};
  std::atomic<int64_t> valid_until_{0};
  std::mutex mu_;  // serializes claims, renewals and Stop
  std::condition_variable stop_cv_;
  std::string key_;       // guarded by mu_; empty until a number is claimed
  bool stopped_ = false;  // guarded by mu_
  std::thread renewer_;
};

}  // namespace

Result<std::shared_ptr<IDGenerator>> NewIDGenerator(di::Lifecycle& lifecycle, const Config& cfg,
                                                    std::string_view key_prefix,
                                                    const logger::Logger& log,
                                                    std::shared_ptr<cache::RedisCache> redis,
                                                    Environment env, ClaimTiming timing) {
  if (cfg.machine_id != 0) return NewIDGenerator(cfg, std::move(env));
  if (redis == nullptr) return Fail(Error::New("claim uuid machine id in redis failed: no client"));
  // Layout 0 holds 16 bits of machine id; layout 1 derives 0 to 1022.
  const uint32_t range = cfg.algorithm == kAlgorithmMillisecond ? 1023 : 65536;
  auto claim = std::make_shared<MachineClaim>(std::move(redis), std::string(key_prefix), range,
                                              timing, env, log);
  Result<std::shared_ptr<IDGenerator>> generator = NewIDGeneratorWithSource(cfg, env, claim);
  if (!generator) return generator;
  Result<uint16_t> derived = genMachineIDByIP(env);
  if (!derived) return Fail(derived.error());
  if (Error err = claim->Claim(static_cast<uint16_t>(*derived % range))) return Fail(err);
  claim->StartRenewal();
  lifecycle.Append(di::Hook{.on_start = nullptr, .on_stop = [claim](const Context& ctx) {
                              claim->Stop(ctx);
                              return Error();
                            }});
  return generator;
}

Result<std::shared_ptr<IDGenerator>> NewIDGenerator(di::Lifecycle& lifecycle, const Config& cfg,
                                                    std::string_view key_prefix,
                                                    const logger::Logger& log,
                                                    std::shared_ptr<cache::RedisCache> redis) {
  return NewIDGenerator(lifecycle, cfg, key_prefix, log, std::move(redis), Environment::System(),
                        ClaimTiming{});
}

}  // namespace portix::uuid
