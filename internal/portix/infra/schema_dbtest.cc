// The development schema (scripts/schema) serves the store's lookups through indexes: EXPLAIN of
// the statements the repositories run names an index, and the retention delete of terminal
// access records does not hold up new records while it runs.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core-framework/middleware/database/database.h"
#include "test/support/test_database.h"

namespace portix::infra {
namespace {

namespace db = framework::database;
using namespace std::chrono_literals;

class SchemaTest : public ::testing::Test {
 protected:
  // Resets the database so each test starts from the same rows; the delete test depends on exactly
  // the first day's 24 records being the oldest.
  void SetUp() override {
    tdb_ = test::TestDatabase::Get("portix_dbtest_schema");
    ASSERT_NE(tdb_, nullptr);
    ASSERT_TRUE(tdb_->Reset().ok());
    Result<std::shared_ptr<db::DB>> opened = tdb_->Open();
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    db_ = *opened;
    // 300 access records, one per hour from 2024-05-01 00:00 on; 50 hosts; 50 users.
    for (int i = 0; i < 300; ++i) {
      // The day is 1 + i / 24 and the hour is i % 24, so record 30 lands on day 2 at 06:00 and
      // each day holds 24 records.
      Exec(
          "INSERT INTO access_tohost_info (id, devsn, uid, access_status, access_time) VALUES "
          "(?, ?, ?, 1, ?)",
          {fmt::format("a{}", i), fmt::format("sn{}", i % 50), fmt::format("u{}", i % 50),
           fmt::format("2024-05-{:02} {:02}:00:00", 1 + i / 24, i % 24)});
    }
    for (int i = 0; i < 50; ++i) {
      Exec("INSERT INTO terminal_host (id, xrt_fqdn, devsn) VALUES (?, ?, ?)",
           {fmt::format("h{}", i), fmt::format("host{}.example", i), fmt::format("sn{}", i)});
      Exec("INSERT INTO terminal_user (id, uid, principal) VALUES (?, ?, ?)",
           {fmt::format("u{}", i), fmt::format("user{}", i), fmt::format("user{}@EXAMPLE", i)});
    }
    // Refreshes the statistics of the freshly loaded tables, so the EXPLAIN plans below rest on
    // these rows rather than on empty-table estimates.
    Exec("ANALYZE TABLE access_tohost_info, terminal_host, terminal_user");
  }

  // The ASSERT only ends this helper, so SetUp keeps inserting after a failed row and each failure
  // is reported with its own statement.
  void Exec(std::string_view sql, std::initializer_list<db::Value> args = {}) {
    Result<db::ExecResult> r = db_->ExecContext(ctx_, sql, args);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }

