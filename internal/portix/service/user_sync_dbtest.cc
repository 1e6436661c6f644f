// User creation and upserts of the sync service against the test MariaDB and Redis, through the
// real repositories and the self-incrementing uid numbers: defaults of a new user, its links,
// the upserts by record and by hooks, and units of work that roll back as a whole.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <set>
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
#include "pkg/cache/redis_cache.h"
#include "pkg/locker/locker.h"
#include "test/e2e/api2_store.h"
#include "test/support/counting_ids.h"
#include "test/support/services.h"

namespace portix::service {
namespace {

using e2e::api2::Store;
using entity::ErrCode;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Fixture for creation and upsert tests, backed by MariaDB and Redis. Redis serves the lock
// manager and the repositories. Each test starts from a reset store holding one role row, root 1
// with organization a below it, and a service built with the default config from Build.
class UserSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<Store>("portix_dbtest_user_sync");
    ASSERT_TRUE(store_->ok());
    ASSERT_TRUE(store_->Reset().ok());
    cache::Config rc;
    rc.host = test::RequireEnv("PORTIX_TEST_REDIS_ADDR");
    Result<std::shared_ptr<cache::RedisCache>> redis = cache::NewRedisClient(rc);
    ASSERT_TRUE(redis) << redis.error().message();
    redis_ = *redis;
    // The key prefix includes the process id, so lock keys are not shared with other processes
    // running these tests.
    locks_ = locker::NewRedisLockManagerFactory(
        {fmt::format("user-sync-dbtest-{}:", getpid()), 30s, 100ms}, logger::Logger(), redis_);
    logs_ = logger::NewTestLogger(logger::Level::kDebug);

    // Role ids are cached in Redis under the role's name: names of this process only.
    admins_ = fmt::format("usersync-{}-admins", getpid());
    staff_ = fmt::format("usersync-{}-staff", getpid());
    // Only admins_ gets a role row; staff_ has none. Every creation therefore stores exactly one
    // role link and logs one failed lookup.
    store_->Exec("INSERT INTO terminal_user_role (id, name) VALUES ('role-admins', ?)", {admins_});

    // root(1) ── a (,1,2)
    store_->AddOrganization("a", 2, "1", ",1");
    // svc_ uses the default configuration: no dispatch group and the shared id generator.
    svc_ = Build({});
  }

  // `ids` replaces the shared generator of the test.
  std::shared_ptr<UserExtendSourceSyncService> Build(
      const std::function<void(config::BusinessConfig&)>& adjust,
      std::shared_ptr<uuid::IDGenerator> ids = nullptr) {
    if (ids == nullptr) ids = ids_;
    infra::RepositoryBuildParameter rp;
    rp.DatabaseClient = store_->handle();
    rp.RedisClient = redis_;
    rp.IdGenerator = ids;
    BuildParameter p;
    p.Logger = logs_.logger;
    p.DatabaseClient = store_->handle();
    p.RedisCache = redis_;
    p.IdGenerator = ids;
    p.LockManagerFactory = locks_;
    p.Config.RootOrganization.ID = "1";
    // New users without an encryption of their own get "init-digest", which the tests read back
    // from the authorization table.
    p.Config.DefaultUserEncrypt = {.Algorithm = "md5", .Encrypted = "init-digest", .Salt = {}};
    p.Config.UserDefaultOsGroups = {admins_, staff_};
    p.Config.UserDefaultOsShell = "/bin/zsh";
    // uid numbers start at 200000, so the first creation of a test gets "200000" and the counter
    // then reads "200001".
    p.Config.DefaultStartUidNumber = 200000;
    p.Config.DefaultMaxUidNumber = 2147483647;
    p.Config.GetNextUidNumberIndex = "0";
    if (adjust) adjust(p.Config);
    p.OrganizationRepository = infra::NewOrganizationRepository(rp).value();
    p.UserRepository = infra::NewUserRepository(rp).value();
    p.TerminalHostRepository = infra::NewTerminalHostRepository(rp).value();
    p.UserGroupRepository = infra::NewUserGroupRepository(rp).value();
    p.UserGroupRelationshipRepository = infra::NewUserGroupRelationshipRepository(rp).value();
    p.UserOrganizationRelationshipRepository =
        infra::NewUserOrganizationRelationshipRepository(rp).value();
    p.OrganizationSumRelationshipRepository =
        infra::NewOrganizationSumRelationshipRepository(rp).value();
    return NewUserExtendSourceSyncService(std::move(p));
  }
  // Same configuration as Build, plus a dispatch group with the ID "group-default".
  std::shared_ptr<UserExtendSourceSyncService> WithDispatchGroup(
      std::shared_ptr<uuid::IDGenerator> ids = nullptr) {
    return Build(
        [](config::BusinessConfig& c) {
          entity::UserGroup group;
          group.ID = "group-default";
          c.DispatchUserToUserGroup = group;
        },
        std::move(ids));
  }

