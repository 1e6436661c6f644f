// Self-incrementing uid numbers of the sync service against the test MariaDB and Redis: the
// counter row's text, failures that roll an allocation back, a batch cut by a failing key, and
// the lock that cannot be taken.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/portix/entity/err_code.h"
#include "internal/portix/infra/repository.h"
#include "internal/portix/infra/repository_user.h"
#include "internal/portix/service/service.h"
#include "pkg/cache/redis_cache.h"
#include "pkg/locker/locker.h"
#include "test/e2e/api2_store.h"
#include "test/support/services.h"

namespace portix::service {
namespace {

using e2e::api2::Store;
using entity::ErrCode;
using namespace std::chrono_literals;

class SelfIncrementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<Store>("portix_dbtest_uidnumber");
    ASSERT_TRUE(store_->ok());
    ASSERT_TRUE(store_->Reset().ok());
    cache::Config rc;
    rc.host = test::RequireEnv("PORTIX_TEST_REDIS_ADDR");
    Result<std::shared_ptr<cache::RedisCache>> redis = cache::NewRedisClient(rc);
    ASSERT_TRUE(redis) << redis.error().message();
    redis_ = *redis;
    locks_ = locker::NewRedisLockManagerFactory(
        {fmt::format("uid-dbtest-{}:", getpid()), 30s, 100ms}, logger::Logger(), redis_);

    svc_ = NewService(locks_, "0");
  }

  // A service on the test store taking its locks from `locks`, whose counter row has the key
  // `counter_key`.
  std::shared_ptr<UserExtendSourceSyncService> NewService(
      std::shared_ptr<locker::LockManagerFactory> locks, std::string counter_key) {
    infra::RepositoryBuildParameter rp;
    rp.DatabaseClient = store_->handle();
    BuildParameter p;
    p.DatabaseClient = store_->handle();
    p.LockManagerFactory = std::move(locks);
    p.Config.DefaultStartUidNumber = 200000;
    p.Config.DefaultMaxUidNumber = 2147483647;
    p.Config.GetNextUidNumberIndex = std::move(counter_key);
    p.UserRepository = infra::NewUserRepository(rp).value();
    return NewUserExtendSourceSyncService(std::move(p));
  }

  std::string Counter() {
    return store_->Text("SELECT next_uid_number FROM uid_number_recorder WHERE uid = '0'");
  }
  int64_t Rows() { return store_->Int("SELECT COUNT(*) FROM uid_number_recorder"); }

  Context ctx_;
  std::unique_ptr<Store> store_;
  std::shared_ptr<cache::RedisCache> redis_;
  std::shared_ptr<locker::LockManagerFactory> locks_;
  std::shared_ptr<UserExtendSourceSyncService> svc_;
};

TEST_F(SelfIncrementTest, HandsOutTheCounterTextAsStored) {
  store_->Exec("UPDATE uid_number_recorder SET next_uid_number = '0200000' WHERE uid = '0'");
  Result<std::string> first = svc_->GenerateUidNumber(ctx_, "ann");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, "0200000");
  EXPECT_EQ(Counter(), "200001");
  Result<std::string> second = svc_->GenerateUidNumber(ctx_, "ben");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, "200001");
  // A served key keeps its number.
  Result<std::string> again = svc_->GenerateUidNumber(ctx_, "ann");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, "0200000");
  EXPECT_EQ(Counter(), "200002");
}

TEST_F(SelfIncrementTest, FailedAllocationsWriteNothing) {
  struct Case {
    std::string name;
    std::string setup;
    std::function<bool(const Error&)> want;
  };
  const Case cases[] = {
      {"a counter that is not a number",
       "UPDATE uid_number_recorder SET next_uid_number = '20x' WHERE uid = '0'",
       [](const Error& e) { return Is(e, ErrCode::kServerInternalError); }},
      // The store's read error, unchanged.
      {"no counter row", "DELETE FROM uid_number_recorder WHERE uid = '0'",
       [](const Error& e) { return Is(e, framework::database::ErrNoRows); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->Reset().ok());
    store_->Exec(c.setup);
    const int64_t rows = Rows();
    Result<std::string> got = svc_->CalculateHashVal32(ctx_, "ann", 0, 0);
    ASSERT_FALSE(got) << *got;
    EXPECT_TRUE(c.want(got.error())) << got.error().message();
    EXPECT_EQ(Rows(), rows);
    EXPECT_EQ(store_->Int("SELECT COUNT(*) FROM uid_number_recorder WHERE uid = 'ann'"), 0);
  }
}

TEST_F(SelfIncrementTest, BatchEndsAtTheFirstFailingKeyAndKeepsEarlierNumbers) {
  // A row without a number is not found again; allocating for its key again fails on the key.
  store_->Exec("INSERT INTO uid_number_recorder (uid, uid_number) VALUES ('broken', NULL)");
  entity::BatchCalcuteHashVal32RequestDTO request;
  request.Keys = {"first", "broken", "third"};
  auto got = svc_->BatchCalcuteHashVal32(ctx_, request);
  ASSERT_FALSE(got);
  EXPECT_EQ(store_->Text("SELECT uid_number FROM uid_number_recorder WHERE uid = 'first'"),
            "200000");
  EXPECT_EQ(store_->Int("SELECT COUNT(*) FROM uid_number_recorder WHERE uid = 'third'"), 0);
  EXPECT_EQ(Counter(), "200001");
}

TEST_F(SelfIncrementTest, LockNotTakenBeforeTheContextEnds) {
  Result<std::shared_ptr<locker::Lock>> held =
      locks_->Generate("portix-svc-calculateUidNumberBySelfIncrument")->GetLockBlocked(ctx_);
  ASSERT_TRUE(held) << held.error().message();
  Result<std::string> got = svc_->GenerateUidNumber(ctx_.WithTimeout(100ms), "ann");
  (*held)->Release();
  ASSERT_FALSE(got) << *got;
  EXPECT_TRUE(Is(got.error(), ErrCode::kServerInternalError)) << got.error().message();
  EXPECT_TRUE(Is(got.error(), kContextDeadlineExceeded)) << got.error().message();
  EXPECT_THAT(std::string(got.error().message()),
              ::testing::StartsWith("get distributed lock failed: "));
  EXPECT_EQ(Rows(), 1);

  // Free again: the allocation goes through.
  Result<std::string> after = svc_->GenerateUidNumber(ctx_, "ann");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(*after, "200000");
}

// However an allocation ends, the lock's key is gone by the time it returns, so the next key's
// first attempt takes the lock at once.
TEST_F(SelfIncrementTest, TheLockIsFreeWhenAnAllocationReturns) {
  const std::string lock_key =
      fmt::format("uid-dbtest-{}:portix-svc-calculateUidNumberBySelfIncrument", getpid());
  struct Case {
    std::string name;
    std::string key;
    std::string setup;
    bool ok;
  };
  const Case cases[] = {
      {"a new key", "ann", "", true},
      {"a served key", "ann", "", true},
      {"a failing allocation", "ben",
       "UPDATE uid_number_recorder SET next_uid_number = '20x' WHERE uid = '0'", false},
  };
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(store_->Reset().ok());
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, round {}", c.name, round));
      if (!c.setup.empty()) store_->Exec(c.setup);
      Result<std::string> got = svc_->GenerateUidNumber(ctx_, c.key);
      EXPECT_EQ(got.has_value(), c.ok);
      EXPECT_FALSE(redis_->Get(ctx_, lock_key).has_value()) << "the lock outlived the allocation";
    }
  }
}

