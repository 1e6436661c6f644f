// Organization removal and the chain sync of the sync service against the test MariaDB, through
// the real repositories: refusals, the rows and counters a removal changes, rollbacks, and chains
// that are stored whole or not at all.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/portix/entity/err_code.h"
#include "internal/portix/infra/repository.h"
#include "internal/portix/infra/repository_organization.h"
#include "internal/portix/infra/repository_organization_sum_relationship.h"
#include "internal/portix/service/service.h"
#include "test/e2e/api2_store.h"
#include "test/support/counting_ids.h"

namespace portix::service {
namespace {

using e2e::api2::Store;
using entity::ErrCode;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Runs RemoveOrganizationByOuterId and SyncOrganizationByPath on a real database that SetUp resets
// to the root organization alone, with id "1" and one counter row. Tests build trees with Chain
// and seed or break rows with raw SQL through the store. They check the results with the query
// helpers: IdOf, PathOf and Children read single rows, and TreeMismatches cross-checks every
// counter row against the paths. Lines reads back the service's JSON log lines, so tests can
// assert which steps ran and which transactions opened.
class OrganizationRemovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<Store>("portix_dbtest_org_removal");
    ASSERT_TRUE(store_->ok());
    // Reset before every test, so each one starts from the root alone.
    ASSERT_TRUE(store_->Reset().ok());
    // Debug level, so the Debug lines that Lines() filters on are recorded.
    logs_ = logger::NewTestLogger(logger::Level::kDebug);
    infra::RepositoryBuildParameter rp;
    rp.DatabaseClient = store_->handle();
    BuildParameter p;
    p.Logger = logs_.logger;
    p.DatabaseClient = store_->handle();
    p.IdGenerator = std::make_shared<test::CountingIds>(1000);
    // Matches the "1" that tests pass to Children, and is the id RemoveOrganizationByOuterId locks
    // the tree from.
    p.Config.RootOrganization.ID = "1";
    p.Config.DefaultOrganizationCreateByUserId = "1";
    p.Config.DefaultOrganizationCreateByUsername = "admin";
    p.OrganizationRepository = infra::NewOrganizationRepository(rp).value();
    p.OrganizationSumRelationshipRepository =
        infra::NewOrganizationSumRelationshipRepository(rp).value();
    svc_ = NewUserExtendSourceSyncService(std::move(p));
  }

  // The stored id of the organization with that outer id ("" when there is none).
  std::string IdOf(std::string_view outer_id) {
    // Counts first, so a missing organization gives "" without reaching the id query.
    if (store_->Int("SELECT COUNT(*) FROM area WHERE ipa_unique_id = ?", {std::string(outer_id)}) ==
        0) {
      return "";
    }
    return store_->Text("SELECT id FROM area WHERE ipa_unique_id = ?", {std::string(outer_id)});
  }
  std::string PathOf(std::string_view id) {
    return store_->Text("SELECT path FROM area WHERE id = ?", {std::string(id)});
  }
  int64_t Children(std::string_view id) {
    // children_exists counts every descendant, not only direct children, as TreeMismatches checks.
    return store_->Int("SELECT children_exists FROM area_sum_relationships WHERE area_id = ?",
                       {std::string(id)});
  }
  int64_t Organizations() { return store_->Int("SELECT COUNT(*) FROM area"); }
  int64_t CounterRows() { return store_->Int("SELECT COUNT(*) FROM area_sum_relationships"); }

  // Every organization whose child count differs from its number of descendants, and every
  // organization without exactly one counter row.
  std::vector<std::string> TreeMismatches() {
    std::vector<std::string> out;
    // Organizations with zero counter rows or with several.
    const int64_t without_counter = store_->Int(
        "SELECT COUNT(*) FROM area a WHERE (SELECT COUNT(*) FROM area_sum_relationships s WHERE "
        "s.area_id = a.id) <> 1");
    if (without_counter != 0) out.push_back(fmt::format("{} without one counter", without_counter));
    const int64_t orphans = store_->Int(
        "SELECT COUNT(*) FROM area_sum_relationships s WHERE NOT EXISTS (SELECT 1 FROM area a "
        "WHERE a.id = s.area_id)");
    if (orphans != 0) out.push_back(fmt::format("{} counters without organization", orphans));
    // children_exists must equal the number of organizations whose path extends this one's path
    // plus a comma; for root > A > B that is 2 for the root, 1 for A and 0 for B.
    const int64_t wrong = store_->Int(
        "SELECT COUNT(*) FROM area a JOIN area_sum_relationships s ON s.area_id = a.id WHERE "
        "s.children_exists <> (SELECT COUNT(*) FROM area d WHERE d.path LIKE CONCAT(a.path, "
        "',%'))");
    if (wrong != 0) out.push_back(fmt::format("{} wrong child counts", wrong));
    return out;
  }

