// Machine ids claimed in Redis by instances that share it: the number taken, its renewal and
// release, start-up failures, and a claim that lapsed while Redis refused its renewals.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/cache/redis_cache.h"
#include "pkg/uuid/machine_claim.h"
#include "test/support/redis_server.h"
#include "test/support/services.h"

namespace portix::uuid {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A host whose first address is 10.1.x.y with x * 256 + y = `low16`.
Environment Host(uint16_t low16) {
  Environment env = Environment::System();
  env.interfaces = [low16] {
    NetInterface eth;
    eth.name = "eth0";
    InterfaceAddr addr;
    addr.ip = {10, 1, static_cast<uint8_t>(low16 >> 8), static_cast<uint8_t>(low16 & 0xff)};
    eth.addrs.push_back(std::move(addr));
    return std::optional<std::vector<NetInterface>>(std::vector<NetInterface>{eth});
  };
  return env;
}

// The machine id field of an id of the layout; nullopt when no id was handed out.
std::optional<uint16_t> MachineOf(Algorithm algorithm, const Result<UUID>& id) {
  if (!id) return std::nullopt;
  return algorithm == kAlgorithmCentisecond ? static_cast<uint16_t>(id->value() & 0xffff)
                                            : static_cast<uint16_t>((id->value() >> 12) & 0x3ff);
}

// The start of the id clock of the generators here (seconds since 1970).
constexpr int64_t kStartTimestamp = 1695619200;

// Layout 0: the 10-ms unit of the id clock that wall time `t` lies in, and an id's unit and
// sequence.
int64_t UnitAt(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() / 10 -
         kStartTimestamp * 100;
}
int64_t UnitOf(UUID id) { return static_cast<int64_t>(id.value() >> 24); }
int SequenceOf(UUID id) { return static_cast<int>((id.value() >> 16) & 0xff); }

// The machine id of the next id, or nullopt when the generator hands out none. Fails the test
// when NextID does not return within 5 s (it never waits for Redis).
std::optional<uint16_t> NextMachine(Algorithm algorithm, const std::shared_ptr<IDGenerator>& gen) {
  auto answer = std::make_shared<std::promise<std::optional<uint16_t>>>();
  std::future<std::optional<uint16_t>> got = answer->get_future();
  std::thread([algorithm, gen, answer] {
    answer->set_value(MachineOf(algorithm, gen->NextID()));
  }).detach();
  if (got.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "NextID did not return within 5 s";
    return std::nullopt;
  }
  return got.get();
}

// Tries `done` until it gives true, pausing `pause` between tries, for at most 10 s; whether it
// gave true.
bool Eventually(const std::function<bool()>& done,
                std::chrono::milliseconds pause = std::chrono::milliseconds(10)) {
  for (auto until = std::chrono::steady_clock::now() + 10s;; std::this_thread::sleep_for(pause)) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

// The machine id of the first id that the generator hands out within 10 s. A claim whose
// renewals are slow (a loaded machine) may lapse for a moment; it comes back on its own.
std::optional<uint16_t> SoonMachine(Algorithm algorithm, const std::shared_ptr<IDGenerator>& gen) {
  std::optional<uint16_t> m;
  Eventually([&] { return (m = MachineOf(algorithm, gen->NextID())).has_value(); });
  return m;
}

// The wall clock of a generator, and a call of that generator whose thread is held right after it
// read the clock: the read takes its time from the test's function, then waits until Release;
// the generator gets the time read before the wait.
class HeldClock {
 public:
  ~HeldClock() { (void)Release(); }

  // `env` with its wall clock passing through this one.
  Environment Wrap(Environment env) {
    env.now = [this, now = env.now] { return Read(now); };
    return env;
  }

  // Runs `call` on a thread of its own; the next read of the clock (on any thread) takes its
  // time from `read` and is held.
  void Hold(std::function<std::chrono::system_clock::time_point()> read,
            std::function<Result<UUID>()> call) {
    {
      std::lock_guard lock(mu_);
      read_ = std::move(read);
    }
    caller_ = std::thread([this, call = std::move(call)] {
      Result<UUID> got = call();
      std::lock_guard lock(mu_);
      result_ = std::move(got);
    });
  }

  // Waits (10 s at most) until a read is held; the time it read.
  std::optional<std::chrono::system_clock::time_point> WaitHeld() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [this] { return held_.has_value(); });
    return held_;
  }

