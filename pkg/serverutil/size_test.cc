/*
 * Checks ParseSize against two tables: accepted texts with exact byte counts, covering both bases,
 * letter case, one space, fractions cut down and a negative value, and rejected texts such as a
 * double space, a trailing space, a plus sign and an overflowing 16Ei.
 */
#include "pkg/serverutil/size.h"

#include <gtest/gtest.h>

namespace portix::serverutil {
namespace {

TEST(ParseSizeTest, UnitsAndForms) {
  struct Case {
    std::string_view text;
    int64_t want;
  };
  const Case cases[] = {
      {"1G", 1000000000},
      {"1Gi", 1073741824},
      {"1GiB", 1073741824},
      {"1gib", 1073741824},
      {"1GB", 1000000000},
      {"1 G", 1000000000},
      {"512", 512},
      {"512B", 512},
      {"512 b", 512},
      {"1.5K", 1500},
      {"1.5Ki", 1536},
      {"0.0001K", 0},
      {"2M", 2000000},
      {"2Mi", 2097152},
      {"1T", 1000000000000},
      {"1Pi", 1125899906842624},
      {"1E", 1000000000000000000},
      {"-1K", -1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<int64_t> got = ParseSize(c.text);
    // A case that fails to parse prints the error's message.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseSizeTest, RejectsOtherTexts) {
  for (std::string_view text :
       {"", "G", "1X", "1  G", "1GiBB", "1.G", "1iB", "abc", "16Ei", "1GB ", "+1G", "1e3"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseSize(text).has_value());
  }
}

}  // namespace
}  // namespace portix::serverutil
