/*
 * Checks HashUidNumber against fixed results for a key, offset and max, and checks that each
 * refusal carries its error code, with cases covering each branch by which the fold returns.
 */
#include "internal/portix/service/uidnumber_hash.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/portix/entity/err_code.h"

namespace portix::service {
namespace {

TEST(HashUidNumberTest, KnownKeys) {
  struct Case {
    std::string key;
    uint32_t offset;
    uint32_t max;
    uint32_t want;
  };
  // With offset 5 and max 10, "a" hashes to 7 modulo 11 and is returned at once, while "d" gives
  // 4, which is not above 5, so 9 is returned. With offset 10 and max 12, "c" gives 3, 13 is not
  // below 12, and (13 + 10) % 12 = 11.
  const Case cases[] = {
      // The default range of the settings.
      {"alice", 200000, 2147483647, 119673831},
      {"abc", 200000, 2147483647, 440920331},
      {"", 200000, 2147483647, 18652613},
      // Above the offset at once; after adding the offset; after one further fold.
      {"a", 5, 10, 7},
      {"d", 5, 10, 9},
      {"c", 10, 12, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + std::to_string(c.offset) + " " + std::to_string(c.max));
    Result<uint32_t> got = HashUidNumber(c.key, c.offset, c.max);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(HashUidNumberTest, Refusals) {
  struct Case {
    std::string name;
    std::string key;
    uint32_t offset;
    uint32_t max;
    entity::ErrCode want;
  };
  // For "b" with offset 10 and max 12, the sum is 4 + 10 = 14, and the ten folds then cycle
  // through even numbers no higher than 10.
  const Case cases[] = {
      {"no number above the offset after ten folds", "b", 10, 12,
       entity::ErrCode::kServerInternalError},
      {"max equal to the offset", "alice", 100, 100, entity::ErrCode::kServerInternalError},
      {"max 0 would divide by zero", "alice", 5, 0, entity::ErrCode::kBadParameter},
      {"max 4294967295 would wrap max + 1", "alice", 5, 4294967295u,
       entity::ErrCode::kBadParameter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<uint32_t> got = HashUidNumber(c.key, c.offset, c.max);
    ASSERT_FALSE(got) << *got;
    EXPECT_TRUE(Is(got.error(), c.want)) << got.error().message();
  }
}

// When max equals offset, v + offset is never below max and every fold modulo max is below offset,
// so no key can succeed.
TEST(HashUidNumberTest, EqualRangeFailsForEveryKey) {
  for (const char* key : {"", "a", "bob", "carol", "some.longer@account"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(HashUidNumber(key, 100, 100));
  }
}

}  // namespace
}  // namespace portix::service