  // A minimal enabled user with data source "ldap" and the name "Name of <account>". Upsert tests
  // compare against that name.
  static entity::User NewUser(std::string account, std::string outer_id) {
    entity::User u;
    u.UserAccount = std::move(account);
    u.OuterID = std::move(outer_id);
    u.Name = "Name of " + u.UserAccount;
    u.Status = entity::UserStatus::kEnabled;
    u.Authentication.DataSource = "ldap";
    return u;
  }

  // COALESCE turns NULL into "<null>", so an empty string and NULL can be told apart. The column
  // name is formatted into the SQL, so callers pass quoted names such as `groups`.
  std::string Column(std::string_view column, std::string_view account) {
    return store_->Text(
        fmt::format("SELECT COALESCE({}, '<null>') FROM terminal_user WHERE uid = ?", column),
        {std::string(account)});
  }
  int64_t Users() { return store_->Int("SELECT COUNT(*) FROM terminal_user"); }
  int64_t GroupLinks(std::string_view user_id) {
    return store_->Int(
        "SELECT COUNT(*) FROM terminal_user_group_relationships WHERE terminal_user_id = ?",
        {std::string(user_id)});
  }
  int64_t RoleLinks(std::string_view user_id) {
    return store_->Int("SELECT COUNT(*) FROM terminal_user_role_relations WHERE subject_id = ?",
                       {std::string(user_id)});
  }
  // The next uid number, read from the counter row with uid '0'.
  std::string Counter() {
    return store_->Text("SELECT next_uid_number FROM uid_number_recorder WHERE uid = '0'");
  }

  Context ctx_;
  std::unique_ptr<Store> store_;
  std::shared_ptr<cache::RedisCache> redis_;
  std::shared_ptr<locker::LockManagerFactory> locks_;
  // The generator handed to services that are given no generator of their own.
  std::shared_ptr<uuid::IDGenerator> ids_ = std::make_shared<test::CountingIds>(1000);
  logger::TestLogger logs_;
  std::string admins_;
  std::string staff_;
  std::shared_ptr<UserExtendSourceSyncService> svc_;
};

