#include "pkg/cache/redis_cache.h"

#include <gtest/gtest.h>

namespace portix::cache {
namespace {

TEST(KeySlotTest, MatchesClusterHashing) {
  struct Case {
    std::string_view key;
    uint16_t slot;
  };
  // Slots as a Redis cluster computes them (CLUSTER KEYSLOT).
  const Case cases[] = {
      {"", 0},
      {"123456789", 12739},  // the CRC16/XMODEM check value 0x31C3
      {"foo", 12182},
      {"{user1000}.following", 3443},
      {"{user1000}.followers", 3443},
      {"user1000", 3443},
      {"foo{}{bar}", 8363},     // an empty first tag hashes the whole key
      {"foo{{bar}}zap", 4015},  // the tag is "{bar"
      {"foo{bar}{zap}", 5061},  // only the first tag counts
      {"{bar", 4015},           // no closing brace: the whole key
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(KeySlot(c.key), c.slot);
  }
}

TEST(SelectRedisModeTest, FollowsHostsMasterNameAndForceCluster) {
  struct Case {
    const char* name;
    std::string host;
    std::string master_name;
    bool force_cluster;
    RedisMode want;
  };
  const Case cases[] = {
      {"one address", "127.0.0.1:6379", "", false, RedisMode::kSingle},
      {"empty host", "", "", false, RedisMode::kSingle},
      {"two addresses", "10.0.0.1:6379,10.0.0.2:6379", "", false, RedisMode::kCluster},
      {"two sentinels", "10.0.0.1:6379,10.0.0.2:6379", "mymaster", false, RedisMode::kSentinel},
      {"one sentinel", "10.0.0.1:26379", "mymaster", false, RedisMode::kSentinel},
      {"forced with one seed", "10.0.0.1:6379", "", true, RedisMode::kCluster},
      {"forced wins over master", "10.0.0.1:6379", "mymaster", true, RedisMode::kCluster},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.host = c.host;
    cfg.master_name = c.master_name;
    cfg.force_cluster = c.force_cluster;
    EXPECT_EQ(SelectRedisMode(cfg), c.want);
  }
}

}  // namespace
}  // namespace portix::cache
