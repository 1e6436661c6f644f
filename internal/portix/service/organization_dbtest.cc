// The sync service's unit of work and organization operations against the test MariaDB, through
// the SQL repositories: joined units commit and roll back as one, and the events a change writes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/portix/entity/err_code.h"
#include "internal/portix/infra/repository_organization.h"
#include "internal/portix/infra/repository_organization_sum_relationship.h"
#include "internal/portix/service/service.h"
#include "test/support/counter_update_log.h"
#include "test/support/counting_ids.h"
#include "test/support/test_database.h"

namespace portix::service {
namespace {

namespace db = framework::database;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test gets a freshly reset database, a service built on it and a debug-level test logger
// whose lines Events reads back.
class SyncServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tdb_ = test::TestDatabase::Get("portix_dbtest_service_org");
    ASSERT_NE(tdb_, nullptr);
    // After Reset the tables hold only the root organization "1" and its counter row, as the
    // counts of the rolled-back run show.
    ASSERT_TRUE(tdb_->Reset().ok());
    Result<std::shared_ptr<db::DB>> opened = tdb_->Open();
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = *opened;
    logs_ = logger::NewTestLogger(logger::Level::kDebug);
    svc_ = Build(db_);
  }

  // Builds a service on any handle, so tests can build one on a closed handle or a second one on
  // the same database.
  std::shared_ptr<UserExtendSourceSyncService> Build(std::shared_ptr<db::DB> handle) {
    infra::RepositoryBuildParameter rp;
    rp.DatabaseClient = handle;
    BuildParameter p;
    p.Logger = logs_.logger;
    p.DatabaseClient = handle;
    // Each call makes a new generator with the same argument, so every service built here hands
    // out the same ids; the twin test depends on that.
    p.IdGenerator = std::make_shared<test::CountingIds>(100000);
    // Matches the root row that Reset leaves, so items without a parent and items with parent "1"
    // land under it.
    p.Config.RootOrganization.ID = "1";
    p.Config.DefaultOrganizationCreateByUserId = "1";
    p.Config.DefaultOrganizationCreateByUsername = "admin";
    p.OrganizationRepository = infra::NewOrganizationRepository(rp).value();
    p.OrganizationSumRelationshipRepository =
        infra::NewOrganizationSumRelationshipRepository(rp).value();
    return NewUserExtendSourceSyncService(std::move(p));
  }

  // Reads one integer from the first row; a failed scan records a test failure and returns -1.
  int64_t Count(std::string_view sql) {
    int64_t n = -1;
    db::Dest d[] = {&n};
    db::Row row = db_->QueryRowxContext(Context::Background(), sql);
    EXPECT_TRUE(row.Scan(d).ok()) << sql;
    return n;
  }

  // The messages of the debug lines that publish events, in order.
  std::vector<std::string> Events() const {
    std::vector<std::string> out;
    for (const std::string& line : logs_.sink->Lines()) {
      const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("method", "") == "PublishEvent") out.push_back(j["msg"]);
    }
    return out;
  }

  // Leaves ID empty, so the service looks the organization up by outer id.
  static entity::Organization Org(std::string outer_id, std::string parent, std::string name) {
    entity::Organization o;
    o.OuterID = std::move(outer_id);
    o.ParentId = std::move(parent);
    o.Name = std::move(name);
    return o;
  }

  test::TestDatabase* tdb_ = nullptr;
  std::shared_ptr<db::DB> db_;
  logger::TestLogger logs_;
  std::shared_ptr<UserExtendSourceSyncService> svc_;
};

// Runs the handler twice, failing first, so the second run also shows that the first left nothing
// behind.
TEST_F(SyncServiceTest, JoinedUnitsCommitAndRollBackWithTheirOpener) {
  const Error kStop = Error::New("stop here");
  for (const bool fail : {true, false}) {
    SCOPED_TRACE(fail ? "opener fails" : "opener succeeds");
    Error err = svc_->Transaction(
        Context::Background(), [&](const Context& ctx, UserExtendSourceSyncService& tx) {
          entity::Organization a = Org("a", "1", "A");
          // Joins the open unit: its own Transaction neither commits nor rolls back.
          PORTIX_RETURN_IF_ERROR(tx.CreateOrUpdateOrganization(ctx, a));
          entity::Organization b = Org("b", "a", "B");
          PORTIX_RETURN_IF_ERROR(
              tx.Transaction(ctx, [&](const Context& c, UserExtendSourceSyncService& inner) {
                // The inner unit sees the same repository object, which is what joining the open
                // unit means here.
                EXPECT_EQ(inner.OrganizationRepository(), tx.OrganizationRepository());
                return inner.CreateOrUpdateOrganization(c, b);
              }));
          // Resolved inside the open unit, so a's uncommitted row is visible to b's parent lookup.
          EXPECT_EQ(b.ParentId, a.ID) << "the parent's outer id resolves to its id";
          return fail ? kStop : Error();
        });
    if (fail) {
      EXPECT_TRUE(Is(err, kStop)) << "the handler's error comes back unchanged";
      // Only the root remains and its descendant count is back to 0: both joined creations rolled
      // back with the opener.
      EXPECT_EQ(Count("SELECT COUNT(*) FROM area"), 1);
      EXPECT_EQ(Count("SELECT COUNT(*) FROM area_sum_relationships"), 1);
      EXPECT_EQ(Count("SELECT children_exists FROM area_sum_relationships WHERE area_id = '1'"), 0);
    } else {
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(Count("SELECT COUNT(*) FROM area"), 3);
      // a and b are both below the root, so its count is 2 even though only a is a direct child.
      EXPECT_EQ(Count("SELECT children_exists FROM area_sum_relationships WHERE area_id = '1'"), 2);
    }
  }
}

