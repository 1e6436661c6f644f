/*
 * Tests of the store's SQL helpers: equality conditions over column lists, the paging clause, and
 * strict decimal parsing with its error texts.
 */
#include "internal/portix/infra/helper.h"

#include <gtest/gtest.h>

#include <limits>

namespace portix::infra {
namespace {

namespace db = framework::database;

// A mismatch between values and columns, or no values at all, must give no text and no arguments
// rather than a partial condition.
TEST(BuildWhereArrayConditionTest, Texts) {
  struct Case {
    std::string name;
    std::vector<db::Value> values;
    std::vector<std::string> columns;
    std::string want;
    size_t want_args;
  };
  const std::vector<Case> cases = {
      {"no values", {}, {"id"}, "", 0},
      {"lengths differ", {"a", "b"}, {"id"}, "", 0},
      {"one column", {"a"}, {"id"}, "id = ? ", 1},
      {"two columns",
       {"a", "b"},
       {"id", "terminal_user_id"},
       "id = ? AND terminal_user_id = ? ",
       2},
  };
  // Each case is copied because buildWhereArrayCondition rewrites the columns it is given, and the
  // case list is const.
  for (Case tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [text, args] = buildWhereArrayCondition(tc.values, tc.columns);
    EXPECT_EQ(text, tc.want);
    EXPECT_EQ(args.size(), tc.want_args);
  }
}

// Paging appears only with a limit above 0; an offset alone produces nothing.
TEST(PagingClauseTest, OnlyWithALimit) {
  EXPECT_EQ(PagingClause("a.creation_time", entity::Paging{}), "");
  EXPECT_EQ(PagingClause("a.creation_time", entity::Paging{.Offset = 5, .Limit = 0}), "");
  EXPECT_EQ(PagingClause("a.creation_time", entity::Paging{.Offset = 20, .Limit = 10}),
            " ORDER BY a.creation_time ASC LIMIT 20,10");
}

// Only an optional "-" followed by digits is accepted; a plus sign, leading blank or hex prefix
// gives 0 and the "not an integer" error, and one past either end of the range gives that end with
// the out-of-range error.
TEST(ParseInt64Test, DecimalNumbersOnly) {
  struct Case {
    std::string text;
    int64_t want;
    std::string want_err;
  };
  const std::vector<Case> cases = {
      {"42", 42, ""},
      {"-7", -7, ""},
      {"9223372036854775807", 9223372036854775807, ""},
      {"", 0, R"("" is not an integer)"},
      {"12abc", 0, R"("12abc" is not an integer)"},
      {"+5", 0, R"("+5" is not an integer)"},
      {" 5", 0, R"(" 5" is not an integer)"},
      {"0x10", 0, R"("0x10" is not an integer)"},
      {"9223372036854775808", 9223372036854775807,
       R"("9223372036854775808" is out of range for a 64-bit signed integer)"},
      {"-9223372036854775809", std::numeric_limits<int64_t>::min(),
       R"("-9223372036854775809" is out of range for a 64-bit signed integer)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [got, err] = ParseInt64(c.text);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(err.message(), c.want_err);
  }
}

}  // namespace
}  // namespace portix::infra