// Four creations run in order and take uid numbers 200000 to 200003, so the counter ends at
// 200004. Ann's own OS properties are discarded, but her area outer-a maps to a. Ben's area
// matches nothing and is kept, and his own digest is kept. An empty account gets the home
// directory "/home/".
TEST_F(UserSyncTest, CreateUserFillsInTheDefaults) {
  struct Case {
    std::string name;
    entity::User user;
    std::string want_uid;
    std::string want_area;
    std::string want_digest;
  };
  entity::User with_everything = NewUser("ann", "o-ann");
  with_everything.ID = "given-id";
  with_everything.AreaID = "outer-a";
  with_everything.OSProperty = {
      .Gid = "7", .Groups = {"wheel"}, .HomeDir = "/root", .Shell = "sh", .Uid = "7"};
  entity::User with_password = NewUser("ben", "o-ben");
  with_password.AreaID = "outer-none";
  with_password.UserEncryption =
      entity::Encryption{.Algorithm = "sm3", .Encrypted = "own-digest", .Salt = {}};
  const Case cases[] = {
      {"area of an organization, default password, own properties discarded", with_everything,
       "200000", "a", "init-digest"},
      {"area that matches no organization, own password", with_password, "200001", "outer-none",
       "own-digest"},
      {"no area", NewUser("cat", "o-cat"), "200002", "", "init-digest"},
      {"empty account", NewUser("", "o-empty"), "200003", "", "init-digest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    entity::User user = c.user;
    Error err = svc_->CreateUser(ctx_, user);
    ASSERT_TRUE(err.ok()) << err.message();
    // The new id differs from the record's, including ann's "given-id".
    EXPECT_NE(user.ID, c.user.ID) << "a new id, whatever the record carried";
    const std::string account = c.user.UserAccount;
    const std::string home = "/home/" + account;
    // The record is filled in place and stored as filled.
    EXPECT_EQ(user.OSProperty, (entity::OSUserProperty{.Gid = c.want_uid,
                                                       .Groups = {admins_, staff_},
                                                       .HomeDir = home,
                                                       .Shell = "/bin/zsh",
                                                       .Uid = c.want_uid}));
    EXPECT_EQ(store_->Text("SELECT id FROM terminal_user WHERE uid = ?", {account}), user.ID);
    EXPECT_EQ(Column("uid_number", account), c.want_uid);
    EXPECT_EQ(Column("gid_number", account), c.want_uid);
    EXPECT_EQ(Column("home_dir", account), home);
    EXPECT_EQ(Column("shell", account), "/bin/zsh");
    // The configured groups are stored joined with commas.
    EXPECT_EQ(Column("`groups`", account), admins_ + "," + staff_);
    EXPECT_EQ(Column("area_id", account), c.want_area);
    EXPECT_EQ(
        store_->Text("SELECT passwd FROM terminal_user_authorization WHERE uid = ?", {account}),
        c.want_digest);
    // One of the two configured role names has a role group: one link, and no failure.
    EXPECT_EQ(RoleLinks(user.ID), 1);
    EXPECT_EQ(store_->Text("SELECT object_id FROM terminal_user_role_relations WHERE "
                           "subject_id = ?",
                           {user.ID}),
              "role-admins");
    EXPECT_EQ(GroupLinks(user.ID), 0) << "no dispatch group configured";
  }
  EXPECT_EQ(Counter(), "200004");
  // No counter moves: creation links no user to an organization.
  EXPECT_EQ(store_->UserSum("1"), 0);
  EXPECT_EQ(store_->UserSum("a"), 0);
}

// With a dispatch group configured, the user gets exactly one link to "group-default". With an
// empty list of default groups, the groups column is empty and no role or group link is made.
TEST_F(UserSyncTest, CreateUserLinksTheDispatchGroupAndRolesOnlyAsConfigured) {
  std::shared_ptr<UserExtendSourceSyncService> dispatching = WithDispatchGroup();
  entity::User ann = NewUser("ann", "o-ann");
  ASSERT_TRUE(dispatching->CreateUser(ctx_, ann).ok());
  EXPECT_EQ(store_->Text("SELECT group_id FROM terminal_user_group_relationships WHERE "
                         "terminal_user_id = ?",
                         {ann.ID}),
            "group-default");
  EXPECT_EQ(GroupLinks(ann.ID), 1);

  std::shared_ptr<UserExtendSourceSyncService> no_groups =
      Build([](config::BusinessConfig& c) { c.UserDefaultOsGroups.clear(); });
  entity::User ben = NewUser("ben", "o-ben");
  ASSERT_TRUE(no_groups->CreateUser(ctx_, ben).ok());
  EXPECT_EQ(Column("`groups`", "ben"), "");
  EXPECT_EQ(RoleLinks(ben.ID), 0);
  EXPECT_EQ(GroupLinks(ben.ID), 0);
}

// Each case resets the store and breaks it in one way. The break is repaired right after the call,
// before any assertion. Afterwards, nothing of the failed creation remains in any table, not even
// the uid allocation row for 'ann'.
TEST_F(UserSyncTest, FailedCreationLeavesNothingBehind) {
  struct Case {
    std::string name;
    std::string break_sql;
    std::string repair_sql;
  };
  const Case cases[] = {
      // After the uid number and the user are written.
      {"the dispatch-group link cannot be stored",
       "RENAME TABLE terminal_user_group_relationships TO tugr_away",
       "RENAME TABLE tugr_away TO terminal_user_group_relationships"},
      {"no uid-number counter", "DELETE FROM uid_number_recorder WHERE uid = '0'", ""},
  };
  std::shared_ptr<UserExtendSourceSyncService> dispatching = WithDispatchGroup();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->Reset().ok());
    store_->Exec(c.break_sql);
    entity::User ann = NewUser("ann", "o-ann");
    Error err = dispatching->CreateUser(ctx_, ann);
    if (!c.repair_sql.empty()) store_->Exec(c.repair_sql);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(Users(), 0);
    EXPECT_EQ(store_->Int("SELECT COUNT(*) FROM terminal_user_authorization"), 0);
    EXPECT_EQ(store_->Int("SELECT COUNT(*) FROM terminal_user_role_relations"), 0);
    EXPECT_EQ(store_->Int("SELECT COUNT(*) FROM terminal_user_group_relationships"), 0);
    EXPECT_EQ(store_->Int("SELECT COUNT(*) FROM uid_number_recorder WHERE uid = 'ann'"), 0)
        << "the uid allocation rolls back with the user";
  }
}

