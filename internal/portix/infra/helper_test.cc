#include "internal/portix/infra/helper.h"

#include <gtest/gtest.h>

namespace portix::infra {
namespace {

namespace db = framework::database;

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
  for (Case tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [text, args] = buildWhereArrayCondition(tc.values, tc.columns);
    EXPECT_EQ(text, tc.want);
    EXPECT_EQ(args.size(), tc.want_args);
  }
}

TEST(PagingClauseTest, OnlyWithALimit) {
  EXPECT_EQ(PagingClause("a.creation_time", entity::Paging{}), "");
  EXPECT_EQ(PagingClause("a.creation_time", entity::Paging{.Offset = 5, .Limit = 0}), "");
  EXPECT_EQ(PagingClause("a.creation_time", entity::Paging{.Offset = 20, .Limit = 10}),
            " ORDER BY a.creation_time ASC LIMIT 20,10");
}

}  // namespace
}  // namespace portix::infra
