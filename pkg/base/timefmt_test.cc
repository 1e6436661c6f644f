/*
 * Table tests of FormatDuration and ParseDuration, including the exact text of each parse error.
 * RFC 3339 output is checked under time zones set through TZ.
 */
#include "pkg/base/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace portix {
namespace {

using namespace std::chrono_literals;

// 1h shows that minutes and seconds are always written under hours, and 1100ns shows the µs unit
// with a fraction.
TEST(DurationTest, Format) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\u00b5s"},
      {500ms, "500ms"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {5min, "5m0s"},
      {-90s, "-1m30s"},
      {2h + 3min + 4s + 5ms, "2h3m4.005s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

// The cases cover signs, a bare leading point, both spellings of micro and several units in one
// text.
TEST(DurationTest, Parse) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", 0ns},       {"5m", 5min},   {"1h30m", 90min}, {"1.5s", 1500ms},
      {"100ms", 100ms}, {"-2m", -2min}, {"1us", 1us},     {"1\u00b5s", 1us},
      {"3ns", 3ns},     {"+10s", 10s},  {".5s", 500ms},   {"1h1m1s1ms", 1h + 1min + 1s + 1ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // Failures say what is wrong with the text, in the service's own words.
  const std::pair<const char*, const char*> bad[] = {
      {"300", "duration \"300\" has no unit (use ns, us, ms, s, m or h, as in 1h30m)"},
      {"1h30", "duration \"1h30\" has no unit (use ns, us, ms, s, m or h, as in 1h30m)"},
      {"1x", "duration \"1x\" has an unknown unit \"x\" (use ns, us, ms, s, m or h)"},
      {"", "\"\" is not a duration (a number with a unit, as in 1h30m)"},
      {"s", "\"s\" is not a duration (a number with a unit, as in 1h30m)"},
      {"1.s.", "\"1.s.\" is not a duration (a number with a unit, as in 1h30m)"},
      {"abc", "\"abc\" is not a duration (a number with a unit, as in 1h30m)"},
      {"-", "\"-\" is not a duration (a number with a unit, as in 1h30m)"},
      {"9999999999h", "duration \"9999999999h\" is out of range (at most 2562047h47m16s)"},
  };
  // Each message is matched exactly, so a change to the wording in ParseDuration must be made here
  // too.
  for (const auto& [text, message] : bad) {
    SCOPED_TRACE(text);
    Result<Duration> got = ParseDuration(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), message);
  }
}

// Second 1714552200 is 08:30:00 UTC, and Asia/Shanghai adds eight hours. tzset changes timezone
// and tzname, which makes TextOfSecond remake its cached local text.
TEST(TimeTest, RFC3339NanoTrimsFraction) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  SystemTime t = SystemTime(std::chrono::seconds(1714552200)) + 123ms;
  EXPECT_EQ(FormatRFC3339Nano(t), "2024-05-01T16:30:00.123+08:00");
  EXPECT_EQ(FormatRFC3339NanoUTC(t), "2024-05-01T08:30:00.123Z");
  EXPECT_EQ(FormatRFC3339NanoUTC(SystemTime(std::chrono::seconds(1714552200)) + 1ns),
            "2024-05-01T08:30:00.000000001Z");
  // The zone stays UTC for the rest of the process. A zero local offset is written as "Z".
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339Nano(SystemTime(std::chrono::seconds(1714552200))),
            "2024-05-01T08:30:00Z");
}

}  // namespace
}  // namespace portix