// Hands out `ids` ids, then refuses as a generator without a machine id in use does.
class IdsThenNone final : public uuid::IDGenerator {
 public:
  explicit IdsThenNone(int ids) : left_(ids) {}
  Result<uuid::UUID> NextID() override {
    // Errorf wraps the code, so Is(err, uuid::kNoMachineId) still holds for callers.
    if (left_ == 0) return Fail(Errorf("{}: not claimed", uuid::kNoMachineId));
    --left_;
    return uuid::UUID(next_++);
  }

 private:
  int left_;
  uint64_t next_ = 5000;
};

// With 0 ids, the user's own id fails. With 1 id and a dispatch group, the user gets its id and
// the group link's id fails. With 1 id and no dispatch group, the id for the admins_ role link
// fails. In every case the error keeps kNoMachineId and all writes, including the uid allocation,
// roll back.
TEST_F(UserSyncTest, CreationWithoutIdsFailsAndLeavesNothingBehind) {
  struct Case {
    std::string name;
    bool dispatch;
    int ids;  // handed out before the refusals
  };
  const Case cases[] = {
      {"no id for the user", false, 0},
      {"no id for the dispatch-group link", true, 1},
      {"no id for the role-group link", false, 1},
  };
  // The counter before any case, compared after each one.
  const std::string counter = Counter();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ids = std::make_shared<IdsThenNone>(c.ids);
    std::shared_ptr<UserExtendSourceSyncService> svc =
        c.dispatch ? WithDispatchGroup(ids) : Build({}, ids);
    entity::User ann = NewUser("ann", "o-ann");
    Error err = svc->CreateUser(ctx_, ann);
    EXPECT_TRUE(Is(err, uuid::kNoMachineId)) << err.message();
    EXPECT_EQ(Users(), 0);
    EXPECT_EQ(store_->Int("SELECT COUNT(*) FROM terminal_user_role_relations"), 0);
    EXPECT_EQ(store_->Int("SELECT COUNT(*) FROM terminal_user_group_relationships"), 0);
    EXPECT_EQ(store_->Int("SELECT COUNT(*) FROM uid_number_recorder WHERE uid = 'ann'"), 0);
    EXPECT_EQ(Counter(), counter) << "the uid allocation rolls back with the user";
  }
  // With ids the same creation succeeds.
  entity::User ann = NewUser("ann", "o-ann");
  EXPECT_TRUE(svc_->CreateUser(ctx_, ann).ok());
  EXPECT_EQ(Users(), 1);
}

