// User removal and organization moves of the sync service against the test MariaDB, through the
// real repositories: single removals, moves and their counters, and removals and moves at once.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/portix/entity/err_code.h"
#include "internal/portix/infra/repository.h"
#include "internal/portix/infra/repository_group.h"
#include "internal/portix/infra/repository_organization.h"
#include "internal/portix/infra/repository_organization_sum_relationship.h"
#include "internal/portix/infra/repository_terminal_host.h"
#include "internal/portix/infra/repository_user.h"
#include "internal/portix/infra/repository_user_group_relationship.h"
#include "internal/portix/infra/repository_user_organization_relationship.h"
#include "internal/portix/service/service.h"
#include "test/e2e/api2_store.h"
#include "test/support/counting_ids.h"

namespace portix::service {
namespace {

using e2e::api2::Store;
using entity::ErrCode;
using ::testing::IsEmpty;

// Fixture for the removal and move tests. Each test starts from a reset database and a fresh
// service built on the real repositories. Its tree has root 1 with a and c below it and b below a.
// Most tests pass organizations by name and check area links and per-organization user counters
// directly in the store.
class UserRemovalTest : public ::testing::Test {
 protected:
  // Any failed ASSERT here stops the test before it touches the store, so no test runs on a
  // half-reset database.
  void SetUp() override {
    store_ = std::make_unique<Store>("portix_dbtest_user_removal");
    ASSERT_TRUE(store_->ok());
    ASSERT_TRUE(store_->Reset().ok());
    infra::RepositoryBuildParameter rp;
    rp.DatabaseClient = store_->handle();
    // The same generator instance goes to the repositories and to the service (see p.IdGenerator
    // below), so both draw ids from one sequence.
    rp.IdGenerator = std::make_shared<test::CountingIds>(1000);
    logs_ = logger::NewTestLogger(logger::Level::kDebug);
    BuildParameter p;
    p.Logger = logs_.logger;
    p.DatabaseClient = store_->handle();
    p.IdGenerator = rp.IdGenerator;
    // The root id is "1", the parent the AddOrganization rows below hang under and the first
    // element of every path.
    p.Config.RootOrganization.ID = "1";
    p.OrganizationRepository = infra::NewOrganizationRepository(rp).value();
    p.UserRepository = infra::NewUserRepository(rp).value();
    p.TerminalHostRepository = infra::NewTerminalHostRepository(rp).value();
    p.UserGroupRepository = infra::NewUserGroupRepository(rp).value();
    p.UserGroupRelationshipRepository = infra::NewUserGroupRelationshipRepository(rp).value();
    p.UserOrganizationRelationshipRepository =
        infra::NewUserOrganizationRelationshipRepository(rp).value();
    p.OrganizationSumRelationshipRepository =
        infra::NewOrganizationSumRelationshipRepository(rp).value();
    svc_ = NewUserExtendSourceSyncService(std::move(p));

    // root(1) ─┬─ a (,1,2) ── b (,1,2,3)
    //          └─ c (,1,4)
    store_->AddOrganization("a", 2, "1", ",1");
    store_->AddOrganization("b", 3, "a", ",1,2");
    store_->AddOrganization("c", 4, "1", ",1");
  }

  // Returns the area_id of the user's area link, or "" when the user has no link row. Counting
  // first means a missing row yields "" instead of depending on what Text returns for an empty
  // result.
  std::string LinkOf(std::string_view user) {
    if (store_->Int("SELECT COUNT(*) FROM terminal_user_area_relationships WHERE "
                    "terminal_user_id = ?",
                    {std::string(user)}) == 0) {
      return "";
    }
    return store_->Text(
        "SELECT area_id FROM terminal_user_area_relationships WHERE terminal_user_id = ?",
        {std::string(user)});
  }
  // The order is root, a, b, c, the same order as the want_sums vectors of the tests.
  std::vector<int64_t> Sums() {
    return {store_->UserSum("1"), store_->UserSum("a"), store_->UserSum("b"), store_->UserSum("c")};
  }

  // The messages of the service's own lines (not the repositories'), in order.
  std::vector<std::string> ServiceMessages() const {
    std::vector<std::string> out;
    for (const std::string& line : logs_.sink->Lines()) {
      const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      // With allow_exceptions false, an unparsable line comes back discarded and is skipped. Lines
      // that carry a repository field are dropped, so only the service's own lines are kept.
      if (j.is_discarded() || !j.contains("service") || j.contains("repository")) continue;
      const std::string method = j.value("method", "");
      // The prefix match keeps lines of every method whose name begins with RemoveUser, which
      // covers removals both by outer id and by account.
      if (method.starts_with("RemoveUser")) out.push_back(j.value("msg", ""));
    }
    return out;
  }

