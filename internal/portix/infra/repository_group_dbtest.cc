/*
 * Runs the user group repository against a real test database, once for each driver. The tests
 * cover reads by id and by name of every column, NULL and deleted rows, and the not-exists code.
 * They also cover creation-time filtering and paging with counts, batch reads of a few ids and of
 * more than one statement takes, reads inside a transaction, and failures on a closed handle.
 * SetUp resets the database and builds a fresh repository from only the database client and a
 * debug-level test logger, whose lines Logged searches.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core-framework/middleware/database/database.h"
#include "internal/portix/entity/err_code.h"
#include "internal/portix/infra/repository_group.h"
#include "test/support/database_drivers.h"
#include "test/support/test_database.h"

namespace portix::infra {
namespace {

namespace db = framework::database;
using entity::ErrCode;
using entity::UserGroup;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// An instant the given number of seconds after the clock's epoch. Creation times are stored and
// compared in this form.
SystemTime At(int64_t seconds) { return SystemTime(std::chrono::seconds(seconds)); }

// The base instant: InsertFive places g1 through g5 at kT0+60, kT0+120 and so on up to kT0+300.
constexpr int64_t kT0 = 1714523400;

class UserGroupRepositoryTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    tdb_ = test::TestDatabase::Get("portix_dbtest_group");
    ASSERT_NE(tdb_, nullptr);
    // Each test starts from a reset database, so InsertFive's rows are the only groups unless a
    // test adds its own.
    ASSERT_TRUE(tdb_->Reset().ok());
    Result<std::shared_ptr<db::DB>> opened = tdb_->Open(GetParam());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    db_ = *opened;
    logs_ = logger::NewTestLogger(logger::Level::kDebug);
    RepositoryBuildParameter p;
    p.DatabaseClient = db_;
    p.Logger = logs_.logger;
    // value() expects a repository, which NewUserGroupRepository always gives. Scope, RedisClient
    // and IdGenerator stay default.
    groups_ = NewUserGroupRepository(p).value();
  }

  // Groups g1..g5 created one minute apart; g2 has every nullable column NULL.
  void InsertFive() {
    for (int i = 1; i <= 5; ++i) {
      const std::string id = "g" + std::to_string(i);
      // g2 gets NULL in pid, path, comment and ds_name, and every other group gets "x-g<i>", so g3
      // reads back "x-g3".
      db::Value nullable = i == 2 ? db::Value() : db::Value("x-" + id);
      // For g3 this stores order 30, path_id 3, created_by_user_id 7 and creation at kT0+180. Only
      // g5 has is_deleted = 1.
      Exec(
          "INSERT INTO terminal_user_group (id, name, pid, `order`, path_id, path, "
          "created_by_user_id, creation_time, `comment`, ds_name, is_deleted) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {id, "name-" + id, nullable, i * 10, i, nullable, 7, At(kT0 + 60 * i), nullable, nullable,
           i == 5 ? 1 : 0});
    }
  }

  void Exec(std::string_view sql, std::initializer_list<db::Value> args = {}) {
    Result<db::ExecResult> r = db_->ExecContext(ctx_, sql, args);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }

  static std::vector<std::string> Ids(const std::vector<UserGroup>& list) {
    std::vector<std::string> ids;
    for (const UserGroup& g : list) ids.push_back(g.ID);
    return ids;
  }

  bool Logged(std::string_view level, std::string_view msg) const {
    // A line matches only when both its JSON level field and its msg field match, so both must
    // come from the same log call.
    for (const std::string& line : logs_.sink->Lines()) {
      if (line.find(fmt::format("\"level\":\"{}\"", level)) != std::string::npos &&
          line.find(fmt::format("\"msg\":\"{}\"", msg)) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  Context ctx_;
  test::TestDatabase* tdb_ = nullptr;
  std::shared_ptr<db::DB> db_;
  logger::TestLogger logs_;
  std::shared_ptr<repository::UserGroupRepository> groups_;
};

TEST_P(UserGroupRepositoryTest, GetByIdAndNameReadEveryColumn) {
  InsertFive();
  // Both lookups must yield the same row, with every column mapped to its entity field.
  for (bool by_name : {false, true}) {
    SCOPED_TRACE(by_name ? "GetByName" : "GetById");
    Result<UserGroup> g =
        by_name ? groups_->GetByName(ctx_, "name-g3") : groups_->GetById(ctx_, "g3");
    ASSERT_TRUE(g.has_value()) << g.error().message();
    EXPECT_EQ(g->ID, "g3");
    EXPECT_EQ(g->Name, "name-g3");
    EXPECT_EQ(g->Pid, "x-g3");
    EXPECT_EQ(g->Order, 30);
    EXPECT_EQ(g->PathId, 3);
    EXPECT_EQ(g->Path, "x-g3");
    EXPECT_EQ(g->CreateByUserId, 7);
    EXPECT_EQ(g->CreateTime, At(kT0 + 180));
    EXPECT_EQ(g->Comment, "x-g3");
    EXPECT_EQ(g->Dsname, "x-g3");
    EXPECT_EQ(g->IsDelete, 0);
  }
  // NULL in the nullable columns reads as empty text.
  Result<UserGroup> g2 = groups_->GetById(ctx_, "g2");
  ASSERT_TRUE(g2.has_value()) << g2.error().message();
  EXPECT_EQ(g2->Pid, "");
  EXPECT_EQ(g2->Path, "");
  EXPECT_EQ(g2->Comment, "");
  EXPECT_EQ(g2->Dsname, "");
  // A deleted group is read as stored.
  Result<UserGroup> g5 = groups_->GetById(ctx_, "g5");
  ASSERT_TRUE(g5.has_value());
  EXPECT_EQ(g5->IsDelete, 1);
}

TEST_P(UserGroupRepositoryTest, MissingGroupIsTheBareNotExistsCode) {
  InsertFive();
  for (bool by_name : {false, true}) {
    SCOPED_TRACE(by_name ? "GetByName" : "GetById");
    Result<UserGroup> g =
        by_name ? groups_->GetByName(ctx_, "nobody") : groups_->GetById(ctx_, "nobody");
    ASSERT_FALSE(g.has_value());
    const ErrCode* code = entity::FindErrCode(g.error());
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(*code, ErrCode::kUserGroupNotExists);
    EXPECT_EQ(g.error().message(), "user group not exists");  // the code itself, not wrapped
    EXPECT_FALSE(Is(g.error(), db::ErrNoRows));
  }
  // A missing group is logged twice: once as a warning by the row scan and once as an error by the
  // lookup method.
  EXPECT_TRUE(Logged("warn", "scan row get usergroup entity is not exists"));
  EXPECT_TRUE(Logged("error", "execute sql to query usergroup by Id failed"));
  EXPECT_TRUE(Logged("error", "execute sql to query usergroup by Name failed"));
}

TEST_P(UserGroupRepositoryTest, NullInARequiredColumnFailsTheRead) {
  // Other services own the table; a row they left incomplete must fail, not read as zero.
  Exec("ALTER TABLE terminal_user_group MODIFY `order` INT NULL");
  InsertFive();
  // With g4's order NULL, the single read, the list read and a batch that includes g4 each fail.
  Exec("UPDATE terminal_user_group SET `order` = NULL WHERE id = 'g4'");
  Result<UserGroup> g = groups_->GetById(ctx_, "g4");
  ASSERT_FALSE(g.has_value());
  // The single read is wrapped as a database error. The list and batch reads report scanRows'
  // server-internal error.
  EXPECT_TRUE(Is(g.error(), ErrCode::kDatabaseOperatorError));
  EXPECT_THAT(g.error().message(), HasSubstr("scan row get usergroup entity failed"));

  Result<std::vector<UserGroup>> list = groups_->QueryUserGroupByFilter(ctx_, {}, {});
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(Is(list.error(), ErrCode::kServerInternalError));
  EXPECT_THAT(list.error().message(),
              HasSubstr("scan query batch usergroup by Id sql rows failed"));

  Result<std::vector<UserGroup>> batch = groups_->BatchGetGroupById(ctx_, {"g1", "g4"});
  ASSERT_FALSE(batch.has_value());
  EXPECT_TRUE(Is(batch.error(), ErrCode::kServerInternalError));
  // The NULL is cleared first, so the ALTER back to NOT NULL finds no NULL row.
  Exec("UPDATE terminal_user_group SET `order` = 0 WHERE `order` IS NULL");
  Exec("ALTER TABLE terminal_user_group MODIFY `order` INT NOT NULL DEFAULT 0");
}

TEST_P(UserGroupRepositoryTest, QueryAndCountByCreationTime) {
  InsertFive();
  entity::UserGroupFilter only_end;
  // This matches groups at kT0+60 and kT0+120, since the end bound is inclusive.
  only_end.FilterEndCreateAt = At(kT0 + 120);
  entity::UserGroupFilter both;
  // kT0+120 to kT0+240 takes g2, g3 and g4. g5, at kT0+300, falls outside.
  both.FilterStartCreatedAt = At(kT0 + 120);
  both.FilterEndCreateAt = At(kT0 + 240);
  entity::UserGroupFilter update_only;
  // These update-time bounds would match nothing, but the repository ignores them, so all five
  // groups come back.
  update_only.FilterStartUpdateAt = At(kT0 + 1000);
  update_only.FilterEndUpdateAt = At(kT0 + 2000);
  entity::UserGroupFilter none_match;
  none_match.FilterStartCreatedAt = At(kT0 + 10000);

  struct Case {
    const char* name;
    entity::UserGroupFilter filter;
    entity::Paging paging;
    std::vector<std::string> want;  // in order when paged, any order otherwise
    int64_t count;
  } cases[] = {
      {"no filter, no paging", {}, {}, {"g1", "g2", "g3", "g4", "g5"}, 5},
      {"end bound only", only_end, {}, {"g1", "g2"}, 2},
      {"both bounds, inclusive", both, {}, {"g2", "g3", "g4"}, 3},
      {"update bounds are not used", update_only, {}, {"g1", "g2", "g3", "g4", "g5"}, 5},
      {"nothing matches", none_match, {}, {}, 0},
      {"page 2 of 2", {}, {.Offset = 2, .Limit = 2}, {"g3", "g4"}, 5},
      {"page within bounds", both, {.Offset = 1, .Limit = 10}, {"g3", "g4"}, 3},
      {"limit 0 ignores the offset",
       {},
       {.Offset = 20, .Limit = 0},
       {"g1", "g2", "g3", "g4", "g5"},
       5},
  };
  // A paged read is ordered by creation time and is checked in order, while an unpaged read is
  // checked as a set. The count ignores paging: "page 2 of 2" lists g3 and g4 but counts 5, and
  // offset 1 over g2..g4 leaves g3 and g4.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<UserGroup>> got = groups_->QueryUserGroupByFilter(ctx_, c.filter, c.paging);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    if (c.paging.Limit > 0) {
      EXPECT_THAT(Ids(*got), ElementsAreArray(c.want));
    } else {
      EXPECT_THAT(Ids(*got), ::testing::UnorderedElementsAreArray(c.want));
    }
    Result<int64_t> n = groups_->CountUserGroupByFilter(ctx_, c.filter);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(*n, c.count);
  }
}

TEST_P(UserGroupRepositoryTest, BatchGetById) {
  InsertFive();
  // An empty id list succeeds with an empty result.
  Result<std::vector<UserGroup>> empty = groups_->BatchGetGroupById(ctx_, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // The missing id adds nothing, and g4, listed twice in one IN list, comes back once.
  Result<std::vector<UserGroup>> got =
      groups_->BatchGetGroupById(ctx_, {"g4", "missing", "g1", "g4"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_THAT(Ids(*got), UnorderedElementsAre("g1", "g4"));
}

TEST_P(UserGroupRepositoryTest, BatchGetByMoreIdsThanOneStatementTakes) {
  InsertFive();
  // 66,000 ids, more than a statement's 65,535 placeholders; the stored ones far apart.
  std::vector<std::string> ids;
  for (int i = 0; i < 66000; ++i) ids.push_back("missing-" + std::to_string(i));
  ids[0] = "g4";
  ids[33000] = "g1";
  ids.back() = "g2";
  // Ids at the start, middle and end of the list must all be found, each once.
  Result<std::vector<UserGroup>> got = groups_->BatchGetGroupById(ctx_, ids);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_THAT(Ids(*got), UnorderedElementsAre("g1", "g2", "g4"));
}

TEST_P(UserGroupRepositoryTest, BoundCopyReadsInsideTheTransaction) {
  // The row exists only inside this uncommitted transaction.
  Result<std::shared_ptr<db::Tx>> tx = db_->BeginTxx(ctx_);
  ASSERT_TRUE(tx.has_value()) << tx.error().message();
  ASSERT_TRUE((*tx)
                  ->ExecContext(ctx_,
                                "INSERT INTO terminal_user_group (id, name, creation_time) "
                                "VALUES ('t1', 'in-tx', ?)",
                                {At(kT0)})
                  .has_value());
  // The bound copy runs its statements on the transaction, so it sees the uncommitted row.
  std::shared_ptr<repository::UserGroupRepository> bound = groups_->UseTransaction(*tx);
  Result<UserGroup> inside = bound->GetByName(ctx_, "in-tx");
  ASSERT_TRUE(inside.has_value()) << inside.error().message();
  EXPECT_EQ(inside->ID, "t1");
  // The repository it was made from still reads outside the transaction.
  EXPECT_FALSE(groups_->GetById(ctx_, "t1").has_value());
  ASSERT_TRUE((*tx)->Rollback().ok());
  EXPECT_FALSE(bound->GetById(ctx_, "t1").has_value());  // the transaction is over
}

TEST_P(UserGroupRepositoryTest, QueryFailuresWrapTheCause) {
  // Once the handle is closed, every method fails, which shows how each one wraps the cause.
  db_->Close();
  Result<std::vector<UserGroup>> list = groups_->QueryUserGroupByFilter(ctx_, {}, {});
  ASSERT_FALSE(list.has_value());
  EXPECT_THAT(list.error().message(), HasSubstr("query group failed: "));
  EXPECT_TRUE(Is(list.error(), db::ErrDBClosed));

  Result<int64_t> n = groups_->CountUserGroupByFilter(ctx_, {});
  ASSERT_FALSE(n.has_value());
  EXPECT_THAT(n.error().message(), HasSubstr("query groups failed: "));

  Result<std::vector<UserGroup>> batch = groups_->BatchGetGroupById(ctx_, {"g1"});
  ASSERT_FALSE(batch.has_value());
  EXPECT_TRUE(Is(batch.error(), ErrCode::kServerInternalError));
  EXPECT_TRUE(Is(batch.error(), db::ErrDBClosed));

  // GetById sees the failure only when it scans the row, so it carries the database-operator code.
  Result<UserGroup> one = groups_->GetById(ctx_, "g1");
  ASSERT_FALSE(one.has_value());
  EXPECT_TRUE(Is(one.error(), ErrCode::kDatabaseOperatorError));
}

// Each test runs once for every driver that test::DatabaseDrivers lists, named by
// test::DriverName.
INSTANTIATE_TEST_SUITE_P(Drivers, UserGroupRepositoryTest, test::DatabaseDrivers(),
                         test::DriverName);

}  // namespace
}  // namespace portix::infra