  // Lets the held read return and waits for the call's result (nullopt without a call).
  std::optional<Result<UUID>> Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    if (caller_.joinable()) caller_.join();
    std::lock_guard lock(mu_);
    return std::exchange(result_, std::nullopt);
  }

 private:
  std::chrono::system_clock::time_point Read(
      const std::function<std::chrono::system_clock::time_point()>& now) {
    std::function<std::chrono::system_clock::time_point()> read;
    {
      std::lock_guard lock(mu_);
      read = std::exchange(read_, nullptr);
    }
    if (!read) return now();
    const std::chrono::system_clock::time_point t = read();
    std::unique_lock lock(mu_);
    held_ = t;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
    return t;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<std::chrono::system_clock::time_point()> read_;
  std::optional<std::chrono::system_clock::time_point> held_;
  bool released_ = false;
  std::optional<Result<UUID>> result_;
  std::thread caller_;
};

// Collects stop hooks and runs them in reverse order, as the container does at shutdown.
class TestLifecycle : public di::Lifecycle {
 public:
  ~TestLifecycle() override { Stop(); }
  void Append(di::Hook hook) override { hooks.push_back(std::move(hook)); }
  void Stop() {
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
      if (it->on_stop) {
        EXPECT_TRUE(it->on_stop(Context::Background().WithTimeout(5s)).ok());
      }
    }
    hooks.clear();
  }
  std::vector<di::Hook> hooks;
};

// Renewals every 100 ms of a claim whose key expires after 2 s; a claim unconfirmed for 500 ms
// lapses, and a new one goes into use 500 ms after it was taken.
constexpr ClaimTiming kFast{.ttl = 2s, .renew_every = 100ms, .hold_for = 500ms};
// The same with the keys' time-to-live of the product.
constexpr ClaimTiming kFastWithProductTtl{.ttl = 60s, .renew_every = 100ms, .hold_for = 500ms};

class MachineClaimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    redis_ = Client(test::RequireEnv("PORTIX_TEST_REDIS_ADDR"));
    ASSERT_NE(redis_, nullptr);
    prefix_ = fmt::format("uuid-claim-dbtest:{}:{}:", getpid(),
                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    logs_ = logger::NewTestLogger(logger::Level::kDebug);
  }
  void TearDown() override {
    if (redis_ == nullptr) return;
    for (const std::string& key : Keys()) (void)redis_->Del(ctx_, key);
  }

  static std::shared_ptr<cache::RedisCache> Client(const std::string& addr,
                                                   const std::string& user = "",
                                                   const std::string& password = "") {
    cache::Config cfg;
    cfg.host = addr;
    cfg.username = user;
    cfg.password = password;
    cfg.timeout = 1s;
    cfg.retries = 0;
    Result<std::shared_ptr<cache::RedisCache>> c = cache::NewRedisClient(cfg);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    return c ? *c : nullptr;
  }

  // A client of `server` that logs in as `user`, a user created with every right (nullptr when
  // it cannot be created); Allow(false) makes the server refuse the user's every command, true
  // lets it in again (false when the server did not take the change).
  static std::shared_ptr<cache::RedisCache> Login(const test::RedisProcess& server,
                                                  const std::string& user) {
    const std::string created = test::RedisCli(
        server.addr(), {"ACL", "SETUSER", user, "on", ">" + user + "-pass", "~*", "&*", "+@all"});
    EXPECT_EQ(created, "OK");
    return created == "OK" ? Client(server.addr(), user, user + "-pass") : nullptr;
  }
  [[nodiscard]] static bool Allow(const test::RedisProcess& server, const std::string& user,
                                  bool allowed) {
    return test::RedisCli(server.addr(), {"ACL", "SETUSER", user, allowed ? "+@all" : "-@all"}) ==
           "OK";
  }

  Result<std::shared_ptr<IDGenerator>> Build(TestLifecycle& lc, Algorithm algorithm,
                                             uint16_t address_low16, uint16_t machine_id = 0,
                                             ClaimTiming timing = {},
                                             std::shared_ptr<cache::RedisCache> redis = nullptr,
                                             bool start_without_redis = false) {
    Config cfg{
        .algorithm = algorithm, .machine_id = machine_id, .start_timestamp = kStartTimestamp};
    return NewIDGenerator(lc, cfg, prefix_, logs_.logger, redis ? redis : redis_,
                          Host(address_low16), timing, start_without_redis);
  }

  std::string Key(int n) const { return fmt::format("{}uuid-machine-id:{}", prefix_, n); }
  std::vector<std::string> Keys() {
    Result<cache::Reply> r = redis_->Do(ctx_, {"KEYS", prefix_ + "*"});
    std::vector<std::string> out;
    if (r) {
      for (const cache::Reply& e : r->elements) out.push_back(e.str);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // True when a line of `logs` (the fixture's own by default) has the message `msg`.
  bool Logged(const std::string& msg) const { return Logged(logs_, msg); }
  static bool Logged(const logger::TestLogger& logs, const std::string& msg) {
    for (const std::string& line : logs.sink->Lines()) {
      const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("msg", "") == msg) return true;
    }
    return false;
  }
  int64_t Pttl(const std::string& key) {
    Result<cache::Reply> r = redis_->Do(ctx_, {"PTTL", key});
    return r ? r->integer : -3;
  }

  Context ctx_;
  std::shared_ptr<cache::RedisCache> redis_;
  std::string prefix_;
  logger::TestLogger logs_;
};