  // A default Context, passed to every service call of the fixture.
  Context ctx_;
  // Holds the test logger handed to the service and the sink whose JSON lines ServiceMessages
  // reads.
  logger::TestLogger logs_;
  std::unique_ptr<Store> store_;
  std::shared_ptr<UserExtendSourceSyncService> svc_;
};

// Disabling with one stored and one unknown account succeeds. Enabling while the user table is
// renamed away makes the statement fail. That failure comes back as a result with Success false
// and Code 0, not as an error, and u1 stays disabled.
TEST_F(UserRemovalTest, StatusChangesReportAFailedStatementAsNoSuccess) {
  store_->AddUser("u1", "ann", "o1", "", "");
  entity::UserAccountsRequestDTO request;
  request.UserAccounts = {"ann", "nobody"};
  auto disabled = svc_->DisableUsers(ctx_, request);
  // Both the Result and the pointer it holds must be set before the fields are read.
  ASSERT_TRUE(disabled && *disabled);
  EXPECT_TRUE((*disabled)->Success);
  EXPECT_EQ((*disabled)->Message, "Success");
  EXPECT_EQ(store_->Int("SELECT is_enabled FROM terminal_user WHERE id = 'u1'"), 0);

  // The table is renamed back right after the call and before any assertion, so a failing ASSERT
  // cannot leave the schema broken for later tests.
  store_->Exec("RENAME TABLE terminal_user TO terminal_user_away");
  auto enabled = svc_->EnableUsers(ctx_, request);
  store_->Exec("RENAME TABLE terminal_user_away TO terminal_user");
  ASSERT_TRUE(enabled && *enabled);
  EXPECT_FALSE((*enabled)->Success);
  EXPECT_EQ((*enabled)->Code, 0);
  EXPECT_EQ(store_->Int("SELECT is_enabled FROM terminal_user WHERE id = 'u1'"), 0);
}

// Pins the exact message sequence of one successful removal by outer id, followed by one removal
// by account that finds nobody.
TEST_F(UserRemovalTest, RemovalLogsItsSteps) {
  store_->AddUser("u1", "ann", "o1", "b", ",1,2,3");
  ASSERT_TRUE(svc_->RemoveUserByOuterId(ctx_, "o1").value());
  // Ann was removed by the call above, so the lookup by account finds no user and the call returns
  // false without an error.
  ASSERT_FALSE(svc_->RemoveUserByUserAccount(ctx_, "ann").value());
  EXPECT_THAT(
      ServiceMessages(),
      ::testing::ElementsAre(
          "start transaction remove user by outerId ...",
          "invoke userExtendSourceSyncService UserRepository GetByOuterId success",
          "invode removeUser... ", "invoke userExtendSourceSyncService UserRepository Remove ...",
          "invoke userExtendSourceSyncService UserRepository Remove success",
          "invoke userExtendSourceSyncService.UserGroupRelationshipRepository().Remove",
          "invoke userExtendSourceSyncService.UserGroupRelationshipRepository().Remove success",
          "invoke userExtendSourceSyncService.UserOrganizationRelationshipRepository().GetByUserId",
          "invoke userExtendSourceSyncService.UserOrganizationRelationshipRepository().GetByUserId "
          "success",
          "invoke userExtendSourceSyncService.UserOrganizationRelationshipRepository().Remove",
          "invoke userExtendSourceSyncService.UserOrganizationRelationshipRepository().Remove "
          "success",
          "invoke userExtendSourceSyncService.OrganizationRepository().GetById",
          "invoke userExtendSourceSyncService.OrganizationRepository().GetById success",
          "invoke updateTerminalUserCountOfOrganizationByOrganizationPath",
          "invoke updateTerminalUserCountOfOrganizationByOrganizationPath success",
          "invoke removeUser success", "start transaction remove user by outerId success",
          "start transaction remove user by account ...",
          "invoke userExtendSourceSyncService UserRepository GetByAccount ...",
          "invoke userExtendSourceSyncService UserRepository GetByAccount not found user, remove "
          "ignored",
          "start transaction remove user by account success"));
}

// Ann sits in b with path ,1,2,3. Removing her deletes the user row and her area link, and brings
// the counters of root, a and b back to zero along with c.
TEST_F(UserRemovalTest, RemoveByAccount) {
  store_->AddUser("u1", "ann", "o1", "b", ",1,2,3");
  Result<bool> removed = svc_->RemoveUserByUserAccount(ctx_, "ann");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(*removed);
  EXPECT_EQ(store_->Int("SELECT COUNT(*) FROM terminal_user"), 0);
  EXPECT_EQ(LinkOf("u1"), "");
  EXPECT_EQ(Sums(), (std::vector<int64_t>{0, 0, 0, 0}));

  // A missing user is no failure, and nothing is removed.
  removed = svc_->RemoveUserByUserAccount(ctx_, "ann");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(*removed);
}

// Ann is removable, but ben's row cannot be read. The batch reports two items with one error,
// naming o2. Removal by account returns an error other than kUserNotExists. Ben keeps his row, his
// link to c and his counters: root 1 and c 1, while a and b drop to 0 with ann.
TEST_F(UserRemovalTest, UsersThatCannotBeReadAreNeverCountedAsRemoved) {
  store_->AddUser("u1", "ann", "o1", "b", ",1,2,3");
  store_->AddUser("u2", "ben", "o2", "c", ",1,4");
  // Ben's row holds a NULL where the read needs a data source: reading him fails, which is not
  // the same as his absence.
  store_->Exec("ALTER TABLE terminal_user MODIFY ds_name VARCHAR(255) NULL");
  // A scope guard whose destructor runs even when an ASSERT returns early. It clears the NULLs
  // before making the column NOT NULL again, so the ALTER does not meet NULL values.
  struct Restore {
    Store& store;
    ~Restore() {
      store.Exec("UPDATE terminal_user SET ds_name = '' WHERE ds_name IS NULL");
      store.Exec("ALTER TABLE terminal_user MODIFY ds_name VARCHAR(255) NOT NULL DEFAULT ''");
    }
  } restore{*store_};
  // The row is broken only after the guard exists, so every exit path restores the schema.
  store_->Exec("UPDATE terminal_user SET ds_name = NULL WHERE id = 'u2'");

  entity::OuterIdsRequestDTO request;
  request.OuterIds = {"o1", "o2"};
  Result<std::shared_ptr<entity::MultiError>> batch =
      svc_->BatchRemoveUsersByOuterId(ctx_, request);
  ASSERT_TRUE(batch) << batch.error().message();
  // A null MultiError would mean no removal failed. Since o2 fails, a report must come back.
  ASSERT_NE(*batch, nullptr) << "a removal failed, so the batch reports";
  EXPECT_EQ((*batch)->Total(), 2);
  EXPECT_EQ((*batch)->ErrCount(), 1);
  EXPECT_THAT((*batch)->MarshalJSON(), ::testing::HasSubstr("\"o2\""));

  Result<bool> by_account = svc_->RemoveUserByUserAccount(ctx_, "ben");
  ASSERT_FALSE(by_account.has_value()) << "removed: " << *by_account;
  EXPECT_FALSE(Is(by_account.error(), ErrCode::kUserNotExists)) << by_account.error().message();

  EXPECT_EQ(store_->Int("SELECT COUNT(*) FROM terminal_user WHERE id = 'u2'"), 1);
  EXPECT_EQ(LinkOf("u2"), "c");
  EXPECT_EQ(Sums(), (std::vector<int64_t>{1, 0, 0, 1}));
}

// Deleting c's counter row makes the counter shift of the removal fail. The whole unit of work
// then rolls back: the user row, the authorization row, all three group links, the area link and
// the root counter of 1 are all still there.
TEST_F(UserRemovalTest, RemovalWhoseCounterShiftFailsIsRolledBackWhole) {
  store_->AddUser("u1", "ann", "o1", "c", ",1,4", 3);
  store_->Exec("DELETE FROM area_sum_relationships WHERE area_id = 'c'");
  Result<bool> removed = svc_->RemoveUserByOuterId(ctx_, "o1");
  ASSERT_FALSE(removed);
  EXPECT_EQ(store_->Int("SELECT COUNT(*) FROM terminal_user WHERE id = 'u1'"), 1);
  EXPECT_EQ(store_->Int("SELECT COUNT(*) FROM terminal_user_authorization WHERE uid = 'ann'"), 1);
  EXPECT_EQ(
      store_->Int(
          "SELECT COUNT(*) FROM terminal_user_group_relationships WHERE terminal_user_id = 'u1'"),
      3);
  EXPECT_EQ(LinkOf("u1"), "c");
  EXPECT_EQ(store_->UserSum("1"), 1);
}

// Four moves run in order, each starting from the state the previous one left. Ann starts in b,
// giving {1,1,1,0}. Moving her to b changes nothing. Moving her from b to c drops a and b and
// raises c, giving {1,0,0,1}. Ben has no link and goes to a, raising root and a, giving {2,1,0,1}.
// Cat, whose link points at a missing organization, goes to b, raising root, a and b, giving
// {3,2,1,1}.
TEST_F(UserRemovalTest, MovesShiftBothPathsOnce) {
  store_->AddUser("u1", "ann", "o1", "b", ",1,2,3");
  store_->AddUser("u2", "ben", "o2", "", "");
  store_->AddUser("u3", "cat", "o3", "", "");
  // The area 'gone' has no organization row, so cat's old path cannot be looked up.
  store_->Exec(
      "INSERT INTO terminal_user_area_relationships (id, terminal_user_id, area_id) VALUES "
      "('ol-u3', 'u3', 'gone')");
  struct Case {
    std::string name;
    std::string user;
    std::string target;
    std::string want_link;
    std::vector<int64_t> want_sums;  // root, a, b, c
  };
  const Case cases[] = {
      {"to the organization it is in", "u1", "outer-b", "b", {1, 1, 1, 0}},
      {"from b to c", "u1", "outer-c", "c", {1, 0, 0, 1}},
      {"without a link", "u2", "outer-a", "a", {2, 1, 0, 1}},
      {"from an organization that is gone", "u3", "outer-b", "b", {3, 2, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = svc_->SyncUserOrganizationRelationByOrganizationOuterId(ctx_, c.user, c.target);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(LinkOf(c.user), c.want_link);
    EXPECT_EQ(Sums(), c.want_sums);
  }
  // After every move, the store finds no counter that disagrees with the links.
  EXPECT_THAT(store_->CounterMismatches(), IsEmpty());

  // An unknown target changes nothing.
  Error err = svc_->SyncUserOrganizationRelationByOrganizationOuterId(ctx_, "u1", "outer-none");
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(Is(err, ErrCode::kOrganizationNotExists)) << err.message();
  EXPECT_THAT(err.message(), ::testing::StartsWith("get target organization failed: "));
  EXPECT_EQ(LinkOf("u1"), "c");
}

// Forty users are spread over root, a, b and c. Four threads make 30 random moves each. At the
// same time, two threads remove the even-numbered users in opposite orders, so every even user is
// asked for twice. No call may return an error, the 20 odd users must remain, and every counter
// must still match.
TEST_F(UserRemovalTest, RemovalsAndMovesAtOnceKeepEveryCounterExact) {
  constexpr int kUsers = 40;
  const char* orgs[] = {"1", "a", "b", "c"};
  const char* paths[] = {",1", ",1,2", ",1,2,3", ",1,4"};
  // i % 4 picks the organization and its path together: u0 goes to root, u1 to a, u2 to b, u3 to
  // c, u4 to root again, and so on.
  for (int i = 0; i < kUsers; ++i) {
    store_->AddUser(fmt::format("u{}", i), fmt::format("acc{}", i), fmt::format("o{}", i),
                    orgs[i % 4], paths[i % 4], 1);
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each mover's generator is seeded with its thread index, so its sequence of choices is the
      // same on every run.
      std::mt19937 rng(t);
      const char* targets[] = {"outer-a", "outer-b", "outer-c"};
      for (int i = 0; i < 30; ++i) {
        // A mover may pick a user a remover has already taken. The test counts even those moves as
        // failures if they return an error.
        const std::string user = fmt::format("u{}", rng() % kUsers);
        Error err =
            svc_->SyncUserOrganizationRelationByOrganizationOuterId(ctx_, user, targets[rng() % 3]);
        if (!err.ok()) ++failures;
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      // Both removers take the same users, in opposite orders.
      for (int i = 0; i < kUsers; i += 2) {
        // For remover 0, n runs 0, 2, ..., 38. For remover 1, it runs 38, 36, ..., 0.
        const int n = t == 0 ? i : kUsers - 2 - i;
        Result<bool> r = svc_->RemoveUserByOuterId(ctx_, fmt::format("o{}", n));
        // Only an error counts as a failure. A false result, meaning the other remover got there
        // first, does not.
        if (!r) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The users left are the odd-numbered ones: kUsers / 2 = 20.
  EXPECT_EQ(store_->Int("SELECT COUNT(*) FROM terminal_user"), kUsers / 2);
  EXPECT_THAT(store_->CounterMismatches(), IsEmpty());
}

}  // namespace
}  // namespace portix::service