// Keeps the lines of CreateUser, of the role-link helper and of the area mapping, with their
// levels. The failed lookup of staff_ is logged at error level, yet the creation still succeeds.
TEST_F(UserSyncTest, CreateUserLogsItsSteps) {
  entity::User ann = NewUser("ann", "o-ann");
  ann.AreaID = "outer-a";
  ASSERT_TRUE(WithDispatchGroup()->CreateUser(ctx_, ann).ok());
  std::vector<std::string> lines;
  for (const std::string& line : logs_.sink->Lines()) {
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    // Lines from the repositories are dropped, as in the removal tests.
    if (j.is_discarded() || j.contains("repository")) continue;
    const std::string method = j.value("method", "");
    if (method == "CreateUser" || method == "CreateUserRoleGroupRelationship" ||
        method.starts_with("SyncTerminsl")) {
      lines.push_back(j.value("level", "") + " " + j.value("msg", ""));
    }
  }
  EXPECT_THAT(
      lines,
      ElementsAre(
          "debug start transaction create user ...",
          "debug invoke OrganizationRepository GetByOuterId ...",
          "debug invoke OrganizationRepository GetByOuterId success, organization.ID:",
          "debug invoke SyncTerminslUserAreaIdToAreaId orgID success",
          "debug invoke UserExtendSourceSyncService UserRepository Save in transaction ...",
          "debug invoke UserExtendSourceSyncService UserRepository Save in transaction success",
          "debug invoke UserExtendSourceSyncService UserGroupRelationshipRepository Save ...",
          "debug invoke UserExtendSourceSyncService UserGroupRelationshipRepository Save success",
          "debug add relationship between user and role groups",
          "debug invoke userRepository.GetRoleGroupByName...",
          "debug invoke userRepository.GetRoleGroupByName success",
          "debug invoke userRepository.CreateUserRoleGroupRelationship to create relation",
          "debug invoke userRepository.CreateUserRoleGroupRelationship to create relation success",
          "debug invoke userRepository.GetRoleGroupByName...",
          "error invoke userRepository.GetRoleGroupByName failed",
          "debug invoke userExtendSourceSyncService.CreateUserRoleGroupRelationship success",
          "debug start transaction create user success"));
}

// An empty user id fails with the bare kBadParameter and stores nothing. Any non-empty id gets its
// link, even one with no user row.
TEST_F(UserSyncTest, RoleGroupLinksNeedAUserId) {
  Error err = svc_->CreateUserRoleGroupRelationship(ctx_, "");
  // The code itself, not wrapped in a text of its own.
  EXPECT_TRUE(Is(err, ErrCode::kBadParameter)) << err.message();
  EXPECT_EQ(err.message(), ErrCode::kBadParameter.Error());
  EXPECT_EQ(store_->Int("SELECT COUNT(*) FROM terminal_user_role_relations"), 0);

  ASSERT_TRUE(svc_->CreateUserRoleGroupRelationship(ctx_, "u1").ok());
  EXPECT_EQ(RoleLinks("u1"), 1);
}