TEST_F(MachineClaimTest, ConfiguredMachineIdIsUsedAsGiven) {
  for (Algorithm algorithm : {kAlgorithmCentisecond, kAlgorithmMillisecond}) {
    SCOPED_TRACE(static_cast<int>(algorithm));
    TestLifecycle lc;
    Result<std::shared_ptr<IDGenerator>> gen = Build(lc, algorithm, 7, /*machine_id=*/42);
    ASSERT_TRUE(gen.has_value()) << gen.error().message();
    EXPECT_EQ(MachineOf(algorithm, (*gen)->NextID()), 42);
    EXPECT_THAT(Keys(), ::testing::IsEmpty());
    EXPECT_THAT(lc.hooks, ::testing::IsEmpty());
  }
}

TEST_F(MachineClaimTest, InstancesTakeTheNextFreeNumberWrappingWithinTheLayout) {
  struct Case {
    std::string name;
    Algorithm algorithm;
    uint16_t address_low16;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"layout 0: 16 bits", kAlgorithmCentisecond, 65534, {65534, 65535, 0}},
      // 2045 % 1023 = 1022, the last number of layout 1.
      {"layout 1: 0 to 1022", kAlgorithmMillisecond, 2045, {1022, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<TestLifecycle>> instances;
    for (int want : c.want) {
      instances.push_back(std::make_unique<TestLifecycle>());
      Result<std::shared_ptr<IDGenerator>> gen =
          Build(*instances.back(), c.algorithm, c.address_low16, 0, kFastWithProductTtl);
      ASSERT_TRUE(gen.has_value()) << gen.error().message();
      // Construction waited until the number went into use.
      EXPECT_EQ(SoonMachine(c.algorithm, *gen), want);
      EXPECT_EQ(SoonMachine(c.algorithm, *gen), want);
      // Claimed for 60 s.
      EXPECT_GT(Pttl(Key(want)), 50000);
      EXPECT_LE(Pttl(Key(want)), 60000);
      EXPECT_TRUE(Logged(
          fmt::format("this application will use uuid machine id: {} claimed in redis under \"{}\"",
                      want, Key(want))))
          << "the number taken is logged";
    }
    EXPECT_EQ(Keys().size(), c.want.size());
    // Each instance deletes its key at stop.
    for (auto& lc : instances) lc->Stop();
    EXPECT_THAT(Keys(), ::testing::IsEmpty());
  }
}

TEST_F(MachineClaimTest, StartUpFailsWhenEveryNumberIsTakenOrRedisIsUnreachable) {
  for (int n = 0; n < 1023; ++n) {
    ASSERT_TRUE(redis_->Set(ctx_, Key(n), "another instance", 60s).ok());
  }
  TestLifecycle lc;
  Result<std::shared_ptr<IDGenerator>> gen = Build(lc, kAlgorithmMillisecond, 7);
  ASSERT_FALSE(gen.has_value());
  EXPECT_THAT(gen.error().message(),
              StartsWith("claim uuid machine id in redis failed: every machine id from 0 to "
                         "1022 is taken"));

  std::shared_ptr<cache::RedisCache> nowhere = Client("127.0.0.1:1");
  gen = Build(lc, kAlgorithmCentisecond, 7, 0, {}, nowhere);
  ASSERT_FALSE(gen.has_value());
  EXPECT_THAT(gen.error().message(), StartsWith("claim uuid machine id in redis failed: "));

  // Without an address to start from, start-up fails as without Redis.
  Environment no_address = Environment::System();
  no_address.interfaces = [] { return std::optional<std::vector<NetInterface>>(); };
  gen = NewIDGenerator(lc, Config{}, prefix_, logs_.logger, redis_, no_address, {});
  ASSERT_FALSE(gen.has_value());
  EXPECT_TRUE(Is(gen.error(), kCantParseIP)) << gen.error().message();
  EXPECT_THAT(lc.hooks, ::testing::IsEmpty());
}

TEST_F(MachineClaimTest, StartsWithoutRedisWhenAskedAndClaimsOnceRedisAnswers) {
  auto server = test::RedisProcess::StartServer();
  ASSERT_TRUE(server);
  std::shared_ptr<cache::RedisCache> redis = Client(server->addr());
  server->Stop();
  TestLifecycle lc;
  Result<std::shared_ptr<IDGenerator>> gen =
      Build(lc, kAlgorithmCentisecond, 7, 0, kFast, redis, /*start_without_redis=*/true);
  ASSERT_TRUE(gen.has_value()) << gen.error().message();
  Result<UUID> refused = (*gen)->NextID();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), kNoMachineId));
  EXPECT_THAT(refused.error().message(), HasSubstr("claim uuid machine id in redis failed"));

  ASSERT_TRUE(server->Restart());
  EXPECT_EQ(SoonMachine(kAlgorithmCentisecond, *gen), 7);
  lc.Stop();
  EXPECT_EQ(test::RedisCli(server->addr(), {"DBSIZE"}), "0");
}

