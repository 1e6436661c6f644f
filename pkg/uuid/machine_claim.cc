#include "pkg/uuid/machine_claim.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "pkg/base/thread.h"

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

// What this instance stores under its key: host, process and a random part, so that no other
// instance (on this host or another) stores the same text.
std::string InstanceToken() {
  char host[256] = {};
  if (gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
  std::random_device random;
  const uint64_t nonce = (uint64_t{random()} << 32) ^ random();
  return fmt::format("{}:{}:{:016x}", host, getpid(), nonce);
}

// The machine id this instance holds in Redis. MachineID answers from memory, never with a
// Redis command; one thread (the renewal thread, or construction before it starts) talks to
// Redis.
//
// Why two instances never hand out ids under one number: a holder stops using its number
// `hold_for` after it sent the last renewal that Redis confirmed, and a number newly taken goes
// into use only `hold_for` after the reply to SET NX arrived. If Redis lost the key (a restart
// without persistence, a failover to a replica without it), it lost it after the holder's last
// confirmed renewal was sent, so a newcomer's claim, made later still, goes into use after the
// holder has stopped. A renewal that confirms the key still holds this instance's value proves
// that nobody claimed the number since this instance did, so it puts a lapsed number back into
// use at once.
//
// MachineID hands the generator the span in which the number is this instance's alone: from when
// it went into use to `hold_for` after the last confirmed renewal was sent. The generator stamps
// an id under the number only when the id's time unit, with one unit to spare at each end, lies
// inside that span. So the ids of two instances that held the number one after the other never
// share a time unit, however long a thread stalled between reading the clock and asking for the
// number.
class MachineClaim final : public MachineIdSource {
 public:
  MachineClaim(std::shared_ptr<cache::RedisCache> redis, std::string key_prefix, uint32_t range,
               ClaimTiming timing, Environment env, logger::Logger log)
      : redis_(std::move(redis)),
        key_prefix_(std::move(key_prefix)),
        range_(range),
        timing_(timing),
        command_timeout_(
            std::max<Duration>(timing.hold_for - timing.renew_every, std::chrono::milliseconds(1))),
        env_(std::move(env)),
        log_(std::move(log)),
        token_(InstanceToken()) {}
  ~MachineClaim() override { Stop(Context::Background().WithTimeout(command_timeout_)); }

  // Claims the first free number from `start` on, wrapping within the range (construction, before
  // the renewal thread starts).
  Error Claim(uint16_t start) {
    start_ = start;
    Error err = ClaimFrom(start);
    if (err) {
      std::lock_guard lock(mu_);
      reason_ = err.message();
    }
    return err;
  }

  // Fails when the renewing thread cannot be started.
  Error StartRenewal() {
    return StartThread(
        "machine-claim", [this] { RenewUntilStopped(); }, &renewer_);
  }

  // Waits until the number claimed has been in use for `lead` (or Stop).
  void WaitUntilInUse(nanoseconds lead) {
    std::unique_lock lock(mu_);
    while (!stopped_ && held_ && Now() < in_use_from_ + lead.count()) {
      cv_.wait_for(lock, nanoseconds(in_use_from_ + lead.count() - Now()));
    }
  }

  Result<MachineIdLease> MachineID() override {
    std::lock_guard lock(mu_);
    if (stopped_) return Refuse("the uuid machine id claim was released at stop");
    if (!held_) return Refuse(reason_);
    const int64_t now = Now();
    if (now < in_use_from_) {
      return Refuse(
          fmt::format("uuid machine id {} was claimed in redis and goes into use in {}", number_,
                      FormatDuration(duration_cast<milliseconds>(nanoseconds(in_use_from_ - now)) +
                                     milliseconds(1))));
    }
    if (now >= valid_until_) {
      return Refuse(fmt::format(
          "the uuid machine id claim lapsed: redis confirmed no renewal of it for {}{}",
          FormatDuration(timing_.hold_for), reason_.empty() ? "" : " (" + reason_ + ")"));
    }
    return MachineIdLease{.number = number_,
                          .from = steady_clock::time_point(nanoseconds(in_use_from_)),
                          .until = steady_clock::time_point(nanoseconds(valid_until_))};
  }

  // Ends the renewal, so that no id is handed out any more, then deletes the key while it still
  // holds this instance's value. Safe to call twice.
  void Stop(const Context& ctx) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    if (renewer_.joinable()) renewer_.join();
    if (key_.empty()) return;
    Result<cache::Reply> released = redis_->Eval(ctx, kReleaseScript, {key_}, {token_});
    if (!released) {
      log_.Warn("release uuid machine id claim in redis failed", logger::Err(released.error()),
                logger::String("key", key_));
      return;
    }
    log_.Info("uuid machine id claim released", logger::Int("machineId", number_),
              logger::String("key", key_));
  }

 private:
  static Result<MachineIdLease> Refuse(const std::string& reason) {
    return Fail(Errorf("{}: {}", kNoMachineId, reason));
  }
  int64_t Now() const {
    return duration_cast<nanoseconds>(env_.steady_now().time_since_epoch()).count();
  }
  int64_t HoldFor() const { return duration_cast<nanoseconds>(timing_.hold_for).count(); }
  std::string Key(uint32_t n) const { return fmt::format("{}uuid-machine-id:{}", key_prefix_, n); }
  Context CommandContext() const { return Context::Background().WithTimeout(command_timeout_); }

  // Takes the first free number from `start` on; on success it goes into use `hold_for` after
  // the reply. Only the thread that talks to Redis calls this.
  Error ClaimFrom(uint32_t start) {
    for (uint32_t i = 0; i < range_; ++i) {
      const uint32_t n = (start + i) % range_;
      std::string key = Key(n);
      const int64_t sent = Now();
      Result<bool> taken = redis_->SetNX(CommandContext(), key, token_, timing_.ttl);
      if (!taken) return Errorf("claim uuid machine id in redis failed: {}", taken.error());
      if (!*taken) continue;
      const int64_t received = Now();
      key_ = std::move(key);
      {
        std::lock_guard lock(mu_);
        number_ = static_cast<uint16_t>(n);
        held_ = true;
        in_use_from_ = received + HoldFor();
        valid_until_ = sent + HoldFor();
        reason_.clear();
      }
      log_.With(logger::String("inUseAfter", FormatDuration(timing_.hold_for)))
          .Infof("this application will use uuid machine id: {} claimed in redis under {:?}", n,
                 key_);
      return {};
    }
    return Error::New(
        fmt::format("claim uuid machine id in redis failed: every machine id from 0 to {} is "
                    "taken (keys {:?} followed by the number)",
                    range_ - 1, key_prefix_ + "uuid-machine-id:"));
  }

  // Claims a number while none is held: the number lost last (or the derived one) first.
  void ClaimAgain() {
    Error err = ClaimFrom(start_);
    if (err) {
      {
        std::lock_guard lock(mu_);
        reason_ = err.message();
      }
      // Once per kind of failure, not once per attempt.
      if (err.message() == claim_failure_logged_) return;
      claim_failure_logged_ = err.message();
      log_.Error(
          "claim uuid machine id in redis failed, no id is handed out until a claim succeeds",
          logger::Err(err));
      return;
    }
    claim_failure_logged_.clear();
    start_ = number_;
  }

  // One renewal of the number held.
  void Renew() {
    const int64_t sent = Now();
    Result<cache::Reply> r =
        redis_->Eval(CommandContext(), kRenewScript, {key_},
                     {token_, std::to_string(duration_cast<milliseconds>(timing_.ttl).count())});
    std::unique_lock lock(mu_);
    if (!r) {
      reason_ = fmt::format("renew uuid machine id claim in redis failed: {}", r.error());
      const bool lapsed = Now() >= valid_until_;
      lock.unlock();
      // One line per failed renewal until the claim lapsed; then the lapse's line stands for
      // the rest of the outage.
      if (lapse_logged_) return;
      log_.Warn("renew uuid machine id claim in redis failed", logger::Err(r.error()),
                logger::String("key", key_));
      if (lapsed) {
        lapse_logged_ = true;
        log_.Error(
            "uuid machine id claim lapsed, no id is handed out until it is renewed or "
            "claimed again",
            logger::Int("machineId", number_), logger::String("key", key_));
      }
      return;
    }
    if (r->integer == 1) {
      valid_until_ = sent + HoldFor();
      reason_.clear();
      lock.unlock();
      if (lapse_logged_) {
        lapse_logged_ = false;
        log_.Info("uuid machine id claim renewed again", logger::Int("machineId", number_),
                  logger::String("key", key_));
      }
      return;
    }
    // The key is gone or holds another instance's value: the number is no longer this one's.
    held_ = false;
    valid_until_ = 0;
    reason_ = fmt::format(
        "the uuid machine id claim in redis was lost: key {:?} is gone or holds "
        "another instance's value",
        key_);
    start_ = number_;
    lock.unlock();
    lapse_logged_ = false;
    log_.Warn("uuid machine id claim lost", logger::Int("machineId", number_),
              logger::String("key", key_));
    ClaimAgain();
  }

  void RenewUntilStopped() {
    auto next = steady_clock::now();
    std::unique_lock lock(mu_);
    while (!stopped_) {
      const bool held = held_;
      lock.unlock();
      if (held) {
        Renew();
      } else {
        ClaimAgain();
      }
      next += timing_.renew_every;
      if (const auto now = steady_clock::now(); next < now) next = now;
      lock.lock();
      cv_.wait_until(lock, next, [this] { return stopped_; });
    }
  }

  const std::shared_ptr<cache::RedisCache> redis_;
  const std::string key_prefix_;
  const uint32_t range_;
  const ClaimTiming timing_;
  // Bound of one Redis command: a renewal that answers within it comes soon enough to keep the
  // number in use.
  const Duration command_timeout_;
  const Environment env_;
  const logger::Logger log_;
  const std::string token_;

  // Only the thread that talks to Redis (construction, then the renewal thread, then Stop after
  // it ended) touches these.
  std::string key_;     // the key of the number claimed last; empty before any claim
  uint32_t start_ = 0;  // where the next claim starts
  bool lapse_logged_ = false;
  std::string claim_failure_logged_;  // the failure of a claim logged last

  std::mutex mu_;  // guards what MachineID reads
  std::condition_variable cv_;
  bool stopped_ = false;
  bool held_ = false;        // a number is claimed and was not found lost
  uint16_t number_ = 0;      // the number claimed last
  int64_t in_use_from_ = 0;  // steady-clock ns: the number goes into use then
  int64_t valid_until_ = 0;  // steady-clock ns: in use until then unless renewed
  std::string reason_ = "no uuid machine id is claimed in redis yet";  // why none is in use
  std::thread renewer_;
};

}  // namespace