  // The levels and messages of the service's lines of `method`, in order.
  std::vector<std::string> Lines(std::string_view method) const {
    std::vector<std::string> out;
    for (const std::string& line : logs_.sink->Lines()) {
      const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      // Skips lines that are not JSON and lines that carry a repository field, leaving the
      // service's own lines.
      if (j.is_discarded() || j.contains("repository")) continue;
      if (j.value("method", "") == method) {
        out.push_back(j.value("level", "") + " " + j.value("msg", ""));
      }
    }
    return out;
  }

  // Creates the chain top-down under the root; the outer ids are the names.
  void Chain(std::vector<std::string> names) {
    // The outer ids are the names themselves, so IdOf(name) finds each organization.
    Error err = svc_->SyncOrganizationByPath(ctx_, names, names);
    ASSERT_TRUE(err.ok()) << err.message();
  }

  Context ctx_;
  std::unique_ptr<Store> store_;
  logger::TestLogger logs_;
  std::shared_ptr<UserExtendSourceSyncService> svc_;
};

TEST_F(OrganizationRemovalTest, RemovalOfALeafLowersItsAncestorsAndDeletesItsRows) {
  ASSERT_NO_FATAL_FAILURE(Chain({"A", "B", "C"}));
  ASSERT_NO_FATAL_FAILURE(Chain({"D"}));
  const std::string a = IdOf("A");
  const std::string b = IdOf("B");
  const std::string c = IdOf("C");
  // Two IP rules on C and one on B, to show that the removal deletes only C's.
  store_->Exec(
      "INSERT INTO area_ip_rules_relationships (id, area_id) VALUES ('r1', ?), ('r2', ?), "
      "('r3', ?)",
      {c, c, b});
  // Root > A > B > C plus root > D: the root counts four descendants.
  EXPECT_EQ(Children("1"), 4);

  Result<bool> removed = svc_->RemoveOrganizationByOuterId(ctx_, "C");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(*removed);
  EXPECT_EQ(IdOf("C"), "");
  EXPECT_EQ(store_->Int("SELECT COUNT(*) FROM area_sum_relationships WHERE area_id = ?", {c}), 0);
  EXPECT_EQ(store_->Int("SELECT COUNT(*) FROM area_ip_rules_relationships WHERE area_id = ?", {c}),
            0);
  EXPECT_EQ(store_->Int("SELECT COUNT(*) FROM area_ip_rules_relationships"), 1)
      << "only the removed organization's rules go";
  // Only C's ancestors lose one; D is untouched.
  EXPECT_EQ(Children("1"), 3);
  EXPECT_EQ(Children(a), 1);
  EXPECT_EQ(Children(b), 0);
  EXPECT_EQ(Children(IdOf("D")), 0);
  EXPECT_THAT(TreeMismatches(), IsEmpty());
  EXPECT_THAT(
      Lines("PublishEvent"),
      ElementsAre("debug topic:event.publish.organization data:map[organizationId:" + c + "]"));

  // B is a leaf now and goes the same way; a second removal finds nothing.
  removed = svc_->RemoveOrganizationByOuterId(ctx_, "B");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(*removed);
  // The second removal finds nothing and returns false, not an error.
  removed = svc_->RemoveOrganizationByOuterId(ctx_, "B");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(*removed);
  EXPECT_EQ(Children("1"), 2);
  EXPECT_THAT(TreeMismatches(), IsEmpty());
}