TEST_F(MachineClaimTest, RenewalKeepsTheClaimAndStopReleasesOnlyItsOwnKey) {
  TestLifecycle lc;
  Result<std::shared_ptr<IDGenerator>> gen = Build(lc, kAlgorithmCentisecond, 7, 0, kFast);
  ASSERT_TRUE(gen.has_value()) << gen.error().message();
  // Held well past its time-to-live.
  std::this_thread::sleep_for(5s);
  EXPECT_GT(Pttl(Key(7)), 0);
  EXPECT_EQ(SoonMachine(kAlgorithmCentisecond, *gen), 7);

  // Another instance took the key over: the renewal notices and claims the next free number;
  // once that is in use the ids carry it. Meanwhile no id is handed out.
  ASSERT_TRUE(redis_->Set(ctx_, Key(7), "another instance", 60s).ok());
  std::vector<std::optional<uint16_t>> seen;
  Eventually([&] {
    std::optional<uint16_t> m = MachineOf(kAlgorithmCentisecond, (*gen)->NextID());
    if (seen.empty() || seen.back() != m) seen.push_back(m);
    return m == 8;
  });
  // 7 until the renewal noticed (with a moment's lapse when renewals are slow), then none while
  // 8 waits to go into use, then 8.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.back(), 8);
  EXPECT_EQ(seen[seen.size() - 2], std::nullopt);
  for (size_t i = 0; i + 2 < seen.size(); ++i) {
    EXPECT_TRUE(seen[i] == 7 || seen[i] == std::nullopt) << i;
  }
  EXPECT_TRUE(Logged("uuid machine id claim lost"));

  lc.Stop();
  EXPECT_EQ(redis_->Get(ctx_, Key(7)).value_or("?"), "another instance");
  EXPECT_EQ(Keys(), std::vector<std::string>{Key(7)});
}