Result<std::shared_ptr<IDGenerator>> NewIDGenerator(di::Lifecycle& lifecycle, const Config& cfg,
                                                    std::string_view key_prefix,
                                                    const logger::Logger& log,
                                                    std::shared_ptr<cache::RedisCache> redis,
                                                    Environment env, ClaimTiming timing,
                                                    bool start_without_redis) {
  if (cfg.machine_id != 0) return NewIDGenerator(cfg, std::move(env));
  if (redis == nullptr) return Fail(Error::New("claim uuid machine id in redis failed: no client"));
  assert(timing.renew_every < timing.hold_for && timing.hold_for < timing.ttl);
  // Layout 0 holds 16 bits of machine id; layout 1 derives 0 to 1022.
  const uint32_t range = cfg.algorithm == kAlgorithmMillisecond ? 1023 : 65536;
  auto claim = std::make_shared<MachineClaim>(std::move(redis), std::string(key_prefix), range,
                                              timing, env, log);
  Result<std::shared_ptr<IDGenerator>> generator = NewIDGeneratorWithSource(cfg, env, claim);
  if (!generator) return generator;
  Result<uint16_t> derived = genMachineIDByIP(env);
  if (!derived) return Fail(derived.error());
  if (Error err = claim->Claim(static_cast<uint16_t>(*derived % range))) {
    if (!start_without_redis) return Fail(err);
    log.Error(
        "claim uuid machine id in redis failed, starting without one: no id is handed out until "
        "a claim succeeds",
        logger::Err(err));
  }
  // Without renewals the claim lapses and no id is handed out: the service cannot start.
  if (Error err = claim->StartRenewal()) {
    return Fail(Errorf("renew the uuid machine id claim: {}", err));
  }
  lifecycle.Append(di::Hook{.on_start = nullptr, .on_stop = [claim](const Context& ctx) {
                              claim->Stop(ctx);
                              return Error();
                            }});
  // A number taken at start-up goes into use before the service serves, three id time units
  // before, so that an id stamped at once (in a unit begun up to one unit earlier, with one unit to
  // spare before that) lies inside the claim.
  claim->WaitUntilInUse(3 * IdTimeUnit(cfg.algorithm));
  return generator;
}

Result<std::shared_ptr<IDGenerator>> NewIDGenerator(di::Lifecycle& lifecycle, const Config& cfg,
                                                    std::string_view key_prefix,
                                                    const logger::Logger& log,
                                                    std::shared_ptr<cache::RedisCache> redis,
                                                    bool start_without_redis) {
  return NewIDGenerator(lifecycle, cfg, key_prefix, log, std::move(redis), Environment::System(),
                        ClaimTiming{}, start_without_redis);
}

}  // namespace portix::uuid
