// The start-up check of the key columns' collations against the test MariaDB: the shipped schema
// passes, and its key columns are exactly those the check knows; a key column that pads is
// refused with its table, column and collation and the collation to use.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core-framework/middleware/database/scan.h"
#include "internal/portix/infra/key_collation.h"
#include "test/support/test_database.h"

namespace portix::infra {
namespace {

namespace db = framework::database;
using ::testing::HasSubstr;

TEST(KeyCollationTest, RefusesKeyColumnsThatPad) {
  test::TestDatabase* tdb = test::TestDatabase::Get("portix_dbtest_key_collation");
  ASSERT_NE(tdb, nullptr);
  Result<std::shared_ptr<db::DB>> opened = tdb->Open();
  ASSERT_TRUE(opened) << opened.error().message();
  db::DB& handle = **opened;

  // The columns the shipped schema compares exactly are the key columns the check knows.
  std::set<std::string> exact;
  {
    Result<std::unique_ptr<db::Rows>> rows = handle.QueryxContext(
        Context(),
        "SELECT TABLE_NAME, COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
        "DATABASE() AND COLLATION_NAME = 'utf8mb4_nopad_bin'");
    ASSERT_TRUE(rows) << rows.error().message();
    std::string table, column;
    db::Dest d[] = {&table, &column};
    while ((*rows)->Next()) {
      ASSERT_TRUE((*rows)->Scan(d).ok());
      exact.insert(table + "." + column);
    }
  }
  std::set<std::string> known;
  for (const KeyColumn& k : KeyColumns()) known.insert(fmt::format("{}.{}", k.table, k.column));
  EXPECT_EQ(exact, known);
  EXPECT_TRUE(CheckKeyCollations(Context(), handle).ok());

  struct Case {
    std::string collation;
  };
  for (const Case& tc : {Case{"utf8mb4_bin"}, Case{"utf8mb4_general_ci"}}) {
    SCOPED_TRACE(tc.collation);
    ASSERT_TRUE(handle.ExecContext(
        Context(), fmt::format("ALTER TABLE uid_number_recorder MODIFY uid VARCHAR(255) COLLATE {} "
                               "NOT NULL",
                               tc.collation)));
    Error err = CheckKeyCollations(Context(), handle);
    ASSERT_FALSE(err.ok());
    EXPECT_THAT(err.message(),
                HasSubstr(fmt::format("uid_number_recorder.uid ({})", tc.collation)));
    EXPECT_THAT(err.message(), HasSubstr("give them the collation utf8mb4_nopad_bin"));
  }
  ASSERT_TRUE(handle.ExecContext(Context(),
                                 "ALTER TABLE uid_number_recorder MODIFY uid VARCHAR(255) COLLATE "
                                 "utf8mb4_nopad_bin NOT NULL"));
  EXPECT_TRUE(CheckKeyCollations(Context(), handle).ok());
}

}  // namespace
}  // namespace portix::infra
