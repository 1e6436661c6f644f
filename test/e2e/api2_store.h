#pragma once

// Direct reads and writes of a test database of the directory store: organizations with their
// counters, users with their links, and a check of every subtree counter.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core-framework/middleware/database/database.h"
#include "test/support/test_database.h"

namespace portix::e2e::api2 {

namespace db = framework::database;

// Direct access to the test database of this binary.
class Store {
 public:
  explicit Store(std::string_view prefix) {
    tdb_ = test::TestDatabase::Get(prefix);
    if (tdb_ == nullptr) return;
    Result<std::shared_ptr<db::DB>> opened = tdb_->Open("mysql");
    EXPECT_TRUE(opened) << opened.error().message();
    if (opened) db_ = *opened;
  }
  // A store over a handle of another server (no test database of its own: no name, no Reset).
  explicit Store(std::shared_ptr<db::DB> handle) : db_(std::move(handle)) {}
  bool ok() const { return db_ != nullptr; }
  const std::string& name() const { return tdb_->name(); }
  Error Reset() const { return tdb_->Reset(); }
  const std::shared_ptr<db::DB>& handle() const { return db_; }

  void Exec(std::string_view sql, std::initializer_list<db::Value> args = {}) {
    Result<db::ExecResult> r = db_->ExecContext(ctx_, sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  int64_t Int(std::string_view sql, std::initializer_list<db::Value> args = {}) {
    int64_t n = -1;
    db::Dest d[] = {&n};
    db::Row row = db_->QueryRowxContext(ctx_, sql, args);
    Error err = row.Scan(d);
    EXPECT_TRUE(err.ok()) << sql << ": " << err.message();
    return n;
  }
  std::string Text(std::string_view sql, std::initializer_list<db::Value> args = {}) {
    std::string s;
    db::Dest d[] = {&s};
    db::Row row = db_->QueryRowxContext(ctx_, sql, args);
    Error err = row.Scan(d);
    EXPECT_TRUE(err.ok()) << sql << ": " << err.message();
    return s;
  }

  // An organization with its counter row; `parent_path` is the parent's path (",1" for the root).
  void AddOrganization(std::string_view id, int64_t path_id, std::string_view parent_id,
                       std::string_view parent_path) {
    const std::string path = fmt::format("{},{}", parent_path, path_id);
    Exec(
        "INSERT INTO area (id, ipa_unique_id, name, path_id, path, pid, is_deleted) VALUES "
        "(?, ?, ?, ?, ?, ?, 0)",
        {std::string(id), "outer-" + std::string(id), "org-" + std::string(id), path_id, path,
         std::string(parent_id)});
    Exec(
        "INSERT INTO area_sum_relationships (id, area_id, children_exists, terminal_user_sum, "
        "terminal_host_sum) VALUES (?, ?, 0, 0, 0)",
        {"sum-" + std::string(id), std::string(id)});
  }

  // A user with a stored password, `groups` group links and, unless `org` is empty, an
  // organization link whose count is added along `org_path` (the organization's stored path).
  void AddUser(std::string_view id, std::string_view account, std::string_view outer_id,
               std::string_view org, std::string_view org_path, int groups = 2) {
    Exec(
        "INSERT INTO terminal_user (id, uid, xrt_ipa_unique_id, display_name, is_enabled) VALUES "
        "(?, ?, ?, ?, 1)",
        {std::string(id), std::string(account), std::string(outer_id), std::string(account)});
    Exec(
        "INSERT INTO terminal_user_authorization (uid, auth_source, passwd, encrypt_type) "
        "VALUES (?, '', 'digest', 1)",
        {std::string(account)});
    for (int g = 0; g < groups; ++g) {
      Exec(
          "INSERT INTO terminal_user_group_relationships (id, terminal_user_id, group_id) "
          "VALUES (?, ?, ?)",
          {fmt::format("gl-{}-{}", id, g), std::string(id), fmt::format("g{}", g)});
    }
    Exec(
        "INSERT INTO terminal_user_role_relations (subject_type, subject_id, object_id) VALUES "
        "(1, ?, 'role-1')",
        {std::string(id)});
    if (org.empty()) return;
    Exec(
        "INSERT INTO terminal_user_area_relationships (id, terminal_user_id, area_id) VALUES "
        "(?, ?, ?)",
        {"ol-" + std::string(id), std::string(id), std::string(org)});
    Exec(
        "UPDATE area_sum_relationships SET terminal_user_sum = terminal_user_sum + 1 WHERE "
        "area_id IN (SELECT id FROM area WHERE ? LIKE CONCAT(path, ',%') OR path = ?)",
        {std::string(org_path), std::string(org_path)});
  }

  int64_t UserSum(std::string_view org) {
    return Int("SELECT terminal_user_sum FROM area_sum_relationships WHERE area_id = ?",
               {std::string(org)});
  }

  // Every organization whose terminal_user_sum differs from the number of user links in its
  // subtree, as "id: stored != counted".
  std::vector<std::string> CounterMismatches() {
    std::vector<std::string> out;
    Result<std::unique_ptr<db::Rows>> rows = db_->QueryxContext(
        ctx_,
        "SELECT a.id, s.terminal_user_sum, (SELECT COUNT(*) FROM terminal_user_area_relationships "
        "r JOIN area o ON o.id = r.area_id WHERE o.path = a.path OR o.path LIKE CONCAT(a.path, "
        "',%')) FROM area a JOIN area_sum_relationships s ON s.area_id = a.id ORDER BY a.id");
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows) return {"query failed"};
    while ((*rows)->Next()) {
      std::string id;
      int64_t stored = 0;
      int64_t counted = 0;
      db::Dest d[] = {&id, &stored, &counted};
      Error err = (*rows)->Scan(d);
      EXPECT_TRUE(err.ok()) << err.message();
      if (stored != counted) out.push_back(fmt::format("{}: {} != {}", id, stored, counted));
    }
    EXPECT_TRUE((*rows)->Err().ok());
    (void)(*rows)->Close();
    return out;
  }

 private:
  Context ctx_;
  test::TestDatabase* tdb_ = nullptr;
  std::shared_ptr<db::DB> db_;
};

}  // namespace portix::e2e::api2