TEST_F(OrganizationRemovalTest, RemovalIsRefusedWhileTheOrganizationHoldsAnything) {
  ASSERT_NO_FATAL_FAILURE(Chain({"A"}));
  const std::string a = IdOf("A");
  store_->Exec("INSERT INTO area_ip_rules_relationships (id, area_id) VALUES ('r1', ?)", {a});
  struct Case {
    std::string name;
    int64_t users, children, hosts;
    std::string want;
  };
  const Case cases[] = {
      {"users come first", 2, 3, 1, "it has associated users(count:2)"},
      {"then child organizations", 0, 3, 1, "it has associated organizations(count:3)"},
      {"then terminal hosts", 0, 0, 1, "it has associated terminal hosts(count:1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the counter row changes; the refusal reads these counts, not real users, children or
    // hosts.
    store_->Exec(
        "UPDATE area_sum_relationships SET terminal_user_sum = ?, children_exists = ?, "
        "terminal_host_sum = ? WHERE area_id = ?",
        {c.users, c.children, c.hosts, a});
    Result<bool> removed = svc_->RemoveOrganizationByOuterId(ctx_, "A");
    ASSERT_FALSE(removed) << *removed;
    EXPECT_TRUE(Is(removed.error(), ErrCode::kDeleteOrganizationWithRelationship))
        << removed.error().message();
    EXPECT_EQ(removed.error().message(),
              fmt::format("can not delete organization(id:{}), {}, {}", a, c.want,
                          ErrCode::kDeleteOrganizationWithRelationship.Error()));
    EXPECT_EQ(IdOf("A"), a);
    // Root and A still each have a counter row: a refusal writes nothing.
    EXPECT_EQ(CounterRows(), 2);
    EXPECT_EQ(store_->Int("SELECT COUNT(*) FROM area_ip_rules_relationships"), 1);
    EXPECT_EQ(Children("1"), 1);
  }
}

TEST_F(OrganizationRemovalTest, MissingOuterIdRemovesNothing) {
  ASSERT_NO_FATAL_FAILURE(Chain({"A"}));
  Result<bool> removed = svc_->RemoveOrganizationByOuterId(ctx_, "nobody");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(*removed);
  EXPECT_EQ(Organizations(), 2);
  // The not-found line is logged at error level even though the call succeeds.
  EXPECT_THAT(Lines("RemoveOrganizationByOuterId"),
              ElementsAre("debug use transaction remove organization by outerId",
                          "debug invoke userExtendSourceSyncService.OrganizationRepository()."
                          "GetByOuterId",
                          "error invoke userExtendSourceSyncService.OrganizationRepository()."
                          "GetByOuterId, organization not exist,ignore remove",
                          "debug use transaction remove organization by outerId success"));
}

TEST_F(OrganizationRemovalTest, FailureAfterTheDeleteRollsBackAndReportsNothingRemoved) {
  struct Case {
    std::string name;
    std::string break_sql;  // `?` is the parent's id
    std::string want_prefix;
  };
  // Both cases break a step that runs after the organization row is deleted: the parent lookup, or
  // the child count update along the parent's path.
  const Case cases[] = {
      {"the parent cannot be read", "UPDATE area SET pid = 'gone' WHERE ipa_unique_id = 'B'",
       "scan query batch organization row failed: "},
      {"the parent's counter row is missing",
       "DELETE FROM area_sum_relationships WHERE area_id = (SELECT id FROM area WHERE "
       "ipa_unique_id = 'A')",
       "update area_sum_relationships children_exists by id "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->Reset().ok());
    ASSERT_NO_FATAL_FAILURE(Chain({"A", "B"}));
    const std::string b = IdOf("B");
    store_->Exec("INSERT INTO area_ip_rules_relationships (id, area_id) VALUES ('r1', ?)", {b});
    store_->Exec(c.break_sql);
    // Read after breaking, so the counter row deleted in the second case is not expected back.
    const int64_t counters = CounterRows();
    Result<bool> removed = svc_->RemoveOrganizationByOuterId(ctx_, "B");
    // The removed flag was already set when these steps failed; the call must still return the
    // error.
    ASSERT_FALSE(removed) << "a rolled-back removal removed nothing: " << *removed;
    EXPECT_THAT(std::string(removed.error().message()), StartsWith(c.want_prefix));
    EXPECT_EQ(IdOf("B"), b);
    EXPECT_EQ(CounterRows(), counters);
    EXPECT_EQ(store_->Int("SELECT COUNT(*) FROM area_sum_relationships WHERE area_id = ?", {b}), 1);
    EXPECT_EQ(store_->Int("SELECT COUNT(*) FROM area_ip_rules_relationships"), 1);
    EXPECT_EQ(Children("1"), 2);
  }
}

TEST_F(OrganizationRemovalTest, RemovalsAndCreationsAtOnceKeepTheTreeExact) {
  // Each round removes a leaf while another thread creates a child under it: either the child
  // is created (and the removal refused) or the leaf is gone (and the creation fails).
  constexpr int kRounds = 8;
  // Eight leaves, L0 to L7, directly under the root.
  for (int i = 0; i < kRounds; ++i) ASSERT_NO_FATAL_FAILURE(Chain({fmt::format("L{}", i)}));
  std::atomic<int> removed{0};
  std::atomic<int> created{0};
  std::thread remover([&] {
    for (int i = 0; i < kRounds; ++i) {
      Result<bool> r = svc_->RemoveOrganizationByOuterId(ctx_, fmt::format("L{}", i));
      if (r && *r) ++removed;
    }
  });
  std::thread creator([&] {
    for (int i = 0; i < kRounds; ++i) {
      entity::Organization child;
      child.OuterID = fmt::format("C{}", i);
      child.Name = child.OuterID;
      child.ParentId = fmt::format("L{}", i);
      if (svc_->CreateOrUpdateOrganization(ctx_, child).ok()) ++created;
    }
  });
  remover.join();
  creator.join();
  // Each round has exactly one winner.
  EXPECT_EQ(removed + created, kRounds);
  // The root, plus each created child with its leaf, plus leaves that got neither. For example, 3
  // created and 5 removed gives 1 + 6 + 0 = 7.
  EXPECT_EQ(Organizations(), 1 + 2 * created + (kRounds - removed - created));
  EXPECT_THAT(TreeMismatches(), IsEmpty());
}

TEST_F(OrganizationRemovalTest, ChainSyncCreatesTheChainTopDown) {
  ASSERT_NO_FATAL_FAILURE(Chain({"A"}));
  const std::string a = IdOf("A");
  // A already exists, so only B and C are new.
  Error err = svc_->SyncOrganizationByPath(ctx_, {"A", "B", "C"}, {"A", "B", "C"});
  ASSERT_TRUE(err.ok()) << err.message();
  const std::string b = IdOf("B");
  const std::string c = IdOf("C");
  EXPECT_EQ(IdOf("A"), a) << "an existing top is kept";
  EXPECT_EQ(store_->Text("SELECT pid FROM area WHERE id = ?", {b}), a);
  EXPECT_EQ(store_->Text("SELECT pid FROM area WHERE id = ?", {c}), b);
  // C's path is B's path, a comma and C's own path_id.
  EXPECT_EQ(
      PathOf(c),
      PathOf(b) + "," + std::to_string(store_->Int("SELECT path_id FROM area WHERE id = ?", {c})));
  EXPECT_THAT(PathOf(b), StartsWith(PathOf(a) + ","));
  EXPECT_EQ(Children("1"), 3);
  EXPECT_EQ(Children(a), 2);
  EXPECT_EQ(Children(b), 1);
  EXPECT_THAT(TreeMismatches(), IsEmpty());
  // One unit of work for the whole chain.
  EXPECT_EQ(store_->Int("SELECT COUNT(*) FROM area"), 4);
}

TEST_F(OrganizationRemovalTest, ChainSyncStoresNothingOfAFailingChain) {
  struct Case {
    std::string name;
    std::vector<std::string> outer_ids;
    std::vector<std::string> names;
    std::function<bool(const Error&)> want;
    std::string want_prefix;
  };
  // In the first case the empty last outer id fails the third upsert after A and B were written in
  // the same unit of work. The second case is refused before any unit of work, so its message has
  // no wrap prefix.
  const Case cases[] = {
      {"the last organization fails",
       {"A", "B", ""},
       {"A", "B", "C"},
       [](const Error& e) { return Is(e, ErrCode::kBadOrganizationOuterId); },
       "create or update organization failed: "},
      {"fewer outer ids than names",
       {"A", "B"},
       {"A", "B", "C"},
       [](const Error& e) { return Is(e, ErrCode::kBadParameter); },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = svc_->SyncOrganizationByPath(ctx_, c.outer_ids, c.names);
    ASSERT_FALSE(err.ok());
    EXPECT_TRUE(c.want(err)) << err.message();
    EXPECT_THAT(std::string(err.message()), StartsWith(c.want_prefix));
    // Only the root remains: A and B of the first case were rolled back.
    EXPECT_EQ(Organizations(), 1);
    EXPECT_EQ(CounterRows(), 1);
    EXPECT_EQ(Children("1"), 0);
  }

  // No names: nothing to do, not even a transaction.
  ASSERT_TRUE(svc_->SyncOrganizationByPath(ctx_, {"A"}, {}).ok());
  // The Transaction log lines hold one begin and one rollback, so of the three calls only the
  // first case reached a unit of work.
  EXPECT_EQ(Organizations(), 1);
  EXPECT_THAT(
      Lines("Transaction"),
      ElementsAre("debug start begin database transaction ...",
                  "debug start begin database transaction succeed", "debug execute handler ...",
                  "debug now is in transaction", "debug now is in transaction",
                  "debug now is in transaction", "error execute handler failed, rollback ..."))
      << "only the first case opened a transaction";
}

}  // namespace
}  // namespace portix::service