// The counter row's key is not an account: whatever the setting names it, that key is refused
// before anything else happens (no lock, no read, no write), and other keys are served as usual.
TEST_F(SelfIncrementTest, TheCounterRowsKeyIsRefused) {
  store_->Exec("UPDATE uid_number_recorder SET uid = 'uid-counter' WHERE uid = '0'");
  std::shared_ptr<UserExtendSourceSyncService> svc = NewService(locks_, "uid-counter");
  const auto counter = [&] {
    return store_->Text(
        "SELECT CONCAT(uid_number, '/', next_uid_number) FROM uid_number_recorder WHERE uid = "
        "'uid-counter'");
  };
  const std::string before = counter();

  // Held elsewhere: a refusal that waited for the lock would fail on the deadline instead.
  Result<std::shared_ptr<locker::Lock>> held =
      locks_->Generate("portix-svc-calculateUidNumberBySelfIncrument")->GetLockBlocked(ctx_);
  ASSERT_TRUE(held) << held.error().message();
  entity::BatchCalcuteHashVal32RequestDTO request;
  request.Keys = {"uid-counter"};
  const Context short_ctx = ctx_.WithTimeout(2s);
  struct Case {
    std::string name;
    std::function<Error()> call;
  };
  const auto error_of = [](const auto& result) { return result ? Error() : result.error(); };
  const Case cases[] = {
      {"one key",
       [&] { return error_of(svc->CalculateHashVal32(short_ctx, "uid-counter", 0, 0)); }},
      {"a user's number",
       [&] { return error_of(svc->GenerateUidNumber(short_ctx, "uid-counter")); }},
      {"a batch", [&] { return error_of(svc->BatchCalcuteHashVal32(short_ctx, request)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = c.call();
    EXPECT_TRUE(Is(err, ErrCode::kBadParameter)) << err.message();
    EXPECT_FALSE(Is(err, kContextDeadlineExceeded)) << err.message();
  }
  (*held)->Release();
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(counter(), before);

  // "0" is an account like any other under this setting.
  Result<std::string> zero = svc->GenerateUidNumber(ctx_, "0");
  ASSERT_TRUE(zero) << zero.error().message();
  EXPECT_EQ(*zero, "200000");
}

TEST_F(SelfIncrementTest, NumbersStayUniqueWhenTheLockDoesNotSeparateAllocations) {
  // Two services whose locks have different keys, as if the Redis lock had expired: only the
  // counter row's lock keeps them apart.
  auto other_locks = locker::NewRedisLockManagerFactory(
      {fmt::format("uid-dbtest-other-{}:", getpid()), 30s, 100ms}, logger::Logger(), redis_);
  std::shared_ptr<UserExtendSourceSyncService> other = NewService(other_locks, "0");

  constexpr int kKeys = 40;
  std::vector<std::string> got(2 * kKeys);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      UserExtendSourceSyncService& s = t == 0 ? *svc_ : *other;
      for (int i = 0; i < kKeys; ++i) {
        Result<std::string> n = s.GenerateUidNumber(ctx_, fmt::format("k{}-{}", t, i));
        got[t * kKeys + i] = n ? *n : "error: " + std::string(n.error().message());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), got.size()) << fmt::format("{}", fmt::join(got, " "));
  EXPECT_EQ(Counter(), std::to_string(200000 + 2 * kKeys));
}

}  // namespace
}  // namespace portix::service