// A bound unit hands out its own repository objects but shares the cache and the id generator with
// the service.
TEST_F(SyncServiceTest, BoundValueHandsOutBoundRepositories) {
  ASSERT_TRUE(svc_->Transaction(Context::Background(),
                                [&](const Context&, UserExtendSourceSyncService& tx) {
                                  EXPECT_NE(tx.OrganizationRepository(),
                                            svc_->OrganizationRepository());
                                  EXPECT_NE(tx.OrganizationSumRelationshipRepository(),
                                            svc_->OrganizationSumRelationshipRepository());
                                  EXPECT_EQ(tx.RedisCache(), svc_->RedisCache());
                                  EXPECT_EQ(tx.IdGenerator(), svc_->IdGenerator());
                                  return Error();
                                })
                  .ok());
}

TEST_F(SyncServiceTest, BeginFailureWrapsTheDatabaseCode) {
  Result<std::shared_ptr<db::DB>> closed = tdb_->Open();
  ASSERT_TRUE(closed);
  (*closed)->Close();
  // The service is built on a handle that is already closed, so starting the unit fails.
  std::shared_ptr<UserExtendSourceSyncService> svc = Build(*closed);
  bool ran = false;
  Error err =
      svc->Transaction(Context::Background(), [&](const Context&, UserExtendSourceSyncService&) {
        ran = true;
        return Error();
      });
  // The handler never runs when the unit cannot start.
  EXPECT_FALSE(ran);
  EXPECT_TRUE(Is(err, entity::ErrCode::kDatabaseOperatorError)) << err.message();
  EXPECT_THAT(err.message(), HasSubstr(" start database transaction failed: "));
}

// A rename publishes only the name, and an unchanged upsert publishes nothing. A rename plus move
// publishes the organization event and one user event per descendant.
TEST_F(SyncServiceTest, RenameAndMovePublishTheirEvents) {
  auto batch = [&](std::vector<entity::OuterOrganization> items) {
    entity::SyncOrganizationsRequestDTO req;
    req.Organizations = std::move(items);
    Result<std::shared_ptr<entity::MultiError>> r =
        svc_->BatchUpdateOrganizations(Context::Background(), req);
    ASSERT_TRUE(r);
    EXPECT_FALSE((*r)->HasError()) << (*r)->Error();
  };
  // Each item is name, outer id and parent outer id: a and e under the root, b under a, c under b.
  batch({{"A", "a", "1"}, {"B", "b", "a"}, {"C", "c", "b"}, {"E", "e", "1"}});
  EXPECT_THAT(Events(), ::testing::IsEmpty()) << "creations publish nothing";

  logs_.sink->Clear();
  batch({{"A2", "a", "1"}});
  EXPECT_THAT(Events(), ElementsAre("topic:event.publish.organization data:map[name:A2]"));

  logs_.sink->Clear();
  batch({{"A2", "a", "1"}});
  EXPECT_THAT(Events(), ::testing::IsEmpty()) << "an unchanged upsert publishes nothing";

  logs_.sink->Clear();
  batch({{"B2", "b", "e"}});
  const std::vector<std::string> events = Events();
  // b's only descendant is c, so the move yields the organization event and one user event.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_THAT(events[0], StartsWith("topic:event.publish.organization data:map[name:B2 parentId:"));
  EXPECT_THAT(events[1], StartsWith("topic:event.publish.user data:map[organizationId:"));
  // c's rewritten path starts at the root and now runs through e.
  EXPECT_THAT(events[1], HasSubstr(" organizationPath:,1,"));
}