  test::TestDatabase* tdb_ = nullptr;
  std::shared_ptr<db::DB> db_;
  Context ctx_;
};

// The key EXPLAIN names for `table`, empty when it reads the table without one.
std::string KeyFor(db::DB& handle, std::string_view statement, std::vector<db::Value> args,
                   std::string_view table) {
  // EXPLAIN runs with the same arguments the statement would get.
  Result<std::unique_ptr<db::Rows>> rows =
      handle.QueryxContext(Context(), fmt::format("EXPLAIN {}", statement), args);
  EXPECT_TRUE(rows.has_value()) << rows.error().message();
  if (!rows) return {};
  // Reads each plan row as ten nullable columns, taking the table from the third, the access type
  // from the fourth and the key from the sixth; a NULL key means no index was chosen.
  std::vector<std::optional<std::string>> cols(10);
  std::vector<db::Dest> dest;
  for (auto& c : cols) dest.emplace_back(&c);
  std::string key;
  std::vector<std::string> plan;
  while ((*rows)->Next()) {
    EXPECT_TRUE((*rows)->Scan(dest).ok());
    plan.push_back(fmt::format("table={} type={} key={}", cols[2].value_or("-"),
                               cols[3].value_or("-"), cols[5].value_or("-")));
    // With several plan rows, as the subquery on area gives in the first case, only rows for the
    // named table set the key, and the last of those rows wins.
    if (cols[2] == std::string(table)) key = cols[5].value_or("");
  }
  EXPECT_TRUE((*rows)->Err().ok()) << (*rows)->Err().message();
  // An empty key fails the test with the whole plan printed, so a table scan shows what the
  // planner chose instead.
  if (key.empty()) ADD_FAILURE() << "plan: " << ::testing::PrintToString(plan);
  return key;
}

TEST_F(SchemaTest, LookupsOfTheStoreUseIndexes) {
  struct Case {
    std::string name;
    std::string statement;  // as the repository runs it
    std::vector<db::Value> args;
    std::string table;  // as the statement names it
    std::string key;
  };
  // The first case names its table by the alias a because EXPLAIN reports aliases.
  const std::vector<Case> cases = {
      {"hourly access statistics",
       "SELECT a.id,a.devsn,a.uid,a.area_id,a.area_ipa_unique_id,a.access_status,a.access_time,"
       "a.area_path,(select id from area where path= a.area_path ) as area_path_id FROM "
       "access_tohost_info AS a  WHERE a.access_time >= ? AND a.access_time <= ?",
       {"2024-05-10 08:00:00", "2024-05-10 08:59:59"},
       "a",
       "idx_access_tohost_access_time"},
      {"retention delete",
       "DELETE FROM access_tohost_info WHERE access_time < ? ",
       {"2024-05-02 00:00:00"},
       "access_tohost_info",
       "idx_access_tohost_access_time"},
      {"host by name",
       "SELECT id, xrt_fqdn, ip, devsn, xrt_registry_status, xrt_host_time, is_enabled, mac, "
       "kernel, client_version, last_login_time, operating_system, online_status, "
       "local_user_status, login_user, cpuframework, is_deleted FROM terminal_host WHERE "
       "xrt_fqdn = ?",
       {"host7.example"},
       "terminal_host",
       "idx_terminal_host_xrt_fqdn"},
      {"user by principal",
       "SELECT id, uid, uid_number,gid_number, display_name, is_enabled,xrt_ipa_unique_id, "
       "xrt_user_time, ds_name, home_dir, shell, `groups`, `gender`, birthday, id_card, "
       "update_time,principal,login_config FROM terminal_user WHERE principal = ?",
       {"user7@EXAMPLE"},
       "terminal_user",
       "idx_terminal_user_principal"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(KeyFor(*db_, tc.statement, tc.args, tc.table), tc.key);
  }
}

TEST_F(SchemaTest, InsertWhileTheRetentionDeleteRunsGoesInAtOnce) {
  Result<std::shared_ptr<db::Tx>> tx = db_->BeginTxx(ctx_);
  ASSERT_TRUE(tx.has_value()) << tx.error().message();
  // The cutoff is the second day's midnight, so records 0 to 23 are deleted, which gives the 24
  // checked below.
  Result<db::ExecResult> deleted = (*tx)->ExecContext(
      ctx_, "DELETE FROM access_tohost_info WHERE access_time < ? ", {"2024-05-02 00:00:00"});
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  EXPECT_EQ(deleted->RowsAffected().value(), 24);
  // The delete holds its locks until it commits; a new record must not wait for them. The bound
  // is far below the server's lock-wait time-out.
  auto [bounded, cancel] = Context().WithTimeoutCancel(3s);
  // The insert runs on the handle outside tx, so only the delete's locks could hold it back; the
  // time-out turns such a wait into a failed insert instead of a hung test.
  Result<db::ExecResult> inserted = db_->ExecContext(
      bounded,
      "INSERT INTO access_tohost_info (id, devsn, uid, access_status, access_time) VALUES (?, ?, "
      "?, 1, ?)",
      {"new", "sn1", "u1", "2024-06-01 00:00:00"});
  // Releases the time-out context once the insert has returned.
  cancel();
  EXPECT_TRUE(inserted.has_value()) << inserted.error().message();
  // Committing ends the delete's locks only after the insert has already gone in.
  EXPECT_TRUE((*tx)->Commit().ok());
}

}  // namespace
}  // namespace portix::infra