TEST_F(MachineClaimTest, NoIdWhileTheClaimIsLapsedAndAnotherNumberOnceRedisAnswers) {
  // A server of this test, whose user "gen" can be refused every command.
  auto server = test::RedisProcess::StartServer();
  ASSERT_TRUE(server);
  std::shared_ptr<cache::RedisCache> as_gen = Login(*server, "gen");
  std::shared_ptr<cache::RedisCache> other = Client(server->addr());
  ASSERT_TRUE(as_gen && other);

  TestLifecycle first;
  Result<std::shared_ptr<IDGenerator>> gen =
      Build(first, kAlgorithmCentisecond, 7, 0, kFast, as_gen);
  ASSERT_TRUE(gen.has_value()) << gen.error().message();
  EXPECT_EQ(SoonMachine(kAlgorithmCentisecond, *gen), 7);

  // Its renewals fail for longer than the time-to-live: the key expires, and another instance
  // claims the number. Meanwhile the first hands out no id, and does not wait for Redis.
  ASSERT_TRUE(Allow(*server, "gen", false));
  ASSERT_TRUE(Eventually(
      [&] {
        return test::RedisCli(server->addr(), {"EXISTS", Key(7)}) == "0";
      },
      50ms));
  EXPECT_EQ(NextMachine(kAlgorithmCentisecond, *gen), std::nullopt);
  TestLifecycle second;
  Result<std::shared_ptr<IDGenerator>> gen2 =
      Build(second, kAlgorithmCentisecond, 7, 0, kFast, other);
  ASSERT_TRUE(gen2.has_value()) << gen2.error().message();
  EXPECT_EQ(SoonMachine(kAlgorithmCentisecond, *gen2), 7);
  EXPECT_EQ(NextMachine(kAlgorithmCentisecond, *gen), std::nullopt);

  // Once Redis answers again, the first instance claims another number in the background and
  // hands out ids under it.
  ASSERT_TRUE(Allow(*server, "gen", true));
  std::optional<uint16_t> again;
  Eventually([&] { return (again = NextMachine(kAlgorithmCentisecond, *gen)).has_value(); }, 20ms);
  EXPECT_EQ(again, 8);
  EXPECT_EQ(SoonMachine(kAlgorithmCentisecond, *gen2), 7);
  first.Stop();
  second.Stop();
  EXPECT_EQ(test::RedisCli(server->addr(), {"DBSIZE"}), "0");
}

TEST_F(MachineClaimTest, NoIdIsHandedOutAfterTheClaimIsReleased) {
  TestLifecycle lc;
  Result<std::shared_ptr<IDGenerator>> gen = Build(lc, kAlgorithmCentisecond, 7, 0, kFast);
  ASSERT_TRUE(gen.has_value()) << gen.error().message();
  EXPECT_EQ(SoonMachine(kAlgorithmCentisecond, *gen), 7);
  // Stop releases the claim; a handler that still runs gets no id.
  lc.Stop();
  EXPECT_THAT(Keys(), ::testing::IsEmpty());
  EXPECT_EQ(NextMachine(kAlgorithmCentisecond, *gen), std::nullopt);
}

// Ids that a generator of layout 0 hands out without pause on a thread of its own, until Stop:
// when the last one under `number` was returned, the latest time unit among them, and whether
// one came under another number.
class Handing {
 public:
  using Clock = std::chrono::steady_clock;

