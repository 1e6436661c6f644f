/*
 * Tests the Redis locker against live servers whose addresses come from environment variables.
 * Each test builds a factory with NewRedisLockManagerFactory, takes and releases locks, and then
 * checks two things: the lock key in Redis (its value, its PTTL, whether it is still there) and
 * the JSON lines captured by a logger::TestSink. All keys carry a per-process prefix, so runs that
 * share the servers do not collide.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/locker/locker.h"
#include "test/support/redis_server.h"

namespace portix::locker {
namespace {

using namespace std::chrono_literals;

// An unset or empty variable records a non-fatal failure and returns "", so the following Client
// call fails and the test's ASSERT_TRUE(client) stops it.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << name << " is not set: run scripts/services start and export "
                  << "build/test-services.env";
    return {};
  }
  return v;
}

// Returns nullptr when the client cannot be built, after recording the failure, so callers can
// stop with ASSERT_TRUE.
std::shared_ptr<cache::RedisCache> Client(const std::string& hosts) {
  cache::Config cfg;
  cfg.host = hosts;
  cfg.timeout = 2s;
  cfg.pool_size = 10;
  Result<std::shared_ptr<cache::RedisCache>> c = cache::NewRedisClient(cfg);
  EXPECT_TRUE(c.has_value());
  return c ? *c : nullptr;
}

// Key prefix of this suite and process, so it runs beside other suites (and other runs) on the
// shared servers.
const std::string kPrefix = "portix-locker-test:" + std::to_string(getpid()) + ":";

// kPrefix, 30s and 100ms all pass parseDefault's floors unchanged, so a lock named n lives at key
// kPrefix + n.
RedisLockConfig TestConfig() { return {kPrefix, 30s, 100ms}; }

// The parsed JSON lines of `sink` whose message is `msg`.
std::vector<nlohmann::json> LinesWith(const logger::TestSink& sink, std::string_view msg) {
  std::vector<nlohmann::json> out;
  for (const std::string& line : sink.Lines()) {
    // Parsing without exceptions turns a non-JSON line into a discarded value, which is skipped
    // instead of aborting the test.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("msg", "") == msg) out.push_back(std::move(j));
  }
  return out;
}

// Waits (bounded) until a line with `msg` has been logged; returns it.
nlohmann::json AwaitLine(const logger::TestSink& sink, std::string_view msg) {
  // 500 polls of 10ms give a bound of about 5s, well above the 600ms and 300ms expiries the tests
  // wait for.
  for (int i = 0; i < 500; ++i) {
    std::vector<nlohmann::json> lines = LinesWith(sink, msg);
    if (!lines.empty()) return lines.back();
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "no log line \"" << msg << "\"";
  return {};
}

TEST(LockerTest, KeyValueAndExpiryOnTheServer) {
  auto client = Client(Env("PORTIX_TEST_REDIS_ADDR"));
  ASSERT_TRUE(client);
  auto [log, sink] = logger::NewTestLogger(logger::Level::kDebug);
  // The blank prefix "   " trims to empty, so parseDefault substitutes "PortixPackageLocker:" and
  // the key becomes that prefix + name.
  auto factory = NewRedisLockManagerFactory({"   ", 30s, 100ms}, log, client);
  struct Case {
    const char* name;
    std::vector<Option> opts;
    int64_t min_pttl, max_pttl;
  };
  // PTTL bounds in milliseconds: the 30s section default gives 25000..30000, and
  // WithTimeout(100ms) gives 1..100. The 100ms reaches the lock as is, because parseDefault's
  // floor covers only the section and not caller options.
  const Case cases[] = {
      {"section default, whole seconds (EX)", {}, 25000, 30000},
      {"caller's 100ms below the section floor (PX)", {WithTimeout(100ms)}, 1, 100},
      {"caller's 1500ms (PX)", {WithTimeout(1500ms)}, 1000, 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = kPrefix + "key";
    const std::string key = "PortixPackageLocker:" + name;
    (void)client->Del(Context(), key);
    auto [lock, ok] = factory->Generate(name, c.opts)->GetLock(Context());
    ASSERT_TRUE(ok);
    Result<std::string> stored = client->Get(Context(), key);
    ASSERT_TRUE(stored.has_value()) << "the key is the blank prefix's default + name";
    // The value is the acquisition time, RFC 3339 with nanoseconds.
    EXPECT_EQ(stored->size() >= 20 && (*stored)[4] == '-' && (*stored)[10] == 'T', true) << *stored;
    Result<cache::Reply> pttl = client->Do(Context(), {"PTTL", key});
    ASSERT_TRUE(pttl.has_value());
    EXPECT_GE(pttl->integer, c.min_pttl);
    EXPECT_LE(pttl->integer, c.max_pttl);
    // The SetNX line carries the lazy fields of three loggers: lockValue, locker (the factory's
    // With on the name) and method (GetLock's own).
    nlohmann::json taken = AwaitLine(*sink, "invoke redis client SetNX to get lock succeed");
    EXPECT_EQ(taken.value("lockValue", ""), *stored);
    EXPECT_EQ(taken.value("locker", ""), name);
    EXPECT_EQ(taken.value("method", ""), "GetLock");
    EXPECT_TRUE(lock->Release());
    (void)client->Del(Context(), key);
    // Clearing the sink keeps the next case from matching this case's line.
    sink->Clear();
  }
}

TEST(LockerTest, ReleaseIsTrueExactlyOnce) {
  auto client = Client(Env("PORTIX_TEST_REDIS_ADDR"));
  ASSERT_TRUE(client);
  auto factory = NewRedisLockManagerFactory(TestConfig(), logger::Logger(), client);
  auto [lock, ok] = factory->Generate("release-once")->GetLock(Context());
  ASSERT_TRUE(ok);
  EXPECT_FALSE(lock->IsRelease());
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Each thread holds its own copy of the shared_ptr. Eight callers race on the compare-exchange
    // of the release flag, and exactly one of them can win it.
    threads.emplace_back([&, l = lock] {
      if (l->Release()) ++wins;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_TRUE(lock->IsRelease());
  EXPECT_FALSE(lock->Release());
}

TEST(LockerTest, HeldKeyAndRedisErrorsAreNotTaken) {
  auto client = Client(Env("PORTIX_TEST_REDIS_ADDR"));
  ASSERT_TRUE(client);
  auto [log, sink] = logger::NewTestLogger(logger::Level::kDebug);
  auto factory = NewRedisLockManagerFactory(TestConfig(), log, client);
  auto manager = factory->Generate("held");
  auto [first, ok] = manager->GetLock(Context());
  ASSERT_TRUE(ok);
  // The same manager tries the same key again while the first lock holds it, so SetNX reports
  // false and GetLock logs the "not get locker" error once.
  auto [second, ok2] = manager->GetLock(Context());
  EXPECT_FALSE(ok2);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(
      LinesWith(*sink, "invoke redis client SetNX to get lock succeed but not get locker").size(),
      1u);
  first->Release();

  // Redis unreachable: logged with the error and reported as not taken.
  cache::Config down;
  down.host = "127.0.0.1:" + std::to_string(test::FreeLoopbackPort());
  down.timeout = 300ms;
  auto broken = cache::NewRedisClient(down);
  // Building the client succeeds with nothing listening on the port; the failure only appears when
  // SetNX runs, bounded by the 300ms timeout.
  ASSERT_TRUE(broken.has_value());
  auto failing = NewRedisLockManagerFactory(TestConfig(), log, *broken)->Generate("down");
  auto [none, taken] = failing->GetLock(Context());
  EXPECT_FALSE(taken);
  std::vector<nlohmann::json> failed =
      LinesWith(*sink, "invoke redis client SetNX to get lock failed");
  ASSERT_EQ(failed.size(), 1u);
  // The failure is logged at error level with the client's error text in the `error` field.
  EXPECT_EQ(failed[0].value("level", ""), "error");
  EXPECT_FALSE(failed[0].value("error", "").empty());
}

// The watcher frees the key only while it still holds the lock's own value, whether it was woken
// by Release or by the expiry.
TEST(LockerTest, WatcherDeletesOnlyItsOwnValue) {
  auto client = Client(Env("PORTIX_TEST_REDIS_ADDR"));
  ASSERT_TRUE(client);
  struct Case {
    const char* name;
    bool release;         // woken by Release, else by the expiry
    bool foreign_holder;  // the key was meanwhile taken by someone else
    const char* wake_line;
  };
  const Case cases[] = {
      {"released, own key", true, false, "found release signal"},
      {"released, foreign key", true, true, "found release signal"},
      {"expired, own key", false, false, "found timeout"},
      {"expired, foreign key", false, true, "found timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh logger and sink per case, so the lines counted below belong only to this case's
    // lock.
    auto [log, sink] = logger::NewTestLogger(logger::Level::kDebug);
    auto factory = NewRedisLockManagerFactory(TestConfig(), log, client);
    const std::string key = kPrefix + "watch";
    (void)client->Del(Context(), key);
    // With TestConfig's prefix, the lock "watch" lives at kPrefix + "watch", the key cleared
    // above. The 600ms expiry keeps the expiry cases short.
    auto [lock, ok] = factory->Generate("watch", {WithTimeout(600ms)})->GetLock(Context());
    ASSERT_TRUE(ok);
    if (c.foreign_holder) {
      // As if the lock had expired and another process had taken it.
      ASSERT_TRUE(client->Set(Context(), key, "foreign", 30s).ok());
    }
    if (c.release) {
      EXPECT_TRUE(lock->Release());
    }
    AwaitLine(*sink, c.wake_line);
    nlohmann::json released = AwaitLine(*sink, "release the locker ...");
    // The "equal" line is written only when the compare-and-delete found the lock's own value.
    bool deleted_own = !LinesWith(*sink, "lock value is equal my lock value, del key").empty();
    Result<std::string> now = client->Get(Context(), key);
    if (c.foreign_holder) {
      EXPECT_EQ(released.value("nowLockVal", ""), "foreign");
      EXPECT_FALSE(deleted_own);
      EXPECT_EQ(now.value_or("<missing>"), "foreign") << "a foreign holder's key was deleted";
    } else {
      // For an own key in an expiry case, the key is gone either through the watcher's delete or
      // through Redis' own 600ms expiry; the check accepts both.
      EXPECT_FALSE(now.has_value()) << "the lock's own key survived";
    }
    // The expiry path claims the clean-up but never sets the release flag. A later Release
    // therefore still returns true once and finds nothing left to do.
    if (!c.release) {
      EXPECT_FALSE(lock->IsRelease()) << "expiry leaves the flag alone";
      EXPECT_TRUE(lock->Release());
    }
    (void)client->Del(Context(), key);
  }
}

// The messages of `sink`'s lines, in order.
std::vector<std::string> Messages(const logger::TestSink& sink) {
  std::vector<std::string> out;
  for (const std::string& line : sink.Lines()) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(j.value("msg", ""));
  }
  return out;
}

// Release frees the key before it returns: the next holder's single attempt succeeds at once,
// and the watcher's lines are all written, in their order, by then. Several rounds per case, so
// a clean-up that merely races the caller cannot pass by luck.
TEST(LockerTest, ReleaseFreesTheKeyBeforeReturning) {
  auto client = Client(Env("PORTIX_TEST_REDIS_ADDR"));
  ASSERT_TRUE(client);
  struct Case {
    const char* name;
    bool foreign_holder;  // the key was meanwhile taken by someone else
    std::vector<std::string> want_lines;
  };
  const Case cases[] = {
      {"own key",
       false,
       {"invoke redis client SetNX to get lock succeed",
        "will release lock when release signal or timeout", "found release signal",
        "release the locker ...", "lock value is equal my lock value, del key"}},
      {"foreign key",
       true,
       {"invoke redis client SetNX to get lock succeed",
        "will release lock when release signal or timeout", "found release signal",
        "release the locker ..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [log, sink] = logger::NewTestLogger(logger::Level::kDebug);
    auto factory = NewRedisLockManagerFactory(TestConfig(), log, client);
    auto manager = factory->Generate("release-now");
    const std::string key = kPrefix + "release-now";
    (void)client->Del(Context(), key);
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(round);
      sink->Clear();
      auto [lock, ok] = manager->GetLock(Context());
      ASSERT_TRUE(ok);
      if (c.foreign_holder) {
        ASSERT_TRUE(client->Set(Context(), key, "foreign", 30s).ok());
      }
      ASSERT_TRUE(lock->Release());
      // No AwaitLine here: Release runs the clean-up on the caller's thread, so every line must
      // already be in the sink, in this order, when it returns. In the foreign case the "equal"
      // line is absent because the compare fails.
      EXPECT_EQ(Messages(*sink), c.want_lines);
      if (c.foreign_holder) {
        EXPECT_EQ(client->Get(Context(), key).value_or("<missing>"), "foreign");
        (void)client->Del(Context(), key);
        continue;
      }
      EXPECT_FALSE(client->Get(Context(), key).has_value()) << "the key outlived Release";
      // A single attempt, not the blocking one: it succeeds only if Release really deleted the
      // key.
      auto [next, taken] = manager->GetLock(Context());
      ASSERT_TRUE(taken) << "the next holder found the released key";
      EXPECT_TRUE(next->Release());
    }
  }
}

// A lock taken later with a shorter timeout expires first, while the earlier one stays held.
TEST(LockerTest, EachLockExpiresOnItsOwnTimeout) {
  auto client = Client(Env("PORTIX_TEST_REDIS_ADDR"));
  ASSERT_TRUE(client);
  auto [log, sink] = logger::NewTestLogger(logger::Level::kDebug);
  auto factory = NewRedisLockManagerFactory(TestConfig(), log, client);
  // The watcher orders locks by deadline, so the 300ms lock taken second is due long before the
  // 30s one.
  auto [long_lock, ok] = factory->Generate("expiry-long", {WithTimeout(30s)})->GetLock(Context());
  ASSERT_TRUE(ok);
  auto [short_lock, ok2] =
      factory->Generate("expiry-short", {WithTimeout(300ms)})->GetLock(Context());
  ASSERT_TRUE(ok2);
  nlohmann::json expired = AwaitLine(*sink, "found timeout");
  EXPECT_EQ(expired.value("locker", ""), "expiry-short");
  // Exactly one timeout line, because the 30s deadline cannot pass within AwaitLine's roughly 5s
  // bound.
  EXPECT_EQ(LinesWith(*sink, "found timeout").size(), 1u);
  EXPECT_TRUE(client->Get(Context(), kPrefix + "expiry-long").has_value());
  EXPECT_FALSE(short_lock->IsRelease()) << "expiry leaves the flag alone";
  EXPECT_TRUE(long_lock->Release());
  EXPECT_FALSE(client->Get(Context(), kPrefix + "expiry-long").has_value());
  // The expired lock's late Release still answers true once, and touches nothing.
  sink->Clear();
  // The watcher already claimed the clean-up, so this first Release only flips the flag and logs
  // nothing. The second call loses the flag's compare-exchange and returns false.
  EXPECT_TRUE(short_lock->Release());
  EXPECT_FALSE(short_lock->Release());
  EXPECT_TRUE(sink->Lines().empty());
}

TEST(LockerTest, GetLockBlockedEndsWithTheContext) {
  auto client = Client(Env("PORTIX_TEST_REDIS_ADDR"));
  ASSERT_TRUE(client);
  auto factory = NewRedisLockManagerFactory(TestConfig(), logger::Logger(), client);
  const std::string key = kPrefix + "blocked";
  // A foreign value held for 30s makes every attempt in the cases below fail, so each case ends
  // only through its context.
  ASSERT_TRUE(client->Set(Context(), key, "other-holder", 30s).ok());
  auto manager = factory->Generate("blocked", {WithBlockRetryInterval(20ms)});

  struct Case {
    const char* name;
    std::function<std::pair<Context, Context::CancelFunc>()> make;
    Error want;
  };
  // The "already ended" case still makes one SetNX attempt; the wait that follows returns at once
  // with the canceled error.
  const Case cases[] = {
      {"deadline", [] { return Context::Background().WithTimeoutCancel(150ms); },
       kContextDeadlineExceeded},
      {"cancelled meanwhile",
       [] {
         auto [ctx, cancel] = Context::Background().WithCancel();
         // The detached thread takes `cancel` by value, so it remains valid after this lambda
         // returns.
         std::thread([cancel] {
           std::this_thread::sleep_for(100ms);
           cancel();
         }).detach();
         return std::pair{ctx, cancel};
       },
       kContextCanceled},
      {"already ended",
       [] {
         auto [ctx, cancel] = Context::Background().WithCancel();
         cancel();
         return std::pair{ctx, cancel};
       },
       kContextCanceled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = c.make();
    Result<std::shared_ptr<Lock>> got = manager->GetLockBlocked(ctx);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), c.want)) << got.error().message();
    // Failed attempts never disturb the other holder's value.
    EXPECT_EQ(client->Get(Context(), key).value_or("?"), "other-holder");
  }

  // Once the holder lets go, the waiting caller gets the lock.
  std::thread([client, key] {
    std::this_thread::sleep_for(100ms);
    (void)client->Del(Context(), key);
  }).join();
  // The helper thread has already deleted the key when join returns. The 5s context only bounds
  // the retries.
  Result<std::shared_ptr<Lock>> got =
      manager->GetLockBlocked(Context::Background().WithTimeout(5s));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE((*got)->Release());
}

// Read-modify-write of a counter without any atomic Redis command: only mutual exclusion makes
// the total exact.
void CountUnderOneLock(const std::string& hosts, const std::string& counter) {
  auto client = Client(hosts);
  ASSERT_TRUE(client);
  auto factory = NewRedisLockManagerFactory(TestConfig(), logger::Logger(), client);
  ASSERT_TRUE(client->Set(Context(), counter, "0", 0s).ok());
  constexpr int kThreads = 8;
  constexpr int kIncrements = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // A manager per thread, all named "counter", so every thread contends for the single key
      // kPrefix + "counter". The 200us retry interval keeps the waiting threads polling closely.
      auto manager = factory->Generate("counter", {WithBlockRetryInterval(200us)});
      for (int i = 0; i < kIncrements; ++i) {
        Result<std::shared_ptr<Lock>> lock =
            manager->GetLockBlocked(Context::Background().WithTimeout(30s));
        // A lock that cannot be taken within 30s, or a failed read or write, is counted as a
        // failure rather than stopping the other threads.
        if (!lock) {
          ++failures;
          continue;
        }
        Result<std::string> v = client->Get(Context(), counter);
        if (!v || !client->Set(Context(), counter, std::to_string(std::stoi(*v) + 1), 0s).ok()) {
          ++failures;
        }
        (*lock)->Release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(client->Get(Context(), counter).value_or("?"), std::to_string(kThreads * kIncrements));
  (void)client->Del(Context(), counter);
}

TEST(LockerTest, ExactCountUnderOneLockSingleNode) {
  CountUnderOneLock(Env("PORTIX_TEST_REDIS_ADDR"), kPrefix + "counter-value");
}

TEST(LockerTest, ExactCountUnderOneLockCluster) {
  // The same check against the cluster addresses, with the same lock key and counter key.
  CountUnderOneLock(Env("PORTIX_TEST_REDIS_CLUSTER_ADDRS"), kPrefix + "counter-value");
}

}  // namespace
}  // namespace portix::locker