// Four threads create five users each, all in a. The test expects 20 users, 20 distinct uid
// numbers and a counter at 200020.
TEST_F(UserSyncTest, CreationsAtOnceGetDistinctNumbers) {
  constexpr int kThreads = 4;
  constexpr int kEach = 5;
  std::vector<std::thread> threads;
  std::vector<std::string> errors(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        entity::User u = NewUser(fmt::format("u{}-{}", t, i), fmt::format("o{}-{}", t, i));
        u.AreaID = "outer-a";
        // Each thread appends only to its own slot, so the vector is never written by two threads
        // at once.
        if (Error err = svc_->CreateUser(ctx_, u)) errors[t] += std::string(err.message()) + "; ";
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_THAT(errors, ::testing::Each(IsEmpty()));
  EXPECT_EQ(Users(), kThreads * kEach);
  EXPECT_EQ(store_->Int("SELECT COUNT(DISTINCT uid_number) FROM terminal_user"), kThreads * kEach);
  EXPECT_EQ(Counter(), std::to_string(200000 + kThreads * kEach));
}

// The first call finds no stored ann and creates her as CreateUser does. The area link is then
// inserted by hand, so the checks can show that later upserts leave links, numbers and counters
// alone.
TEST_F(UserSyncTest, UpsertByRecord) {
  // Not stored yet: created as CreateUser does.
  entity::User ann = NewUser("ann", "o-ann");
  ann.AreaID = "outer-a";
  Error err = svc_->CreateOrUpdateUser(ctx_, ann);
  ASSERT_TRUE(err.ok()) << err.message();
  const std::string id = ann.ID;
  EXPECT_EQ(Column("uid_number", "ann"), "200000");
  EXPECT_EQ(Column("home_dir", "ann"), "/home/ann");
  EXPECT_EQ(Column("area_id", "ann"), "a");
  EXPECT_EQ(RoleLinks(id), 1);
  store_->Exec(
      "INSERT INTO terminal_user_area_relationships (id, terminal_user_id, area_id) VALUES "
      "('link-ann', ?, 'a')",
      {id});

  struct Case {
    std::string name;
    std::string data_source;
    std::string want_name;
  };
  const Case cases[] = {
      {"another data source: nothing written", "ad", "Name of ann"},
      {"the same data source: overwritten", "ldap", "Ann again"},
      {"no data source: overwritten", "", "Ann once more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    entity::User update = NewUser("ann", "o-ann");
    // The first case sends "ignored", so any write of the name would break the check on "Name of
    // ann".
    update.Name = c.name == cases[0].name ? "ignored" : c.want_name;
    update.Authentication.DataSource = c.data_source;
    // The update carries its own shell and an empty home directory. Both are stored as they came,
    // as the checks after the loop show.
    update.OSProperty.Shell = "/bin/sh";
    err = svc_->CreateOrUpdateUser(ctx_, update);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(Column("display_name", "ann"), c.want_name);
    EXPECT_EQ(store_->Text("SELECT id FROM terminal_user WHERE uid = 'ann'"), id);
    // The stored numbers, links and counters stay; nothing is allocated again.
    EXPECT_EQ(Column("uid_number", "ann"), "200000");
    EXPECT_EQ(Column("gid_number", "ann"), "200000");
    EXPECT_EQ(Counter(), "200001");
    EXPECT_EQ(RoleLinks(id), 1);
    EXPECT_EQ(store_->Int("SELECT COUNT(*) FROM terminal_user_area_relationships"), 1);
    // Neither the upserts nor the hand-inserted link move a's counter.
    EXPECT_EQ(store_->UserSum("a"), 0);
  }
  // The update stores the record as it came: no defaults are added.
  EXPECT_EQ(Column("shell", "ann"), "/bin/sh");
  EXPECT_EQ(Column("home_dir", "ann"), "");
  EXPECT_EQ(Users(), 1);
}

// Records the hook calls of one upsert.
struct Hooks {
  std::vector<std::string> calls;
  std::function<std::optional<entity::User>()> build = [] {
    entity::User u;
    u.UserAccount = "hooked";
    u.OuterID = "o-hooked";
    u.Name = "Hooked";
    u.AreaID = "outer-a";
    return std::optional<entity::User>(u);
  };
  bool change = true;
  Error after_error;

  OnUserNotExistsHandler NotExists() {
    return [this](const Context&, UserExtendSourceSyncService&) {
      calls.push_back("not exists");
      return build();
    };
  }
  OnUserExistsHandler Exists() {
    return [this](const Context&, entity::User& u, UserExtendSourceSyncService&) {
      calls.push_back("exists");
      // The name is changed in memory even when the hook returns false.
      u.Name = "Changed";
      return change;
    };
  }
  AfterUserCreateOrUpdateHandler After() {
    return [this](const Context& ctx, const entity::User& u, UserExtendSourceSyncService& tx,
                  bool created) {
      calls.push_back(fmt::format("after created={}", created));
      // Writes through the bound service join the upsert's unit of work.
      if (Error err = tx.CreateUserRoleGroupRelationship(ctx, u.ID)) return err;
      return after_error;
    };
  }
};

// Three upserts run in order on the outer id "o-hooked". The first creates the user, and the next
// two update it through the exists hook. Role links grow by one per call because the after-save
// hook runs every time, while the dispatch-group link stays at one.
TEST_F(UserSyncTest, UpsertByHooks) {
  std::shared_ptr<UserExtendSourceSyncService> dispatching = WithDispatchGroup();
  struct Case {
    std::string name;
    bool change;
    std::vector<std::string> want_calls;
    std::string want_name;
    std::string want_area;
    int64_t want_role_links;
  };
  const Case cases[] = {
      {"new user", true, {"not exists", "after created=true"}, "Hooked", "a", 1},
      // The store does not read the area back, so a save writes it empty unless the hook sets it.
      {"stored user, changed", true, {"exists", "after created=false"}, "Changed", "", 2},
      // Whatever the hook changed in memory is not written.
      {"stored user, unchanged: not saved",
       false,
       {"exists", "after created=false"},
       "Kept",
       "",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the name the unsaved case must keep, so the in-memory "Changed" visibly goes unwritten.
    if (!c.change) store_->Exec("UPDATE terminal_user SET display_name = 'Kept'");
    Hooks hooks;
    hooks.change = c.change;
    Error err = dispatching->CreateOrUpdateUserByOuterId(ctx_, "o-hooked", hooks.NotExists(),
                                                         hooks.Exists(), hooks.After());
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(hooks.calls, c.want_calls);
    EXPECT_EQ(Column("display_name", "hooked"), c.want_name);
    // The hook-driven form adds no uid number of its own; the area outer id is mapped.
    EXPECT_EQ(Column("uid_number", "hooked"), "");
    EXPECT_EQ(Column("area_id", "hooked"), c.want_area);
    const std::string id = store_->Text("SELECT id FROM terminal_user WHERE uid = 'hooked'");
    EXPECT_EQ(RoleLinks(id), c.want_role_links);
    EXPECT_EQ(GroupLinks(id), 1) << "linked to the dispatch group once, however often upserted";
  }
  EXPECT_EQ(Users(), 1);
}

// An error from the after-save hook, or a not-exists hook that returns nothing, rolls back the
// user, the hook's role link and the group link.
TEST_F(UserSyncTest, FailedUpsertByHooksLeavesNothingBehind) {
  std::shared_ptr<UserExtendSourceSyncService> dispatching = WithDispatchGroup();
  const Error kRefused = Error::New("after-save refused");
  struct Case {
    std::string name;
    std::function<void(Hooks&)> setup;
    std::function<bool(const Error&)> want;
  };
  const Case cases[] = {
      {"the after-save hook fails", [&](Hooks& h) { h.after_error = kRefused; },
       [&](const Error& e) { return Is(e, kRefused); }},
      {"no user from the not-exists hook",
       [](Hooks& h) { h.build = [] { return std::optional<entity::User>(); }; },
       [](const Error& e) { return Is(e, ErrCode::kBadParameter); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hooks hooks;
    c.setup(hooks);
    Error err = dispatching->CreateOrUpdateUserByOuterId(ctx_, "o-hooked", hooks.NotExists(),
                                                         hooks.Exists(), hooks.After());
    ASSERT_FALSE(err.ok());
    EXPECT_TRUE(c.want(err)) << err.message();
    EXPECT_EQ(Users(), 0);
    EXPECT_EQ(store_->Int("SELECT COUNT(*) FROM terminal_user_role_relations"), 0)
        << "the hook's own writes roll back too";
    EXPECT_EQ(store_->Int("SELECT COUNT(*) FROM terminal_user_group_relationships"), 0);
  }

  // Missing hooks are refused before anything runs.
  Hooks hooks;
  // nullptr becomes an empty handler. It is refused with kBadParameter before any hook runs, so no
  // call is recorded.
  Error err = svc_->CreateOrUpdateUserByOuterId(ctx_, "o-hooked", hooks.NotExists(), nullptr,
                                                hooks.After());
  EXPECT_TRUE(Is(err, ErrCode::kBadParameter)) << err.message();
  EXPECT_THAT(hooks.calls, IsEmpty());
}

// Three creations each collide with the stored ann: one by account, and two, through the twin
// generator, by id. Each fails with kUserExists. Ann's row, her links and her authorization stay
// as they were, and the uid counter is unchanged even though the twin's CreateUser allocated a
// number before it failed.
TEST_F(UserSyncTest, CreationsNeverTakeOverAStoredUser) {
  std::shared_ptr<UserExtendSourceSyncService> dispatching = WithDispatchGroup();
  entity::User ann = NewUser("ann", "o-ann");
  ann.AreaID = "outer-a";
  ASSERT_TRUE(dispatching->CreateUser(ctx_, ann).ok());
  // The counter after ann's creation; none of the failed creations may change it.
  const std::string counter = Counter();

  // A service whose generator hands out the ids the test's generator handed out already, as a
  // second instance with the same machine id would: its first id is ann's.
  auto twin = [&] { return WithDispatchGroup(std::make_shared<test::CountingIds>(1000)); };
  struct Case {
    std::string name;
    std::function<Error()> create;
  };
  const Case cases[] = {
      {"a new user whose account is stored",
       [&] {
         entity::User u = NewUser("ann", "o-other");
         u.Name = "Intruder";
         u.Status = entity::UserStatus::kDisabled;
         return dispatching->CreateUser(ctx_, u);
       }},
      {"a new user under a stored id",
       [&] {
         entity::User u = NewUser("zed", "o-zed");
         return twin()->CreateUser(ctx_, u);
       }},
      {"a user created by the hooks under a stored id",
       [&] {
         Hooks hooks;
         return twin()->CreateOrUpdateUserByOuterId(ctx_, "o-hooked", hooks.NotExists(),
                                                    hooks.Exists(), hooks.After());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.create();
    EXPECT_TRUE(Is(err, ErrCode::kUserExists)) << err.message();
    // The stored user is untouched and nothing of the failed creation stays.
    EXPECT_EQ(store_->Text("SELECT id FROM terminal_user WHERE uid = 'ann'"), ann.ID);
    EXPECT_EQ(Column("display_name", "ann"), "Name of ann");
    // The outer id is stored in xrt_ipa_unique_id and must still be ann's own "o-ann".
    EXPECT_EQ(Column("xrt_ipa_unique_id", "ann"), "o-ann");
    EXPECT_EQ(Column("is_enabled", "ann"), "1");
    EXPECT_EQ(Column("area_id", "ann"), "a");
    EXPECT_EQ(Column("`groups`", "ann"), admins_ + "," + staff_);
    EXPECT_EQ(Users(), 1);
    EXPECT_EQ(store_->Int("SELECT COUNT(*) FROM terminal_user_group_relationships"), 1);
    EXPECT_EQ(GroupLinks(ann.ID), 1);
    EXPECT_EQ(store_->Int("SELECT COUNT(*) FROM terminal_user_role_relations"), 1);
    EXPECT_EQ(store_->Int("SELECT COUNT(*) FROM terminal_user_authorization"), 1);
    EXPECT_EQ(Counter(), counter) << "the uid number of the failed creation is not used up";
  }
}

}  // namespace
}  // namespace portix::service
