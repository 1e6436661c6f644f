/*
 * Tests three Redis cache helpers. KeySlot is checked against cluster slot numbers, AppendRequest
 * against the exact request bytes it appends, and SelectRedisMode against the hosts, master-name
 * and force-cluster combinations. Each test is table-driven, and SCOPED_TRACE names the row that
 * fails.
 */
#include "pkg/cache/redis_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace portix::cache {
namespace {

// The table expects keys that share a non-empty first {tag} to hash only that tag, so all three
// user1000 keys land in 3443. An empty or unclosed tag makes the whole key hash.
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

TEST(AppendRequestTest, WritesAnArrayOfBulkStrings) {
  struct Case {
    const char* name;
    std::vector<std::string_view> words;
    std::string want;
  };
  // Each word is expected as $<byte length>, CR LF, the bytes and CR LF, after a *<count> header.
  // The last case shows that CR LF, NUL and '$' inside a word pass through as counted bytes. Its
  // explicit length 31 (4+9+10+8) keeps the embedded NUL in the expected string.
  const Case cases[] = {
      {"one word", {"PING"}, "*1\r\n$4\r\nPING\r\n"},
      {"set with expiry",
       {"SET", "k", "v", "EX", "5", "NX"},
       "*6\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n$2\r\nEX\r\n$1\r\n5\r\n$2\r\nNX\r\n"},
      {"empty word", {"GET", ""}, "*2\r\n$3\r\nGET\r\n$0\r\n\r\n"},
      {"bytes that mean something to the protocol",
       {"SET", "a\r\nb", std::string_view("\0$", 2)},
       std::string("*3\r\n$3\r\nSET\r\n$4\r\na\r\nb\r\n$2\r\n\0$\r\n", 31)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer starts non-empty, so each case also checks that AppendRequest appends after
    // existing text instead of replacing it.
    std::string out = "kept:";
    AppendRequest(out, c.words);
    EXPECT_EQ(out, "kept:" + c.want);
  }
  // Lengths of many digits.
  const std::string big(123456, 'x');
  std::string out;
  const std::string_view words[] = {big};
  AppendRequest(out, words);
  EXPECT_EQ(out, "*1\r\n$123456\r\n" + big + "\r\n");
}

TEST(SelectRedisModeTest, FollowsHostsMasterNameAndForceCluster) {
  struct Case {
    const char* name;
    std::string host;
    std::string master_name;
    bool force_cluster;
    RedisMode want;
  };
  // One address selects single mode and several select cluster. A master name selects sentinel
  // even with one address, and force_cluster wins over both.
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
