/*
 * Table-driven tests of the ParseValue overloads: accepted spellings, base prefixes, width limits,
 * duration units, list and map splitting, and the exact error messages. Each case checks either
 * the parsed value or that the call failed. Several tests start the target at a sentinel, so a
 * write on failure, or a missing write on success, would show.
 */
#include "pkg/conf/value.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace portix::conf {
namespace {

using namespace std::chrono_literals;

TEST(ParseValueTest, Booleans) {
  struct Case {
    std::string_view text;
    bool ok;
    bool want;
  };
  const Case cases[] = {
      {"1", true, true},       {"t", true, true},      {"T", true, true},
      {"TRUE", true, true},    {"true", true, true},   {"True", true, true},
      {"0", true, false},      {"f", true, false},     {"F", true, false},
      {"FALSE", true, false},  {"false", true, false}, {"False", true, false},
      {"yes", false, false},   {"tRUE", false, false}, {"2", false, false},
      {" true", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starting at the opposite of the wanted value makes a success that never writes out fail the
    // check.
    bool got = !c.want;
    const Error err = ParseValue(c.text, got);
    EXPECT_EQ(err.ok(), c.ok) << err.message();
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(ParseValueTest, SignedIntegersWithBasePrefixesAndRanges) {
  struct Case {
    std::string_view text;
    bool ok;
    int64_t want;
  };
  // "017" is octal 15, while "08" fails because 8 is not an octal digit. "9223372036854775808" is
  // 2^63, one past INT64_MAX, yet with a minus sign it is exactly INT64_MIN.
  const Case cases[] = {
      {"0", true, 0},
      {"262144", true, 262144},
      {"-42", true, -42},
      {"+7", true, 7},
      {"0x1F", true, 31},
      {"0X1f", true, 31},
      {"0o17", true, 15},
      {"017", true, 15},
      {"0b101", true, 5},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"08", false, 0},
      {"0x", false, 0},
      {"12abc", false, 0},
      {"1.5", false, 0},
      {"", false, 0},
      {"-", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // 99 is not the value of any failing case, so any write on failure would show.
    int64_t got = 99;
    const Error err = ParseValue(c.text, got);
    EXPECT_EQ(err.ok(), c.ok) << err.message();
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    }
    if (!c.ok) {
      EXPECT_EQ(got, 99) << "a failed parse must leave the value unchanged";
    }
  }
}

TEST(ParseValueTest, NarrowIntegerWidthsAreRangeChecked) {
  // int8_t has 7 value digits plus the sign, so it is checked against 8 bits: -128 to 127.
  int8_t i8 = 0;
  EXPECT_TRUE(ParseValue("127", i8).ok());
  EXPECT_EQ(i8, 127);
  EXPECT_FALSE(ParseValue("128", i8).ok());
  EXPECT_TRUE(ParseValue("-128", i8).ok());
  EXPECT_EQ(i8, -128);
  EXPECT_FALSE(ParseValue("-129", i8).ok());

  uint16_t u16 = 0;
  // Base prefixes apply to unsigned targets too.
  EXPECT_TRUE(ParseValue("0xffff", u16).ok());
  EXPECT_EQ(u16, 0xffff);
  EXPECT_FALSE(ParseValue("65536", u16).ok());
  // Fails as syntax, not range, because the unsigned parser does not strip '-'.
  EXPECT_FALSE(ParseValue("-1", u16).ok());

  uint64_t u64 = 0;
  // For 64 bits the bound comes from from_chars itself: one past UINT64_MAX overflows.
  EXPECT_TRUE(ParseValue("18446744073709551615", u64).ok());
  EXPECT_EQ(u64, UINT64_MAX);
  EXPECT_FALSE(ParseValue("18446744073709551616", u64).ok());
}

TEST(ParseValueTest, DurationsNeedUnits) {
  struct Case {
    std::string_view text;
    bool ok;
    Duration want;
  };
  // "0" is the one bare number allowed; "1.5s" shows that a fraction works with a unit.
  const Case cases[] = {
      {"5m", true, 5min}, {"1h30m", true, 90min}, {"100ms", true, 100ms},   {"1.5s", true, 1500ms},
      {"0", true, 0s},    {"300", false, 0s},     {"5 minutes", false, 0s}, {"", false, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Duration got = 7s;
    const Error err = ParseValue(c.text, got);
    EXPECT_EQ(err.ok(), c.ok) << err.message();
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(ParseValueTest, FailuresSayWhatIsWrongWithTheValue) {
  struct Case {
    std::string name;
    std::function<Error()> parse;
    std::string message;
  };
  // The targets live outside the lambdas, so each parse writes into a real variable of the type
  // under test.
  int64_t i64 = 0;
  int8_t i8 = 0;
  uint16_t u16 = 0;
  bool flag = false;
  double number = 0;
  Duration d{};
  // "0x" reports syntax rather than range, and "-1" for a uint16_t reports syntax, following the
  // order of the checks in ParseMagnitude.
  const Case cases[] = {
      {"integer syntax", [&] { return ParseValue("12abc", i64); }, "\"12abc\" is not an integer"},
      {"bare base prefix", [&] { return ParseValue("0x", i64); }, "\"0x\" is not an integer"},
      {"signed range", [&] { return ParseValue("9223372036854775808", i64); },
       "\"9223372036854775808\" is out of range for a 64-bit signed integer"},
      {"narrow signed range", [&] { return ParseValue("128", i8); },
       "\"128\" is out of range for an 8-bit signed integer"},
      {"unsigned range", [&] { return ParseValue("65536", u16); },
       "\"65536\" is out of range for a 16-bit unsigned integer"},
      {"negative unsigned", [&] { return ParseValue("-1", u16); },
       "\"-1\" is not an unsigned integer"},
      {"boolean", [&] { return ParseValue("yes", flag); },
       "\"yes\" is not a boolean (use true or false, 1 or 0, t or f)"},
      {"number", [&] { return ParseValue("1,5", number); }, "\"1,5\" is not a number"},
      {"duration without unit", [&] { return ParseValue("300", d); },
       "duration \"300\" has no unit (use ns, us, ms, s, m or h, as in 1h30m)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = c.parse();
    // ASSERT stops the case so that message() is never compared for a parse that succeeded.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.message);
  }
}

TEST(ParseValueTest, ListsAreSplitOnCommasAndTrimmed) {
  std::vector<std::string> got;
  ASSERT_TRUE(ParseValue("stdout, file", got).ok());
  EXPECT_EQ(got, (std::vector<std::string>{"stdout", "file"}));
  // Blanks around each item are trimmed, and the second call replaces the first list rather than
  // extending it.
  ASSERT_TRUE(ParseValue("  a ,b,  c  ", got).ok());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(ParseValue("single", got).ok());
  EXPECT_EQ(got, (std::vector<std::string>{"single"}));
}

TEST(ParseValueTest, MapsArePairsOfKeyAndValue) {
  std::map<std::string, std::string> got;
  // Blanks around keys and values are trimmed, and only the first colon in a pair splits it.
  ASSERT_TRUE(ParseValue("a:1, b : two,url:http://x:8", got).ok());
  EXPECT_EQ(got,
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "two"}, {"url", "http://x:8"}}));
  // A failure partway leaves the earlier map untouched, even though "a:1" parsed before "broken".
  got = {{"keep", "me"}};
  EXPECT_FALSE(ParseValue("a:1,broken", got).ok());
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"keep", "me"}}));
}

TEST(ParseValueTest, Floats) {
  double got = 0;
  ASSERT_TRUE(ParseValue("0.25", got).ok());
  EXPECT_DOUBLE_EQ(got, 0.25);
  ASSERT_TRUE(ParseValue("-1e3", got).ok());
  EXPECT_DOUBLE_EQ(got, -1000);
  // Text after a valid number fails the whole value.
  EXPECT_FALSE(ParseValue("1.5x", got).ok());
}

}  // namespace
}  // namespace portix::conf