TEST_F(SyncServiceTest, CreationUnderAStoredIdFailsAndTakesNothingOver) {
  // A second service whose generator hands out the same ids, as a second instance with the same
  // machine id would.
  std::shared_ptr<UserExtendSourceSyncService> twin = Build(db_);
  auto batch = [](UserExtendSourceSyncService& svc, std::vector<entity::OuterOrganization> items) {
    entity::SyncOrganizationsRequestDTO req;
    req.Organizations = std::move(items);
    Result<std::shared_ptr<entity::MultiError>> r =
        svc.BatchUpdateOrganizations(Context::Background(), req);
    EXPECT_TRUE(r);
    return r ? *r : std::make_shared<entity::MultiError>();
  };
  std::shared_ptr<entity::MultiError> first = batch(*svc_, {{"A", "a", "1"}});
  ASSERT_FALSE(first->HasError()) << first->Error();
  const int64_t a_path_id =
      Count("SELECT path_id FROM area WHERE ipa_unique_id = 'a' AND name = 'A'");

  // The twin's first id is the one "a" got: that item fails, the next one gets fresh ids.
  std::shared_ptr<entity::MultiError> second = batch(*twin, {{"B", "b", "1"}, {"C", "c", "1"}});
  // B drew the id a already holds, so its insert fails and that item alone rolls back.
  EXPECT_EQ(second->ErrCount(), 1) << second->Error();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM area WHERE ipa_unique_id = 'a' AND name = 'A' AND "
                  "pid = '1' AND path = CONCAT(',1,', path_id)"),
            1)
      << "the stored organization keeps its name, parent and path";
  EXPECT_EQ(Count("SELECT path_id FROM area WHERE ipa_unique_id = 'a'"), a_path_id);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM area WHERE ipa_unique_id = 'b'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM area WHERE ipa_unique_id = 'c'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM area"), 3);
  // Root, a and c: the failed item left no counter row, and the root counts only a and c.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM area_sum_relationships"), 3);
  EXPECT_EQ(Count("SELECT children_exists FROM area_sum_relationships WHERE area_id = '1'"), 2);
}

TEST_F(SyncServiceTest, CounterShiftsChangeRowsInAscendingIdOrder) {
  // A chain whose ids do not ascend from the root down: root(1) ── z ── m ── b. The subtree of b
  // holds users and hosts, so its move shifts all three counters.
  auto exec = [&](const std::string& sql) {
    Result<db::ExecResult> r = db_->ExecContext(Context::Background(), sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  };
  // Rows are written directly so that their ids sort differently from their path: path 1, z, m, b
  // against sorted 1, b, m, z.
  exec(
      "INSERT INTO area (id, ipa_unique_id, name, path_id, path, pid, `order`) VALUES "
      "('z', 'oz', 'Z', 2, ',1,2', '1', 2), ('m', 'om', 'M', 3, ',1,2,3', 'z', 3), "
      "('b', 'ob', 'B', 4, ',1,2,3,4', 'm', 4)");
  exec(
      "INSERT INTO area_sum_relationships (id, area_id, children_exists, terminal_user_sum, "
      "terminal_host_sum) VALUES ('s-z', 'z', 2, 5, 3), ('s-m', 'm', 1, 5, 3), "
      "('s-b', 'b', 0, 5, 3)");
  // The root counts z, m and b, with the users and hosts of b's subtree.
  exec(
      "UPDATE area_sum_relationships SET children_exists = 3, terminal_user_sum = 5, "
      "terminal_host_sum = 3 WHERE area_id = '1'");
  // Every counter update, in the order the server ran them.
  test::CounterUpdateLog log(*db_);

  struct Case {
    std::string name;
    entity::OuterOrganization item;
    std::vector<std::string> want;
  };
  // The creation of N changes rows along b's path in the order 1, b, m, z. The move lowers each
  // counter along m's path (1, m, z) and raises it along the root's (1).
  const Case cases[] = {
      {"a creation below b raises the child counts of its path",
       {"N", "on", "ob"},
       {"1", "b", "m", "z"}},
      // Child, user and host counters in turn: each lowered along the old parent's path, then
      // raised along the new one's.
      {"a move of b below the root",
       {"B", "ob", "1"},
       {"1", "m", "z", "1", "1", "m", "z", "1", "1", "m", "z", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    entity::SyncOrganizationsRequestDTO req;
    req.Organizations = {c.item};
    Result<std::shared_ptr<entity::MultiError>> r =
        svc_->BatchUpdateOrganizations(Context::Background(), req);
    ASSERT_TRUE(r);
    ASSERT_FALSE((*r)->HasError()) << (*r)->Error();
    EXPECT_EQ(log.Order(), c.want);
  }
  // z and m lost b's 5 users and 3 hosts. The root counts z, m, b and N: 3 + 1 - 2 + 2 = 4.
  EXPECT_EQ(Count("SELECT terminal_user_sum FROM area_sum_relationships WHERE area_id = 'z'"), 0);
  EXPECT_EQ(Count("SELECT terminal_host_sum FROM area_sum_relationships WHERE area_id = 'm'"), 0);
  EXPECT_EQ(Count("SELECT children_exists FROM area_sum_relationships WHERE area_id = '1'"), 4);
}

// Keys come out sorted whatever the insertion order, texts without quotes, and bools and numbers
// as written.
TEST(FormatEventDataTest, WritesKeysInOrderAndTextsBare) {
  struct Case {
    entity::AnyMap data;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "map[]"},
      {{{"organizationId", "k3x9"}}, "map[organizationId:k3x9]"},
      {{{"parentId", "p"}, {"name", "n"}}, "map[name:n parentId:p]"},
      {{{"n", 5}, {"b", true}}, "map[b:true n:5]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatEventData(c.data), c.want);
  }
}

}  // namespace
}  // namespace portix::service
