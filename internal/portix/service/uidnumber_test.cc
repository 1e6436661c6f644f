// The choice of uid-number strategy and the hash strategy through the service, without servers.

#include <gtest/gtest.h>

#include <string>

#include "internal/portix/entity/err_code.h"
#include "internal/portix/service/service.h"

namespace portix::service {
namespace {

using entity::ErrCode;

// Builds a service from settings alone, with no database, lock manager or peer. Under type 2 its
// results match HashUidNumber's.
std::shared_ptr<UserExtendSourceSyncService> HashService(int64_t start, int64_t max) {
  BuildParameter p;
  p.Config.UidNumberCalculateType = 2;
  p.Config.DefaultStartUidNumber = start;
  p.Config.DefaultMaxUidNumber = max;
  return NewUserExtendSourceSyncService(std::move(p));
}

TEST(UidNumberStrategyTest, HashRangeFromTheRequestOrTheSettings) {
  struct Case {
    std::string name;
    int64_t start_setting;
    int64_t max_setting;
    uint32_t offset;
    uint32_t max;
    std::string key;
    std::string want;
  };
  // An offset or max of 0 in the request falls back to the start or max setting, so the first case
  // folds with 200000 and 2147483647 and gives the same number as HashUidNumber does for "alice".
  const Case cases[] = {
      {"settings' range", 200000, 2147483647, 0, 0, "alice", "119673831"},
      {"request's range", 1, 2, 5, 10, "a", "7"},
      {"request's offset, settings' max", 1, 10, 5, 0, "d", "9"},
      // Only the low 32 bits of a setting count: 4294967296 + 200000 is 200000.
      {"settings' low 32 bits", 4295167296, 2147483647, 0, 0, "abc", "440920331"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto svc = HashService(c.start_setting, c.max_setting);
    Result<std::string> got = svc->CalculateHashVal32(Context(), c.key, c.offset, c.max);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // GenerateUidNumber under this strategy gives the same number as CalculateHashVal32 over the
  // settings' range.
  Result<std::string> user = HashService(200000, 2147483647)->GenerateUidNumber(Context(), "alice");
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(*user, "119673831");
}

TEST(UidNumberStrategyTest, HashRefusesARangeThatWouldDivideByZero) {
  // A max setting of -1 is 4294967295 in its low 32 bits.
  Result<std::string> got = HashService(200000, -1)->GenerateUidNumber(Context(), "alice");
  ASSERT_FALSE(got) << *got;
  EXPECT_TRUE(Is(got.error(), ErrCode::kBadParameter)) << got.error().message();
}

TEST(UidNumberStrategyTest, BatchKeepsTheLastResultOfARepeatedKeyAndStopsAtAFailure) {
  auto svc = HashService(200000, 2147483647);
  entity::BatchCalcuteHashVal32RequestDTO request;
  request.Keys = {"alice", "abc", "alice"};
  auto got = svc->BatchCalcuteHashVal32(Context(), request);
  ASSERT_TRUE(got) << got.error().message();
  // The repeated "alice" leaves one entry, and the map is ordered by key.
  EXPECT_EQ((*got)->Results,
            (std::map<std::string, std::string>{{"abc", "440920331"}, {"alice", "119673831"}}));

  // "c" succeeds with 11, but "b" finds no number after ten folds, so the whole batch returns that
  // error instead of partial results.
  request = {.Offset = 10, .Max = 12, .Keys = {"c", "b"}};
  got = svc->BatchCalcuteHashVal32(Context(), request);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrCode::kServerInternalError)) << got.error().message();
}

TEST(UidNumberStrategyTest, RemoteStrategyFailsWithCodeOneWhenThePeerCannotBeReached) {
  BuildParameter p;
  p.Config.UidNumberCalculateType = 1;
  // Nothing is expected to answer at this address, so the call to the peer fails, and the service
  // reports that as kServerInternalError.
  p.PortixSDK = portix_sdk::NewPortixSDK({.Address = "ftp://127.0.0.1:1"}, logger::Logger());
  auto svc = NewUserExtendSourceSyncService(std::move(p));
  Result<std::string> got = svc->GenerateUidNumber(Context(), "alice");
  ASSERT_FALSE(got) << *got;
  EXPECT_TRUE(Is(got.error(), ErrCode::kServerInternalError)) << got.error().message();
}

}  // namespace
}  // namespace portix::service
