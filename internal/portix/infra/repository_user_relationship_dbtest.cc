/*
 * Runs the group and organization link repositories against a real test database, once per driver
 * from test::DatabaseDrivers. SetUp resets the database for every test and opens it through that
 * test's driver. It then builds both repositories on one handle and one debug-level test logger,
 * with a counting id generator whose first ids the tests expect to be "10", "11" and "12". Tests
 * check stored rows through Count, log output through Logged, and the organization repository's
 * extra count through a cast to UserOrganizationRelationshipStore. Cases inside a test run in
 * order on the same rows, so each expectation depends on the ones before it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core-framework/middleware/database/database.h"
#include "internal/portix/entity/err_code.h"
#include "internal/portix/infra/repository_user_group_relationship.h"
#include "internal/portix/infra/repository_user_organization_relationship.h"
#include "test/support/counting_ids.h"
#include "test/support/database_drivers.h"
#include "test/support/test_database.h"

namespace portix::infra {
namespace {

namespace db = framework::database;
using entity::ErrCode;
using entity::UserGroupRelationship;
using entity::UserOrganizationRelationship;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

std::string ErrCodeText(ErrCode code) { return std::string(entity::ToError(code).message()); }

UserGroupRelationship GL(std::string id, std::string user, std::string group) {
  UserGroupRelationship l;
  l.ID = std::move(id);
  l.UserId = std::move(user);
  l.GroupId = std::move(group);
  return l;
}

UserOrganizationRelationship OL(std::string id, std::string user, std::string org) {
  UserOrganizationRelationship l;
  l.ID = std::move(id);
  l.UserId = std::move(user);
  l.OrganizationId = std::move(org);
  return l;
}

entity::UserGroupRelationshipFilter GF(std::vector<std::string> users,
                                       std::vector<std::string> groups) {
  entity::UserGroupRelationshipFilter f;
  f.UserIds = std::move(users);
  f.UserGroupIds = std::move(groups);
  return f;
}

entity::UserOrgaqnizationRelationshipFilter OF(std::vector<std::string> users,
                                               std::vector<std::string> orgs) {
  entity::UserOrgaqnizationRelationshipFilter f;
  f.UserIds = std::move(users);
  f.OrganizationIds = std::move(orgs);
  return f;
}

// The link repositories' suites run through the "mysql" driver and through the ODBC layer.
class LinkStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    tdb_ = test::TestDatabase::Get("portix_dbtest_user");
    ASSERT_NE(tdb_, nullptr);
    ASSERT_TRUE(tdb_->Reset().ok());
    Result<std::shared_ptr<db::DB>> opened = tdb_->Open(GetParam());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    db_ = *opened;
    logs_ = logger::NewTestLogger(logger::Level::kDebug);
    RepositoryBuildParameter p;
    p.DatabaseClient = db_;
    p.Logger = logs_.logger;
    p.IdGenerator = std::make_shared<test::CountingIds>(36);
    groups_ = NewUserGroupRelationshipRepository(p).value();
    orgs_ = NewUserOrganizationRelationshipRepository(p).value();
  }

  // Returns -1 when the scan fails, after recording a non-fatal failure, so a broken count shows
  // up as a mismatch rather than a crash.
  int64_t Count(std::string_view sql, std::initializer_list<db::Value> args = {}) {
    int64_t n = -1;
    db::Dest d[] = {&n};
    db::Row row = db_->QueryRowxContext(ctx_, sql, args);
    Error err = row.Scan(d);
    EXPECT_TRUE(err.ok()) << err.message();
    return n;
  }

  // Matches a line only if it holds both the quoted level and the exact msg field, so the logger
  // must write JSON with those keys; text that appears elsewhere in a line does not count.
  bool Logged(std::string_view level, std::string_view message) const {
    const std::string want_level = "\"level\":\"" + std::string(level) + "\"";
    const std::string want_msg = "\"msg\":\"" + std::string(message) + "\"";
    for (const std::string& line : logs_.sink->Lines()) {
      if (line.find(want_level) != std::string::npos && line.find(want_msg) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // Copies each link because Save may write a generated id back into it. An ASSERT here only ends
  // this helper, so the calling test goes on with the links saved so far.
  void SaveGroupLinks(const std::vector<UserGroupRelationship>& links) {
    for (UserGroupRelationship l : links) {
      Error err = groups_->Save(ctx_, l);
      ASSERT_TRUE(err.ok()) << err.message();
    }
  }

  template <class T>
  static std::vector<std::string> LinkIds(const std::vector<T>& links) {
    std::vector<std::string> ids;
    for (const T& l : links) ids.push_back(l.ID);
    return ids;
  }

  Context ctx_;
  test::TestDatabase* tdb_ = nullptr;
  std::shared_ptr<db::DB> db_;
  logger::TestLogger logs_;
  std::shared_ptr<repository::UserGroupRelationshipRepository> groups_;
  std::shared_ptr<repository::UserOrganizationRelationshipRepository> orgs_;
};

// Empty ids get "10" and "11" in save order and a given id is stored as is. A save whose id is
// already stored fails with kDatabaseOperatorError and the "insert relationship failed" message.
TEST_P(LinkStoreTest, GroupLinkSaveFillsABase36Id) {
  SaveGroupLinks({GL("", "u1", "g1"), GL("", "u1", "g2"), GL("given", "u2", "g1")});
  Result<std::vector<UserGroupRelationship>> links = groups_->GetByUserId(ctx_, "u1");
  ASSERT_TRUE(links.has_value()) << links.error().message();
  EXPECT_THAT(LinkIds(*links), UnorderedElementsAre("10", "11"));
  Result<UserGroupRelationship> given = groups_->GetById(ctx_, "given");
  ASSERT_TRUE(given.has_value()) << given.error().message();
  EXPECT_EQ(given->UserId, "u2");
  EXPECT_EQ(given->GroupId, "g1");
  Result<UserGroupRelationship> pair = groups_->GetByUserIdAndGroupId(ctx_, "u1", "g2");
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->ID, "11");

  // An id that is already stored is refused by the table.
  UserGroupRelationship taken = GL("given", "u3", "g3");
  Error dup = groups_->Save(ctx_, taken);
  EXPECT_TRUE(Is(dup, ErrCode::kDatabaseOperatorError));
  EXPECT_THAT(dup.message(), ::testing::StartsWith(ErrCodeText(ErrCode::kDatabaseOperatorError) +
                                                   " insert relationship failed "));
}

TEST_P(LinkStoreTest, GroupLinkSaveGivesTheGeneratedIdToTheCaller) {
  // The third generated id ("12") is taken already, so that save fails.
  SaveGroupLinks({GL("12", "u0", "g0")});
  struct Case {
    std::string name;
    UserGroupRelationship link;
    std::string want_id;
    bool want_ok;
  };
  // The fourth case draws the third generated id, which the row saved above already holds, so its
  // save fails yet the link still carries "12".
  const Case cases[] = {
      {"generated id", GL("", "u1", "g1"), "10", true},
      {"given id kept", GL("given", "u1", "g2"), "given", true},
      {"next generated id", GL("", "u1", "g3"), "11", true},
      {"generated id that is taken: the caller still learns it", GL("", "u1", "g4"), "12", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserGroupRelationship link = c.link;
    Error err = groups_->Save(ctx_, link);
    EXPECT_EQ(err.ok(), c.want_ok) << err.message();
    EXPECT_EQ(link.ID, c.want_id);
    EXPECT_EQ(link.UserId, c.link.UserId);
    EXPECT_EQ(link.GroupId, c.link.GroupId);
  }
  // Confirms that the failed fourth case left no row behind.
  EXPECT_EQ(Count("SELECT count(1) FROM terminal_user_group_relationships WHERE group_id = 'g4'"),
            0);
}

// Missing single reads of group links fail with both the database error code and ErrNoRows, while
// a user without links gets an empty list, unlike the organization repository's not-exists error.
TEST_P(LinkStoreTest, GroupLinkReadsOfMissingLinks) {
  std::vector<std::pair<std::string, Result<UserGroupRelationship>>> cases;
  cases.emplace_back("by id", groups_->GetById(ctx_, "nope"));
  cases.emplace_back("by user and group", groups_->GetByUserIdAndGroupId(ctx_, "u", "g"));
  for (const auto& [name, r] : cases) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrCode::kDatabaseOperatorError));
    EXPECT_TRUE(Is(r.error(), db::ErrNoRows));
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr(" query user from database failed: "));
  }
  Result<std::vector<UserGroupRelationship>> none = groups_->GetByUserId(ctx_, "nobody");
  ASSERT_TRUE(none.has_value());
  EXPECT_THAT(*none, IsEmpty());
}

TEST_P(LinkStoreTest, GroupLinkRemoval) {
  SaveGroupLinks(
      {GL("a", "u1", "g1"), GL("b", "u1", "g2"), GL("c", "u2", "g1"), GL("d", "u2", "g2")});
  struct Case {
    std::string name;
    UserGroupRelationship record;
    std::vector<std::string> left;
  };
  // Traced in order over a, b, c, d. The id is ignored, so the id-only and empty records remove
  // nothing. (u2,g2) removes d, and (c,u1) removes a and b despite the id c. u1 then has no links
  // left, which produces the warning checked below.
  const std::vector<Case> cases = {
      // The id takes no part: nothing runs.
      {"id only", GL("a", "", ""), {"a", "b", "c", "d"}},
      {"nothing set", {}, {"a", "b", "c", "d"}},
      {"user and group", GL("", "u2", "g2"), {"a", "b", "c"}},
      {"user only", GL("c", "u1", ""), {"c"}},
      {"user without links", GL("", "u1", ""), {"c"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Error err = groups_->Remove(ctx_, tc.record);
    ASSERT_TRUE(err.ok()) << err.message();
    Result<std::vector<UserGroupRelationship>> left = groups_->QueryRelationByFilter(ctx_, {});
    ASSERT_TRUE(left.has_value());
    EXPECT_THAT(LinkIds(*left), UnorderedElementsAreArray(tc.left));
  }
  EXPECT_TRUE(
      Logged("warn", "execute sql to remove user group relationship succeed but no rows affected"));
}

TEST_P(LinkStoreTest, GroupLinkFilter) {
  SaveGroupLinks(
      {GL("a", "u1", "g1"), GL("b", "u2", "g1"), GL("c", "u2", "g2"), GL("d", "u3", "g1")});
  struct Case {
    std::string name;
    entity::UserGroupRelationshipFilter filter;
    std::vector<std::string> want;
  };
  // "users and group" shows how the two lists combine: u1 or u2, together with g1, gives a and b
  // but not c.
  const std::vector<Case> cases = {
      {"all", {}, {"a", "b", "c", "d"}}, {"users", GF({"u2", "u3"}, {}), {"b", "c", "d"}},
      {"groups", GF({}, {"g2"}), {"c"}}, {"users and group", GF({"u1", "u2"}, {"g1"}), {"a", "b"}},
      {"no match", GF({"u9"}, {}), {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Result<std::vector<UserGroupRelationship>> got =
        groups_->QueryRelationByFilter(ctx_, tc.filter);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_THAT(LinkIds(*got), UnorderedElementsAreArray(tc.want));
  }
}

// The organization repository turns a missing row into kUserOrganizationRelationshipNotExists with
// an exact message, for both the user lookup and the id lookup.
TEST_P(LinkStoreTest, OrganizationLinkOfAUserWithoutOne) {
  Result<UserOrganizationRelationship> none = orgs_->GetByUserId(ctx_, "u1");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(Is(none.error(), ErrCode::kUserOrganizationRelationshipNotExists));
  EXPECT_EQ(none.error().message(),
            "GetByUserId not exist:" + ErrCodeText(ErrCode::kUserOrganizationRelationshipNotExists));
  Result<UserOrganizationRelationship> by_id = orgs_->GetById(ctx_, "nope");
  ASSERT_FALSE(by_id.has_value());
  EXPECT_EQ(by_id.error().message(),
            "GetById not exist:" + ErrCodeText(ErrCode::kUserOrganizationRelationshipNotExists));
  EXPECT_TRUE(Logged("warn", "GetByUserId IsNotExistsRowError"));
}

TEST_P(LinkStoreTest, OrganizationLinkSaveKeepsOneRowPerUser) {
  ASSERT_TRUE(orgs_->Save(ctx_, OL("l1", "u1", "o1")).ok());
  // The same link again: the update changes nothing and no second row is inserted.
  ASSERT_TRUE(orgs_->Save(ctx_, OL("l2", "u1", "o1")).ok());
  EXPECT_EQ(Count("SELECT count(1) FROM terminal_user_area_relationships"), 1);

  // A move keeps the link's id.
  ASSERT_TRUE(orgs_->Save(ctx_, OL("l3", "u1", "o2")).ok());
  Result<UserOrganizationRelationship> link = orgs_->GetByUserId(ctx_, "u1");
  ASSERT_TRUE(link.has_value()) << link.error().message();
  EXPECT_EQ(link->ID, "l1");
  EXPECT_EQ(link->OrganizationId, "o2");
  EXPECT_EQ(orgs_->GetById(ctx_, "l1")->UserId, "u1");
  EXPECT_EQ(Count("SELECT count(1) FROM terminal_user_area_relationships"), 1);

  // Another user gets a row of its own under the caller's id.
  ASSERT_TRUE(orgs_->Save(ctx_, OL("l4", "u2", "o2")).ok());
  EXPECT_EQ(orgs_->GetByUserId(ctx_, "u2")->ID, "l4");

  // CountTerminalUserById is not on the repository interface, so the test reaches it through the
  // store type. After the move, o2 has u1 and u2 and o1 has none.
  auto* store = dynamic_cast<UserOrganizationRelationshipStore*>(orgs_.get());
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->CountTerminalUserById(ctx_, "o2").value_or(-1), 2);
  EXPECT_EQ(store->CountTerminalUserById(ctx_, "o1").value_or(-1), 0);
}

TEST_P(LinkStoreTest, OrganizationLinkRemoval) {
  for (const char* user : {"u1", "u2", "u3"}) {
    // Saves l-u1 and l-u2 under o1 and l-u3 under o2.
    const std::string org = std::string(user) == "u3" ? "o2" : "o1";
    ASSERT_TRUE(orgs_->Save(ctx_, OL(std::string("l-") + user, user, org)).ok());
  }
  // An empty record is refused before any SQL runs.
  Error nil = orgs_->Remove(ctx_, {});
  EXPECT_EQ(nil.message(), "incorrect organization relationship: Nil");

  // The record read back deletes exactly its row; deleting it again only warns.
  Result<UserOrganizationRelationship> link = orgs_->GetByUserId(ctx_, "u1");
  ASSERT_TRUE(link.has_value());
  ASSERT_TRUE(orgs_->Remove(ctx_, *link).ok());
  EXPECT_EQ(Count("SELECT count(1) FROM terminal_user_area_relationships"), 2);
  ASSERT_TRUE(orgs_->Remove(ctx_, *link).ok());
  EXPECT_TRUE(Logged("warn", "del organization relationship failed: no affected rows"));

  // A stale record (organization changed since) deletes nothing.
  ASSERT_TRUE(orgs_->Remove(ctx_, OL("l-u3", "u3", "o1")).ok());
  EXPECT_EQ(Count("SELECT count(1) FROM terminal_user_area_relationships"), 2);

  // Only the organization: every link of it.
  ASSERT_TRUE(orgs_->Remove(ctx_, OL("", "", "o1")).ok());
  Result<std::vector<UserOrganizationRelationship>> left = orgs_->QueryRelationByFilter(ctx_, {});
  ASSERT_TRUE(left.has_value());
  EXPECT_THAT(LinkIds(*left), UnorderedElementsAre("l-u3"));
}

TEST_P(LinkStoreTest, OrganizationLinkFilter) {
  for (int i = 1; i <= 4; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(orgs_->Save(ctx_, OL("l" + n, "u" + n, i <= 2 ? "o1" : "o2")).ok());
  }
  struct Case {
    std::string name;
    entity::UserOrgaqnizationRelationshipFilter filter;
    std::vector<std::string> want;
  };
  // "users" includes u9, which matches nothing but does not empty the result; "users and
  // organization" keeps only l1 because u3's link is in o2.
  const std::vector<Case> cases = {
      {"all", {}, {"l1", "l2", "l3", "l4"}},
      {"users", OF({"u1", "u3", "u9"}, {}), {"l1", "l3"}},
      {"organizations", OF({}, {"o2"}), {"l3", "l4"}},
      {"users and organization", OF({"u1", "u3"}, {"o1"}), {"l1"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Result<std::vector<UserOrganizationRelationship>> got =
        orgs_->QueryRelationByFilter(ctx_, tc.filter);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_THAT(LinkIds(*got), UnorderedElementsAreArray(tc.want));
  }
}

// Copies bound to one transaction see their own writes before commit, and a rollback undoes both
// tables. After the rollback the bound copy fails with ErrTxDone instead of falling back to the
// plain handle.
TEST_P(LinkStoreTest, TransactionBoundCopiesRollBack) {
  Result<std::shared_ptr<db::Tx>> tx = db_->BeginTxx(ctx_);
  ASSERT_TRUE(tx.has_value());
  auto bound_groups = groups_->UseTransaction(*tx);
  auto bound_orgs = orgs_->UseTransaction(*tx);
  UserGroupRelationship link = GL("g", "u1", "g1");
  ASSERT_TRUE(bound_groups->Save(ctx_, link).ok());
  ASSERT_TRUE(bound_orgs->Save(ctx_, OL("o", "u1", "o1")).ok());
  EXPECT_TRUE(bound_orgs->GetByUserId(ctx_, "u1").has_value());
  ASSERT_TRUE((*tx)->Rollback().ok());
  EXPECT_EQ(Count("SELECT count(1) FROM terminal_user_group_relationships"), 0);
  EXPECT_EQ(Count("SELECT count(1) FROM terminal_user_area_relationships"), 0);
  EXPECT_TRUE(Is(bound_groups->Remove(ctx_, GL("", "u1", "")), db::ErrTxDone));
}

// Instantiates every test once per driver, each instance named by test::DriverName.
INSTANTIATE_TEST_SUITE_P(Drivers, LinkStoreTest, test::DatabaseDrivers(), test::DriverName);

}  // namespace
}  // namespace portix::infra
