/*
 * Checks the locker's configuration defaults. parseDefault replaces a blank or empty key prefix
 * with the default prefix and trims whitespace from any other prefix. It replaces a timeout below
 * 500ms (zero included) with 30s and a retry interval below 10us with 100ms. The factory test
 * expects those substituted values in its one log line. The option test shows that options apply
 * in order, so a later option overwrites an earlier one of the same kind.
 */
#include "pkg/locker/locker.h"

#include <gtest/gtest.h>

namespace portix::locker {
namespace {

using namespace std::chrono_literals;

TEST(ParseDefaultTest, AppliesFloorsToTheSectionOnly) {
  struct Case {
    const char* name;
    RedisLockConfig in;
    RedisLockConfig want;
  };
  // The 500ms and 10us rows show that the floors are inclusive: a value equal to a floor is kept,
  // and only a smaller one is replaced.
  const Case cases[] = {
      {"defaults kept", {"PortixPackageLocker:", 30s, 100ms}, {"PortixPackageLocker:", 30s, 100ms}},
      {"blank prefix", {"   ", 30s, 100ms}, {"PortixPackageLocker:", 30s, 100ms}},
      {"empty prefix", {"", 30s, 100ms}, {"PortixPackageLocker:", 30s, 100ms}},
      {"prefix trimmed", {" \tjobs: \n", 30s, 100ms}, {"jobs:", 30s, 100ms}},
      {"timeout below 500ms", {"p:", 400ms, 100ms}, {"p:", 30s, 100ms}},
      {"timeout of 500ms", {"p:", 500ms, 100ms}, {"p:", 500ms, 100ms}},
      {"zero timeout", {"p:", 0s, 100ms}, {"p:", 30s, 100ms}},
      {"interval below 10us", {"p:", 1s, 9us}, {"p:", 1s, 100ms}},
      {"interval of 10us", {"p:", 1s, 10us}, {"p:", 1s, 10us}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedisLockConfig got = parseDefault(c.in);
    EXPECT_EQ(got.redis_key_prefix, c.want.redis_key_prefix);
    EXPECT_EQ(got.lock_default_timeout, c.want.lock_default_timeout);
    EXPECT_EQ(got.blocked_get_interval, c.want.blocked_get_interval);
  }
}

TEST(NewRedisLockManagerFactoryTest, LogsTheAppliedSettings) {
  auto [log, sink] = logger::NewTestLogger(logger::Level::kDebug, logger::Format::kJson);
  // The prefix is blank, 400ms is below the timeout floor and 9us is below the interval floor, so
  // the logged line must show only default values.
  auto factory = NewRedisLockManagerFactory({"  ", 400ms, 9us}, log, nullptr);
  ASSERT_TRUE(factory);
  std::vector<std::string> lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"level\":\"info\""), std::string::npos) << lines[0];
  // The quotes around the prefix sit inside the JSON msg string, so the encoder writes them as
  // backslash-escaped quotes. The search text has to match that escaped form.
  EXPECT_NE(lines[0].find("this application will use redis key lock prefix: "
                          "\\\"PortixPackageLocker:\\\" timeout: 30s blockInterval: 100ms"),
            std::string::npos)
      << lines[0];
}

TEST(OptionTest, LaterOptionsWin) {
  options o;
  // The middle option sets a different field, so it survives, while the 1s timeout is overwritten
  // by the later 100ms.
  for (const Option& opt : {WithTimeout(1s), WithBlockRetryInterval(5ms), WithTimeout(100ms)}) {
    opt(o);
  }
  EXPECT_EQ(o.timeout, 100ms);
  EXPECT_EQ(o.blockRetryInterval, 5ms);
}

}  // namespace
}  // namespace portix::locker