  Handing(std::shared_ptr<IDGenerator> gen, uint16_t number)
      : thread_([this, gen = std::move(gen), number] {
          while (!stop_) {
            Result<UUID> id = gen->NextID();
            const Clock::rep returned = Clock::now().time_since_epoch().count();
            const std::optional<uint16_t> m = MachineOf(kAlgorithmCentisecond, id);
            if (m == number) {
              last_returned_ = returned;
              latest_unit_ = UnitOf(*id);
            } else if (m.has_value()) {
              moved_ = true;
            }
          }
        }) {}
  ~Handing() { Stop(); }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Clock::rep last_returned() const { return last_returned_; }  // 0 before any
  int64_t latest_unit() const { return latest_unit_; }         // -1 before any
  bool moved() const { return moved_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<Clock::rep> last_returned_{0};
  std::atomic<int64_t> latest_unit_{-1};
  std::atomic<bool> moved_{false};
  std::thread thread_;
};

// The first id under `number` that `gen` hands out within 10 s, and when the call that made it
// began; asked without pause, and until `also` holds too.
struct FirstId {
  std::optional<UUID> id;
  Handing::Clock::rep called = 0;
};
FirstId FirstIdUnder(
    const std::shared_ptr<IDGenerator>& gen, uint16_t number,
    const std::function<bool()>& also = [] { return true; }) {
  FirstId first;
  Eventually(
      [&] {
        const Handing::Clock::rep called = Handing::Clock::now().time_since_epoch().count();
        Result<UUID> id = gen->NextID();
        if (!first.id && MachineOf(kAlgorithmCentisecond, id) == number) first = {*id, called};
        return first.id && also();
      },
      0ms);
  return first;
}

TEST_F(MachineClaimTest, AHolderWhoseKeyIsLostAndANewClaimantNeverHandOutIdsTogether) {
  using Clock = Handing::Clock;
  struct Case {
    std::string name;
    // The holder is cut off from Redis until the newcomer hands out ids and the holder's claim
    // lapsed; otherwise only until the newcomer took the key, so that the number is the
    // newcomer's and the holder learns it at its next renewal.
    bool cut_off;
  };
  const Case cases[] = {
      {"the holder learns at its next renewal that the number is another's", false},
      {"the holder, cut off from redis, stops when its last renewal is hold_for old", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A server of this test, whose user "holder" can be refused every command.
    auto server = test::RedisProcess::StartServer();
    ASSERT_TRUE(server);
    std::shared_ptr<cache::RedisCache> as_holder = Login(*server, "holder");
    std::shared_ptr<cache::RedisCache> other = Client(server->addr());
    ASSERT_TRUE(as_holder && other);
    logger::TestLogger holder_logs = logger::NewTestLogger(logger::Level::kDebug);
    TestLifecycle first;
    Result<std::shared_ptr<IDGenerator>> holder =
        NewIDGenerator(first, Config{}, prefix_, holder_logs.logger, as_holder, Host(7), kFast);
    ASSERT_TRUE(holder.has_value()) << holder.error().message();
    ASSERT_EQ(SoonMachine(kAlgorithmCentisecond, *holder), 7);
    // The holder hands out ids all the time.
    Handing holding(*holder, 7);

    // Redis loses the key (a restart without persistence) while the holder cannot reach it;
    // another instance on the same host claims at once and hands out ids as soon as it may.
    ASSERT_TRUE(Allow(*server, "holder", false));
    ASSERT_EQ(test::RedisCli(server->addr(), {"DEL", Key(7)}), "1");
    TestLifecycle second;
    std::future<Result<std::shared_ptr<IDGenerator>>> building = std::async(
        std::launch::async,
        [&] { return Build(second, kAlgorithmCentisecond, 7, 0, kFast, Client(server->addr())); });
    if (!c.cut_off) {
      EXPECT_TRUE(Eventually(
          [&] {
            return other->Do(ctx_, {"EXISTS", Key(7)}).value_or(cache::Reply{}).integer == 1;
          },
          1ms));
      ASSERT_TRUE(Allow(*server, "holder", true));
    }
    Result<std::shared_ptr<IDGenerator>> newcomer = building.get();
    ASSERT_TRUE(newcomer.has_value()) << newcomer.error().message();
    const FirstId first_7 =
        FirstIdUnder(*newcomer, 7, [&] { return c.cut_off || holding.moved(); });
    ASSERT_TRUE(first_7.id.has_value()) << "the newcomer handed out no id under 7";
    if (c.cut_off) {
      EXPECT_TRUE(Eventually([&] {
        return Logged(holder_logs,
                      "uuid machine id claim lapsed, no id is handed out until it is renewed or "
                      "claimed again");
      }));
      // Once Redis answers it again, the holder learns that 7 is another's and moves on.
      ASSERT_TRUE(Allow(*server, "holder", true));
      EXPECT_TRUE(Eventually([&] { return holding.moved(); }));
    } else {
      EXPECT_LT(holding.last_returned(), first_7.called)
          << "both handed out ids under 7 for "
          << std::chrono::duration_cast<std::chrono::microseconds>(
                 Clock::duration(holding.last_returned() - first_7.called))
                 .count()
          << " us";
    }
    holding.Stop();
    EXPECT_TRUE(holding.moved()) << "the holder handed out no id under another number";
    EXPECT_GE(holding.latest_unit(), 0) << "the holder handed out no id under 7";
    EXPECT_LT(holding.latest_unit(), UnitOf(*first_7.id)) << "both stamped ids under 7 in one unit";
  }
}

TEST_F(MachineClaimTest, AThreadHeldAfterReadingTheClockHandsOutNoIdStampedBeforeItsClaim) {
  using std::chrono::system_clock;
  auto server = test::RedisProcess::StartServer();
  ASSERT_TRUE(server);
  // The first instance holds 7 and hands out ids under it.
  TestLifecycle first;
  Result<std::shared_ptr<IDGenerator>> holder =
      Build(first, kAlgorithmCentisecond, 7, 0, kFast, Client(server->addr()));
  ASSERT_TRUE(holder.has_value()) << holder.error().message();
  ASSERT_EQ(SoonMachine(kAlgorithmCentisecond, *holder), 7);

  // A second instance on the same host starts while Redis refuses it: it holds no number.
  std::shared_ptr<cache::RedisCache> as_second = Login(*server, "second");
  ASSERT_TRUE(as_second);
  ASSERT_TRUE(Allow(*server, "second", false));
  HeldClock clock;
  logger::TestLogger second_logs = logger::NewTestLogger(logger::Level::kDebug);
  TestLifecycle second;
  Result<std::shared_ptr<IDGenerator>> newcomer =
      NewIDGenerator(second, Config{}, prefix_, second_logs.logger, as_second, clock.Wrap(Host(7)),
                     kFast, /*start_without_redis=*/true);
  ASSERT_TRUE(newcomer.has_value()) << newcomer.error().message();

  // One of its threads reads the clock in a 10-ms unit in which the holder hands out the first id
  // (sequence 0) under 7, and is held there.
  std::optional<UUID> holders_id;
  clock.Hold(
      [&] {
        for (;;) {
          const system_clock::time_point t = system_clock::now();
          Result<UUID> id = (*holder)->NextID();
          if (id && UnitOf(*id) == UnitAt(t) && SequenceOf(*id) == 0) {
            holders_id = *id;
            return t;
          }
          // The next unit is one in which the holder has handed out nothing yet.
          while (UnitAt(system_clock::now()) == UnitAt(t)) std::this_thread::yield();
        }
      },
      [gen = *newcomer] { return gen->NextID(); });
  const std::optional<system_clock::time_point> read = clock.WaitHeld();
  ASSERT_TRUE(read.has_value()) << "no thread was held";

  // Meanwhile the number moves: the holder stops and releases 7, Redis lets the second instance
  // in, and it claims 7. The claim goes into use hold_for after the reply to the claim, which
  // came before the line: once hold_for has passed since the line, the number is in use.
  first.Stop();
  const system_clock::time_point claimable = system_clock::now();
  ASSERT_TRUE(Allow(*server, "second", true));
  ASSERT_TRUE(Eventually([&] {
    return Logged(second_logs, fmt::format("this application will use uuid machine id: 7 claimed "
                                           "in redis under \"{}\"",
                                           Key(7)));
  }));
  std::this_thread::sleep_for(kFast.hold_for);

  const std::optional<Result<UUID>> held = clock.Release();
  ASSERT_TRUE(held.has_value());
  if (held->has_value()) {
    const UUID id = held->value();
    EXPECT_GT(UnitOf(id), UnitAt(claimable))
        << "id " << id.value() << " is stamped in unit " << UnitOf(id)
        << ", the second instance could claim its number only in unit " << UnitAt(claimable);
    EXPECT_NE(id.value(), holders_id->value()) << "both instances handed out the same id";
  } else {
    EXPECT_TRUE(Is(held->error(), kNoMachineId)) << held->error().message();
  }
  // Its next ids carry 7, stamped inside its claim.
  std::optional<UUID> next;
  ASSERT_TRUE(Eventually([&] {
    Result<UUID> id = (*newcomer)->NextID();
    if (id) next = *id;
    return id.has_value();
  }));
  EXPECT_EQ(MachineOf(kAlgorithmCentisecond, *next), 7);
  EXPECT_GT(UnitOf(*next), UnitAt(claimable));
}

}  // namespace
}  // namespace portix::uuid
