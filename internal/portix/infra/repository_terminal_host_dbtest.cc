/*
 * Tests the terminal host repository against each database driver from `test::DatabaseDrivers()`
 * and against one Redis server started for the whole suite. Before each test the fixture resets
 * the test database, opens it with the driver, and flushes Redis. It then builds the repository
 * with a clock that returns the fixture's `now_`, so a test can move that field before a call.
 * Helpers insert host and area rows, send raw Redis commands, and count JSON log lines from a
 * debug-level test logger. `TerminalInfoTest` adds a fixed three-host data set for the terminal
 * info query.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "core-framework/middleware/database/database.h"
#include "internal/portix/entity/err_code.h"
#include "internal/portix/infra/repository_terminal_host.h"
#include "pkg/cache/redis_cache.h"
#include "test/support/database_drivers.h"
#include "test/support/redis_server.h"
#include "test/support/test_database.h"

namespace portix::infra {
namespace {

namespace db = framework::database;
using entity::ErrCode;
using entity::TerminalFilter;
using entity::TerminalHost;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A value of T set up by `fn`.
template <class T, class Fn>
T Make(Fn fn) {
  // Value-initialises first, so any field that `fn` leaves alone keeps its default; this lets a
  // case table set optional or nested filter fields inside one braced initializer.
  T v{};
  fn(v);
  return v;
}

// A local date and time.
SystemTime Local(int y, int mo, int d, int h, int mi, int s) {
  return db::DateTimeToTime(db::DateTimeParts{y, mo, d, h, mi, s, 0});
}

// The terminal keys of Redis are fixed names ("area:1:online_sum"), so the suite runs its own
// Redis server rather than share a database of the common one.
class TerminalHostRepositoryTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The server is released into a raw static pointer so it outlives every test in the suite; if it
  // fails to start, the null pointer is caught by the check at the top of each `SetUp`.
  static void SetUpTestSuite() { redis_server_ = test::RedisProcess::StartServer().release(); }
  static void TearDownTestSuite() {
    delete redis_server_;
    redis_server_ = nullptr;
  }

  // The steps run in this order: reset the tables, open them with the driver under test, connect
  // to the suite's Redis, flush it, then build the repository on those clients.
  void SetUp() override {
    ASSERT_NE(redis_server_, nullptr);
    tdb_ = test::TestDatabase::Get("portix_dbtest_terminal");
    ASSERT_NE(tdb_, nullptr);
    ASSERT_TRUE(tdb_->Reset().ok());
    Result<std::shared_ptr<db::DB>> opened = tdb_->Open(GetParam());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    db_ = *opened;
    cache::Config rc;
    rc.host = redis_server_->addr();
    Result<std::shared_ptr<cache::RedisCache>> client = cache::NewRedisClient(rc);
    ASSERT_TRUE(client.has_value()) << client.error().message();
    redis_ = *client;
    // The Redis server is shared by every test in the suite and its keys have fixed names, so
    // flushing keeps one test's keys out of the next.
    ASSERT_TRUE(redis_->Do(ctx_, {"FLUSHDB"}).has_value());
    // Debug level is needed because the hourly access test counts debug lines, one per SQL query.
    logs_ = logger::NewTestLogger(logger::Level::kDebug);
    RepositoryBuildParameter p;
    p.DatabaseClient = db_;
    p.RedisClient = redis_;
    p.Logger = logs_.logger;
    // The lambda reads `now_` on every call, so later assignments to `now_` take effect without
    // rebuilding the repository.
    hosts_ = NewTerminalHostRepositoryWithClock(p, [this] { return now_; });
  }

  void TearDown() override {
    // The client is closed only if `SetUp` got as far as creating it, and any close error is
    // ignored.
    if (redis_) (void)redis_->Close();
  }

  // A failed statement fails the test with the SQL text attached; because this is a helper, the
  // fatal assertion returns only from the helper and the calling test keeps running.
  void Exec(std::string_view sql, std::initializer_list<db::Value> args = {}) {
    Result<db::ExecResult> r = db_->ExecContext(ctx_, sql, args);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }
  void Redis(std::vector<std::string> args) {
    Result<cache::Reply> r = redis_->Do(ctx_, std::move(args));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  // A host with every column set; `online` NULL when absent.
  void Host(std::string_view id, db::Value devsn, std::optional<bool> online,
            SystemTime created = SystemTime(std::chrono::seconds(1714523400)), int deleted = 0) {
    // Every column except the id, serial, online state, creation time and deleted flag gets a
    // fixed value; the hostname is `host-<id>` and `created` goes into `xrt_host_time`, which
    // reads back as `CreateAt`.
    Exec(
        "INSERT INTO terminal_host (id, xrt_fqdn, ip, devsn, xrt_registry_status, xrt_host_time, "
        "is_enabled, mac, kernel, client_version, last_login_time, operating_system, "
        "online_status, local_user_status, login_user, cpuframework, is_deleted) "
        "VALUES (?, ?, '10.0.0.1', ?, 1, ?, 1, 'aa:bb', '6.1', '2.0', '2024-03-05 08:00:00', "
        "'linux', ?, 'ok', 'alice', 'x86_64', ?)",
        {id, fmt::format("host-{}", id), devsn, created, online, deleted});
  }

  // The organization's `order` is the number of commas in its path, so ",1,5" gives 2 and
  // ",1,42,43" gives 3; its outer id is `outer-<id>` and its name is `org-<id>`.
  void Area(std::string_view id, std::string_view path, int path_id, int deleted = 0) {
    Exec(
        "INSERT INTO area (id, ipa_unique_id, name, path_id, path, `order`, is_deleted) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {id, fmt::format("outer-{}", id), fmt::format("org-{}", id), path_id, path,
         static_cast<int64_t>(std::count(path.begin(), path.end(), ',')), deleted});
  }

  // A line counts only when it holds both the quoted level and the quoted message with its closing
  // quote, so a message that merely starts with `msg` is not counted.
  int CountLines(std::string_view level, std::string_view msg) const {
    int n = 0;
    for (const std::string& line : logs_.sink->Lines()) {
      if (line.find(fmt::format("\"level\":\"{}\"", level)) != std::string::npos &&
          line.find(fmt::format("\"msg\":\"{}\"", msg)) != std::string::npos) {
        ++n;
      }
    }
    return n;
  }

  static test::RedisProcess* redis_server_;
  Context ctx_;
  // Defaults to noon; tests that need another hour assign their own value before calling.
  SystemTime now_ = Local(2024, 3, 5, 12, 0, 0);
  test::TestDatabase* tdb_ = nullptr;
  std::shared_ptr<db::DB> db_;
  std::shared_ptr<cache::RedisCache> redis_;
  logger::TestLogger logs_;
  std::shared_ptr<repository::TerminalHostRepository> hosts_;
};

test::RedisProcess* TerminalHostRepositoryTest::redis_server_ = nullptr;

TEST_P(TerminalHostRepositoryTest, GetByDevSnAndHostname) {
  Host("h1", "sn-1", true);
  Exec("INSERT INTO terminal_host (id, xrt_fqdn, xrt_host_time) VALUES ('h2', 'bare', ?)",
       {SystemTime(std::chrono::seconds(1714523400))});
  Exec("INSERT INTO terminal_host (id, devsn, xrt_host_time) VALUES ('h3', 'no-name', ?)",
       {SystemTime(std::chrono::seconds(1714523400))});
  // The stored column says online while Redis says "0", so the checks below show that the
  // single-host reads report only the column.
  Redis({"SET", "sn-1:currentStatus", "0"});  // not consulted by single reads

  // Both lookups must return the same fully filled row for h1.
  for (bool by_name : {false, true}) {
    SCOPED_TRACE(by_name ? "GetByHostname" : "GetByDevSn");
    Result<TerminalHost> h =
        by_name ? hosts_->GetByHostname(ctx_, "host-h1") : hosts_->GetByDevSn(ctx_, "sn-1");
    ASSERT_TRUE(h.has_value()) << h.error().message();
    EXPECT_EQ(h->ID, "h1");
    EXPECT_EQ(h->Hostname, "host-h1");
    EXPECT_EQ(h->IP, "10.0.0.1");
    EXPECT_EQ(h->DevSn, "sn-1");
    EXPECT_TRUE(h->RegistryStatus);
    EXPECT_EQ(h->CreateAt, SystemTime(std::chrono::seconds(1714523400)));
    EXPECT_TRUE(h->IsEnable);
    EXPECT_EQ(h->Mac, "aa:bb");
    EXPECT_EQ(h->Kernel, "6.1");
    EXPECT_EQ(h->Client_version, "2.0");
    EXPECT_EQ(h->LastLoginTime, "2024-03-05 08:00:00");
    EXPECT_EQ(h->OperatingSystem, "linux");
    EXPECT_TRUE(h->OnlineStatus);  // the column, not Redis
    EXPECT_EQ(h->LocalUserStatus, "ok");
    EXPECT_EQ(h->LoginUser, "alice");
    EXPECT_EQ(h->CpuFramework, "x86_64");
    EXPECT_EQ(h->IsDeleted, 0);
  }

  // NULL columns read as zero values.
  Result<TerminalHost> bare = hosts_->GetByHostname(ctx_, "bare");
  ASSERT_TRUE(bare.has_value()) << bare.error().message();
  EXPECT_EQ(bare->DevSn, "");
  EXPECT_FALSE(bare->OnlineStatus);
  EXPECT_FALSE(bare->RegistryStatus);
  EXPECT_EQ(bare->IsDeleted, 0);

  // A serial with no row gives the not-exists code rather than a database error, and the message
  // keeps the scan failure as its cause.
  Result<TerminalHost> missing = hosts_->GetByDevSn(ctx_, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrCode::kTerminalNotExists));
  EXPECT_FALSE(Is(missing.error(), ErrCode::kDatabaseOperatorError));
  EXPECT_THAT(missing.error().message(),
              HasSubstr("terminal not exists: scan query terminal host row failed: "));

  // A host without a name cannot be read.
  Result<TerminalHost> nameless = hosts_->GetByDevSn(ctx_, "no-name");
  ASSERT_FALSE(nameless.has_value());
  EXPECT_TRUE(Is(nameless.error(), ErrCode::kDatabaseOperatorError));
  EXPECT_FALSE(Is(nameless.error(), ErrCode::kTerminalNotExists));
}

TEST_P(TerminalHostRepositoryTest, ListedHostIsOnlineWithStoredStateAndRedisOne) {
  // In a listing a host is online only when its `online_status` column is not NULL and its Redis
  // value is exactly "1"; a stored false with "1" in Redis still counts, and a trailing space or
  // "true" does not.
  struct Case {
    const char* id;
    db::Value devsn;
    std::optional<bool> column;
    std::optional<std::string> redis;  // value of "<devsn>:currentStatus"
    bool want;
  } cases[] = {
      {"a", "sn-a", std::nullopt, "1", false},  // NULL column never counts
      {"b", "sn-b", false, "1", true},          // the column's own value does not count
      {"c", "sn-c", true, std::nullopt, false}, {"d", "sn-d", true, "1 ", false},
      {"e", "sn-e", true, "true", false},       {"f", "sn-f", true, "1", true},
      {"g", db::Value(), true, "1", true},  // no serial number: the key ":currentStatus"
  };
  SystemTime created(std::chrono::seconds(1714523400));
  for (const Case& c : cases) {
    Host(c.id, c.devsn, c.column, created);
    // Each host gets a distinct creation time one second after the previous one.
    created += std::chrono::seconds(1);
    if (c.redis) {
      // The key is built from the same serial the row holds, so host g with no serial uses the
      // bare key ":currentStatus".
      const std::string sn = c.devsn.is_null() ? "" : fmt::format("sn-{}", c.id);
      Redis({"SET", sn + ":currentStatus", *c.redis});
    }
  }
  Result<std::vector<TerminalHost>> list = hosts_->QueryTerminalHostByFilter(ctx_, {}, {});
  ASSERT_TRUE(list.has_value()) << list.error().message();
  std::map<std::string, bool> online;
  for (const TerminalHost& h : *list) online[h.ID] = h.OnlineStatus;
  // Every host is listed, including c, whose key is missing.
  ASSERT_EQ(online.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(online[c.id], c.want);
  }
  // Missing keys are logged and the host stays listed.
  EXPECT_EQ(CountLines("error", "execute query terminal host get currentStatus failed"), 1);
}

TEST_P(TerminalHostRepositoryTest, RedisErrorLeavesTheHostListedOffline) {
  Host("a", "sn-a", true);
  // A hash at the status key makes the string read fail; the host is still returned, offline, and
  // the same error line is logged once.
  Redis({"HSET", "sn-a:currentStatus", "f", "1"});  // wrong type
  Result<std::vector<TerminalHost>> list = hosts_->QueryTerminalHostByFilter(ctx_, {}, {});
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_FALSE(list->front().OnlineStatus);
  EXPECT_EQ(CountLines("error", "execute query terminal host get currentStatus failed"), 1);
}

// Five hosts are created one minute apart and h4 is soft-deleted; the listing does not filter on
// the deleted flag.
TEST_P(TerminalHostRepositoryTest, QueryHostsByCreationTimeAndPage) {
  const SystemTime t0(std::chrono::seconds(1714523400));
  for (int i = 0; i < 5; ++i) {
    Host(fmt::format("h{}", i), fmt::format("sn-{}", i), true, t0 + std::chrono::minutes(i),
         i == 4 ? 1 : 0);
  }
  entity::TerminalHostFilter both;
  // Both bounds are inclusive: with the window from +1 to +4 minutes, h0 at +0 is left out and h4
  // at +4 is kept.
  both.FilterStartCreatedAt = t0 + std::chrono::minutes(1);
  both.FilterEndCreateAt = t0 + std::chrono::minutes(4);
  both.OrganizationId = {"99"};  // not a condition of the list
  struct Case {
    const char* name;
    entity::TerminalHostFilter filter;
    entity::Paging paging;
    std::vector<std::string> want;
  } cases[] = {
      {"everything, deleted included", {}, {}, {"h0", "h1", "h2", "h3", "h4"}},
      {"both bounds", both, {}, {"h1", "h2", "h3", "h4"}},
      {"bounds and page", both, {.Offset = 1, .Limit = 2}, {"h2", "h3"}},
      {"limit 0 ignores the offset", {}, {.Offset = 3, .Limit = 0}, {"h0", "h1", "h2", "h3", "h4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<TerminalHost>> got =
        hosts_->QueryTerminalHostByFilter(ctx_, c.filter, c.paging);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    std::vector<std::string> ids;
    for (const TerminalHost& h : *got) ids.push_back(h.ID);
    // Order is checked only for paged queries; unpaged results are compared as sets.
    if (c.paging.Limit > 0) {
      EXPECT_EQ(ids, c.want);
    } else {
      EXPECT_THAT(ids, ::testing::UnorderedElementsAreArray(c.want));
    }
  }
  Result<std::vector<TerminalHost>> all = hosts_->QueryTerminalHostByFilter(ctx_, {}, {});
  ASSERT_TRUE(all.has_value());
  // The deleted flag is read back as stored: 1 for h4 and 0 for the rest.
  for (const TerminalHost& h : *all) EXPECT_EQ(h.IsDeleted, h.ID == "h4" ? 1 : 0);
}

TEST_P(TerminalHostRepositoryTest, OrganizationAndGroupLinks) {
  Host("linked", "sn-1", true);
  Host("alone", "sn-2", true);
  Exec(
      "INSERT INTO terminal_host_area_relationships (id, terminal_host_id, area_id) "
      "VALUES ('r1', 'linked', 'org-7')");
  Exec(
      "INSERT INTO terminal_host_group_relationships (id, terminal_host_id, group_id) "
      "VALUES ('g1', 'linked', 'grp-3')");

  // The organization link is looked up from the host, so an existing host with no link still
  // succeeds, returning its own id with an empty link id and organization.
  Result<entity::TerminalOrganizationRelationship> org =
      hosts_->GetTerminalOrganizationRelationByTerminalId(ctx_, "linked");
  ASSERT_TRUE(org.has_value()) << org.error().message();
  EXPECT_EQ(org->ID, "r1");
  EXPECT_EQ(org->TerminalId, "linked");
  EXPECT_EQ(org->OrganizationId, "org-7");

  Result<entity::TerminalOrganizationRelationship> none =
      hosts_->GetTerminalOrganizationRelationByTerminalId(ctx_, "alone");
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_EQ(none->ID, "");
  EXPECT_EQ(none->TerminalId, "alone");
  EXPECT_EQ(none->OrganizationId, "");

  // Only a host id with no host row at all gives `ErrNoRows`, wrapped with the query's message.
  Result<entity::TerminalOrganizationRelationship> no_host =
      hosts_->GetTerminalOrganizationRelationByTerminalId(ctx_, "ghost");
  ASSERT_FALSE(no_host.has_value());
  EXPECT_TRUE(Is(no_host.error(), db::ErrNoRows));
  EXPECT_THAT(no_host.error().message(),
              HasSubstr("query organization relation by terminalId database failed: "));

  Result<entity::TerminalGroupRelationship> group =
      hosts_->GetTerminalGroupRelationByTerminalId(ctx_, "linked");
  ASSERT_TRUE(group.has_value()) << group.error().message();
  EXPECT_EQ(group->ID, "g1");
  EXPECT_EQ(group->TerminalId, "linked");
  EXPECT_EQ(group->GroupId, "grp-3");

  // Unlike the organization lookup, a host with no group link is an `ErrNoRows` error, and that
  // failure is returned without an error log line.
  Result<entity::TerminalGroupRelationship> no_group =
      hosts_->GetTerminalGroupRelationByTerminalId(ctx_, "alone");
  ASSERT_FALSE(no_group.has_value());
  EXPECT_TRUE(Is(no_group.error(), db::ErrNoRows));
  EXPECT_THAT(no_group.error().message(),
              HasSubstr("query groupRelation by terminalId database failed: "));
  EXPECT_EQ(CountLines("error", "execute query groupRelation by terminalId failed"), 0);
}

TEST_P(TerminalHostRepositoryTest, TerminalGroupsWithNullAndEmptyFilters) {
  // Four groups are created one minute apart; tg2 is named "dup" and tg3 is soft-deleted.
  const SystemTime t0(std::chrono::seconds(1714523400));
  for (int i = 0; i < 4; ++i) {
    Exec(
        "INSERT INTO terminal_host_group (id, name, `comment`, ds_name, creation_time, "
        "is_deleted) VALUES (?, ?, ?, 'ds', ?, ?)",
        {fmt::format("tg{}", i), i == 2 ? "dup" : fmt::format("group-{}", i), fmt::format("c{}", i),
         t0 + std::chrono::minutes(i), i == 3 ? 1 : 0});
  }
  entity::TerminalGroupFilter empty;
  entity::TerminalGroupFilter by_name;
  by_name.NameFilter = "dup";
  entity::TerminalGroupFilter since;
  since.FilterStartCreatedAt = t0 + std::chrono::minutes(1);
  // A null filter returns every row, deleted ones included, and ignores paging (limit 1 still
  // gives four). An empty filter drops deleted rows. The count is computed from the filter alone,
  // so paging never changes it.
  struct Case {
    const char* name;
    const entity::TerminalGroupFilter* filter;
    entity::Paging paging;
    std::vector<std::string> want;
    int64_t count;
  } cases[] = {
      {"null filter: every row, unpaged",
       nullptr,
       {.Offset = 0, .Limit = 1},
       {"tg0", "tg1", "tg2", "tg3"},
       4},
      {"empty filter: not deleted", &empty, {}, {"tg0", "tg1", "tg2"}, 3},
      {"empty filter, paged", &empty, {.Offset = 0, .Limit = 1}, {"tg0"}, 3},
      {"exact name", &by_name, {}, {"tg2"}, 1},
      {"created since", &since, {}, {"tg1", "tg2"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<entity::TerminalHostGroup>> got =
        hosts_->QueryGroupByFilter(ctx_, c.filter, c.paging);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    std::vector<std::string> ids;
    for (const entity::TerminalHostGroup& g : *got) ids.push_back(g.ID);
    // For a paged query with a filter only the page size is checked, since the order of the rows
    // is not asserted.
    if (c.paging.Limit > 0 && c.filter != nullptr) {
      EXPECT_EQ(ids.size(), c.want.size());
    } else {
      EXPECT_THAT(ids, ::testing::UnorderedElementsAreArray(c.want));
    }
    Result<int64_t> n = hosts_->CountGroupByFilter(ctx_, c.filter);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(*n, c.count);
  }

  // Lookup by id ignores the deleted flag; an unknown id gives an empty optional rather than an
  // error.
  Result<std::optional<entity::TerminalHostGroup>> g = hosts_->GetGroupById(ctx_, "tg3");
  ASSERT_TRUE(g.has_value()) << g.error().message();
  ASSERT_TRUE(g->has_value());  // deleted groups are read too
  EXPECT_EQ((*g)->Name, "group-3");
  EXPECT_EQ((*g)->Comment, "c3");
  EXPECT_EQ((*g)->DsName, "ds");
  EXPECT_EQ((*g)->CreateAt, t0 + std::chrono::minutes(3));
  Result<std::optional<entity::TerminalHostGroup>> missing = hosts_->GetGroupById(ctx_, "nope");
  ASSERT_TRUE(missing.has_value()) << missing.error().message();
  EXPECT_FALSE(missing->has_value());
}

TEST_P(TerminalHostRepositoryTest, TerminalGroupWithNullCommentCannotBeRead) {
  // Other services own the table; an incomplete row must fail the read, not pass as empty.
  Exec("ALTER TABLE terminal_host_group MODIFY `comment` VARCHAR(1024) NULL");
  Exec(
      "INSERT INTO terminal_host_group (id, name, `comment`) VALUES ('ok', 'a', 'c'), "
      "('bad', 'b', NULL)");
  Result<std::optional<entity::TerminalHostGroup>> one = hosts_->GetGroupById(ctx_, "bad");
  Result<std::vector<entity::TerminalHostGroup>> list =
      hosts_->QueryGroupByFilter(ctx_, nullptr, {});
  // The rows are removed and the column is restored before any assertion, because a failing
  // assertion returns from the test and would otherwise skip the restore; removing the NULL row
  // first lets the NOT NULL change apply.
  Exec("DELETE FROM terminal_host_group");
  Exec("ALTER TABLE terminal_host_group MODIFY `comment` VARCHAR(1024) NOT NULL DEFAULT ''");
  ASSERT_FALSE(one.has_value());
  // Both the single read and the listing fail on the NULL comment instead of returning an empty
  // string.
  EXPECT_THAT(one.error().message(), HasSubstr("scan row to *entity.TerminalHostGroup failed"));
  ASSERT_FALSE(list.has_value());
  EXPECT_THAT(list.error().message(), HasSubstr("QueryGroupByFilter scanRowsToPointer failed: "));
}

class TerminalInfoTest : public TerminalHostRepositoryTest {
 protected:
  // h1: in organization 5 and group "ga", used by alice, model "2", two browser versions;
  // h2: in groups "ga" and "gb", model "3", no last-online time, heartbeat in Redis;
  // h3: model "1", no last-online time and no heartbeat.
  void Fill() {
    // Organization 5 has path ",1,5", so its `order` is 2.
    Area("5", ",1,5", 5);
    Exec("INSERT INTO terminal_user (id, uid, display_name) VALUES ('u1', 'alice', 'Alice')");
    Exec("INSERT INTO terminal_host_group (id, name) VALUES ('ga', 'group-a'), ('gb', 'group-b')");
    struct H {
      const char* id;
      const char* devsn;
      const char* model;
      db::Value last_online;
    } hosts[] = {{"h1", "sn-1", "2", Local(2024, 3, 4, 17, 5, 6)},
                 {"h2", "sn-2", "3", db::Value()},
                 {"h3", "sn-3", "1", db::Value()}};
    // Creation times are 03:04:05, :06 and :07 for h1, h2 and h3, which the creation-time filter
    // below relies on.
    int i = 0;
    for (const H& h : hosts) {
      Exec(
          "INSERT INTO terminal_host (id, xrt_fqdn, ip, devsn, xrt_host_time, login_user, "
          "cpuframework, qvd_version, pc_model, asset, model, patch_version, mac, xrthostserial, "
          "last_online_time) VALUES (?, ?, '10.0.0.9', ?, ?, ?, 'x86_64', 'q1', 'pc', 'as', ?, "
          "'p1', 'mm', ?, ?)",
          {h.id, fmt::format("host-{}", h.id), h.devsn, Local(2024, 1, 2, 3, 4, 5 + i++),
           std::string_view(h.id) == "h1" ? "alice" : "bob", h.model,
           fmt::format("serial-{}", h.id), h.last_online});
    }
    Exec(
        "INSERT INTO terminal_host_area_relationships (id, terminal_host_id, area_id) "
        "VALUES ('r1', 'h1', '5')");
    Exec(
        "INSERT INTO terminal_host_group_relationships (id, terminal_host_id, group_id) VALUES "
        "('x1', 'h1', 'ga'), ('x2', 'h2', 'ga'), ('x3', 'h2', 'gb')");
    // h1 has two browser entries and an unrelated app that must not appear in its version text; h2
    // has one NULL version and one "13.0".
    Exec(
        "INSERT INTO software_client_app (devsn, app_name, app_version) VALUES "
        "('sn-1', 'qaxbrowser-safe-stable', '12.1'), ('sn-1', 'browser360-cn-stable', '13.0'), "
        "('sn-1', 'other-app', '99'), ('sn-2', 'browser360-cn-stable', NULL), "
        "('sn-2', 'browser360-cn-stable', '13.0')");
    // Only h2 gets a heartbeat; h3 has neither a stored last-online time nor a heartbeat.
    Redis({"HSET", "sn-2:SysInfo", "HeartBeatTime", "2024-03-05 08:09:10"});
  }

  std::vector<TerminalFilter> Query(TerminalFilter* filter, entity::Paging paging = {}) {
    Result<std::vector<TerminalFilter>> got =
        hosts_->QueryTerminalInfoByFilter(ctx_, filter, paging);
    // A non-fatal check, so a failed query yields an empty list and the caller's own size checks
    // report the failure.
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got ? *got : std::vector<TerminalFilter>{};
  }
};

TEST_P(TerminalInfoTest, RecordsJoinLinksVersionsAndHeartbeat) {
  Fill();
  std::vector<TerminalFilter> all = Query(nullptr, {.Offset = 0, .Limit = 10});
  // Records come from joining hosts with their group links, so h2, which is in two groups, gives
  // two records and the total is four.
  ASSERT_EQ(all.size(), 4u);  // h2 once per group
  const TerminalFilter& h1 = all[0];
  EXPECT_EQ(h1.Hostname, "host-h1");
  ASSERT_TRUE(h1.Organization.has_value());
  EXPECT_EQ(h1.Organization->Name, "org-5");
  EXPECT_EQ(h1.Organization->IpaUniqueId, "outer-5");
  // The order is the comma count of the path ",1,5".
  EXPECT_EQ(h1.Organization->Order, "2");
  EXPECT_EQ(h1.Group, "group-a");
  ASSERT_TRUE(h1.LoginUser.has_value());
  EXPECT_EQ(h1.LoginUser->Name, "Alice");
  EXPECT_EQ(h1.LoginUser->Uid, "alice");
  EXPECT_EQ(h1.LastOnlineTime, "2024-03-04 17:05:06");
  EXPECT_EQ(h1.CreateAt, "2024-01-02 03:04:05");
  EXPECT_EQ(h1.Model, "1");  // stored "2"
  // The versions of h1's two browser apps are joined with ", ", and "other-app" is left out.
  EXPECT_EQ(h1.BrowserVersion, "12.1, 13.0");
  EXPECT_EQ(h1.Sn, "serial-h1");
  EXPECT_EQ(h1.CpuFramework, "x86_64");
  EXPECT_EQ(h1.QvdVersion, "q1");

  for (size_t i : {1u, 2u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all[i].Hostname, "host-h2");
    EXPECT_EQ(all[i].Model, "3");                             // passes unchanged
    // h2 has no stored last-online time, so the heartbeat field from `sn-2:SysInfo` fills it.
    EXPECT_EQ(all[i].LastOnlineTime, "2024-03-05 08:09:10");  // from the heartbeat
    EXPECT_EQ(all[i].BrowserVersion, "13.0");                 // the NULL version is skipped
    ASSERT_TRUE(all[i].Organization.has_value());
    // h2 has no organization link and its user has no user row, so both parts are present but
    // empty.
    EXPECT_EQ(all[i].Organization->Name, "");
    ASSERT_TRUE(all[i].LoginUser.has_value());
    EXPECT_EQ(all[i].LoginUser->Name, "");
  }
  EXPECT_THAT((std::vector<std::string>{all[1].Group, all[2].Group}),
              UnorderedElementsAre("group-a", "group-b"));
  EXPECT_EQ(all[3].Model, "0");          // stored "1"
  EXPECT_EQ(all[3].LastOnlineTime, "");  // no heartbeat: logged, still listed
  EXPECT_EQ(all[3].BrowserVersion, "");
  // Only h3's lookup logs an error: h1 has a stored time and h2's heartbeat exists; the log line
  // is counted once even though h2 gives two records.
  EXPECT_EQ(CountLines("error", "execute redis hget HeartBeatTime failed"), 1);
}

TEST_P(TerminalInfoTest, FilterConditions) {
  Fill();
  // `model_after` is the filter's `Model` after the query, because a model filter is rewritten in
  // place: "0" becomes "1" and "1" becomes "2", matching the stored values, while "2" adds no
  // condition and stays "2".
  struct Case {
    const char* name;
    TerminalFilter filter;
    std::vector<std::string> want;  // host names, one per record
    std::string model_after;
  } cases[] = {
      {"model 0 selects stored 1",
       Make<TerminalFilter>([](TerminalFilter& f) { f.Model = "0"; }),
       {"host-h3"},
       "1"},
      {"model 1 selects stored 2",
       Make<TerminalFilter>([](TerminalFilter& f) { f.Model = "1"; }),
       {"host-h1"},
       "2"},
      {"model 2 adds no condition",
       Make<TerminalFilter>([](TerminalFilter& f) { f.Model = "2"; }),
       {"host-h1", "host-h2", "host-h2", "host-h3"},
       "2"},
      {"browser version kept",
       Make<TerminalFilter>([](TerminalFilter& f) { f.BrowserVersion = "13.0"; }),
       {"host-h1", "host-h2", "host-h2"},
       ""},
      {"browser version nobody has",
       Make<TerminalFilter>([](TerminalFilter& f) { f.BrowserVersion = "1.0"; }),
       {},
       ""},
      {"group name",
       Make<TerminalFilter>([](TerminalFilter& f) { f.Group = "group-b"; }),
       {"host-h2"},
       ""},
      {"organization outer id",
       Make<TerminalFilter>(
           [](TerminalFilter& f) { f.Organization.emplace().IpaUniqueId = "outer-5"; }),
       {"host-h1"},
       ""},
      {"organization depth",
       Make<TerminalFilter>([](TerminalFilter& f) { f.Organization.emplace().Order = "2"; }),
       {"host-h1"},
       ""},
      {"login user",
       Make<TerminalFilter>([](TerminalFilter& f) {
         f.LoginUser = entity::TerminalLoginUser{"Alice", "alice"};
       }),
       {"host-h1"},
       ""},
      {"serial and device",
       Make<TerminalFilter>([](TerminalFilter& f) {
         f.DevSn = "sn-3";
         f.Sn = "serial-h3";
       }),
       {"host-h3"},
       ""},
      {"creation time text",
       Make<TerminalFilter>([](TerminalFilter& f) { f.CreateAt = "2024-01-02 03:04:06"; }),
       {"host-h2", "host-h2"},
       ""},
  };
  // Iterated by non-const reference because the query may rewrite the case's filter, which the
  // model check then reads.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TerminalFilter> got = Query(&c.filter);
    std::vector<std::string> names;
    for (const TerminalFilter& t : got) names.push_back(t.Hostname);
    EXPECT_THAT(names, ::testing::UnorderedElementsAreArray(c.want));
    EXPECT_EQ(c.filter.Model, c.model_after);
  }
  // With the version filter only the matching versions are kept.
  TerminalFilter f;
  f.BrowserVersion = "12.1";
  // h1 has both 12.1 and 13.0, yet with this filter only "12.1" appears in its version text.
  std::vector<TerminalFilter> got = Query(&f);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].BrowserVersion, "12.1");
}

TEST_P(TerminalInfoTest, FailedVersionQueryFailsTheList) {
  Fill();
  // With the table renamed, the version query fails and the whole listing fails; the name is
  // restored before the assertions so a failing assertion cannot leave it renamed.
  Exec("RENAME TABLE software_client_app TO software_client_app_moved");
  Result<std::vector<TerminalFilter>> got = hosts_->QueryTerminalInfoByFilter(ctx_, nullptr, {});
  Exec("RENAME TABLE software_client_app_moved TO software_client_app");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(), HasSubstr("query terminal info failed: "));
  EXPECT_EQ(CountLines("error", "execute query terminal browserVersion failed"), 1);
}

TEST_P(TerminalInfoTest, HeartbeatInAnotherFormReadsAsTheZeroTime) {
  Fill();
  // A heartbeat in a slash-separated form is not treated as an error: the record is still listed,
  // with the zero time formatted as its last-online time.
  Redis({"HSET", "sn-3:SysInfo", "HeartBeatTime", "2024/03/05 08:09:10"});
  TerminalFilter f;
  f.DevSn = "sn-3";
  std::vector<TerminalFilter> got = Query(&f);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].LastOnlineTime, "0001-01-01 00:00:00");
}

TEST_P(TerminalHostRepositoryTest, BoundCopyReadsInsideTheTransaction) {
  Result<std::shared_ptr<db::Tx>> tx = db_->BeginTxx(ctx_);
  ASSERT_TRUE(tx.has_value()) << tx.error().message();
  // The row is inserted inside the open transaction and is not committed.
  ASSERT_TRUE((*tx)
                  ->ExecContext(ctx_,
                                "INSERT INTO terminal_host (id, xrt_fqdn, devsn, xrt_host_time) "
                                "VALUES ('t1', 'in-tx', 'sn-tx', ?)",
                                {SystemTime(std::chrono::seconds(1714523400))})
                  .has_value());
  // The bound copy reads through the transaction and sees the uncommitted row, while the original
  // repository does not, either before or after the rollback.
  std::shared_ptr<repository::TerminalHostRepository> bound = hosts_->UseTransaction(*tx);
  Result<TerminalHost> inside = bound->GetByDevSn(ctx_, "sn-tx");
  ASSERT_TRUE(inside.has_value()) << inside.error().message();
  EXPECT_EQ(inside->Hostname, "in-tx");
  EXPECT_TRUE(Is(hosts_->GetByDevSn(ctx_, "sn-tx").error(), ErrCode::kTerminalNotExists));
  ASSERT_TRUE((*tx)->Rollback().ok());
  EXPECT_TRUE(Is(hosts_->GetByDevSn(ctx_, "sn-tx").error(), ErrCode::kTerminalNotExists));
}

TEST_P(TerminalHostRepositoryTest, AccessSuccessRatesByHourOnAFixedClock) {
  Area("5", ",1,5", 5);
  // At 09:30 the statistics cover today's hours 00 through 09.
  now_ = Local(2024, 3, 5, 9, 30, 0);
  struct Access {
    const char* id;
    const char* time;
    const char* path;
    db::Value status;
  } records[] = {
      {"a1", "2024-03-05 09:00:00", ",1,5", int64_t{0}},
      {"a2", "2024-03-05 09:10:00", ",1,5", db::Value()},  // NULL status counts as success
      {"a3", "2024-03-05 09:59:59", ",1,5", int64_t{3}},
      {"a4", "2024-03-05 08:15:00", ",9,9", int64_t{0}},  // a path no organization has
      {"a5", "2024-03-05 00:00:00", ",1,5", int64_t{1}},
      {"a6", "2024-03-05 10:00:00", ",1,5", int64_t{0}},  // a later hour than the clock's
      {"a7", "2024-03-04 09:00:00", ",1,5", int64_t{0}},  // yesterday
      {"a8", "2024-03-05 09:20:00", ",1,5", int64_t{0}},
      {"a9", "2024-03-05 09:30:00", ",1,5", int64_t{0}},
  };
  for (const Access& a : records) {
    Exec(
        "INSERT INTO access_tohost_info (id, devsn, uid, area_id, area_ipa_unique_id, "
        "access_status, access_time, area_path) VALUES (?, 'sn', 'u', '5', 'outer-5', ?, ?, ?)",
        {a.id, a.status, a.time, a.path});
  }
  // a8 and a9 are removed again, so hour 09 of organization 5 holds exactly a1, a2 and a3.
  Exec("DELETE FROM access_tohost_info WHERE id IN ('a8', 'a9')");

  entity::TerminalAccessInfoRequestDTO request;
  Result<std::vector<entity::AccessRate>> got = hosts_->QueryTerminalAccessInfo(ctx_, &request);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::map<std::string, std::string> rates;
  for (const entity::AccessRate& r : *got) {
    EXPECT_EQ(r.Name, "");
    rates[r.ID + "@" + r.Time] = r.Rate;
  }
  // Hour 09 has two successes out of three, so 2/3 gives "0.6667". a4's path matches no
  // organization, so its rate has an empty id: one success out of one gives "1.0000". a5 alone
  // gives "0.0000". Hours with no records produce no entry, and a6 (10:00) and a7 (yesterday) fall
  // outside the range.
  EXPECT_EQ(rates, (std::map<std::string, std::string>{
                       {"5@09:00", "0.6667"}, {"@08:00", "1.0000"}, {"5@00:00", "0.0000"}}));
  // One debug line is logged per hour queried, so ten for 00 through 09.
  EXPECT_EQ(CountLines("debug", "execute query terminal host sql"), 10);  // hours 00 to 09

  struct Clock {
    SystemTime now;
    int queries;
  } clocks[] = {{Local(2024, 3, 5, 0, 30, 0), 1}, {Local(2024, 3, 5, 23, 59, 0), 24}};
  for (const Clock& c : clocks) {
    SCOPED_TRACE(c.queries);
    now_ = c.now;
    const int before = CountLines("debug", "execute query terminal host sql");
    ASSERT_TRUE(hosts_->QueryTerminalAccessInfo(ctx_, &request).has_value());
    EXPECT_EQ(CountLines("debug", "execute query terminal host sql") - before, c.queries);
  }

  // A null request gives an empty result, not an error.
  Result<std::vector<entity::AccessRate>> none = hosts_->QueryTerminalAccessInfo(ctx_, nullptr);
  ASSERT_TRUE(none.has_value());
  EXPECT_THAT(*none, IsEmpty());
}

TEST_P(TerminalHostRepositoryTest, CountsByProcessorArchitecture) {
  Host("h1", "sn-1", true);
  Host("h2", "sn-2", true);
  Host("h3", "sn-3", true);
  Host("h4", "sn-4", true, SystemTime(std::chrono::seconds(1714523400)), 1);  // deleted: counted
  Exec(
      "INSERT INTO monit02 (devsn, cpuframework) VALUES ('sn-1', 'x86_64'), ('sn-2', 'x86_64'), "
      "('sn-3', 'aarch64')");
  // The architecture comes from `monit02` rather than from the host's own `cpuframework` column:
  // sn-4 has no `monit02` row, so the deleted h4 is counted under "".
  Result<std::vector<entity::CpuFrameworkInfo>> got = hosts_->CountInfoGroupByCpuFramework(ctx_);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::map<std::string, int64_t> counts;
  for (const entity::CpuFrameworkInfo& c : *got) counts[c.CpuFramework] = c.Count;
  EXPECT_EQ(counts, (std::map<std::string, int64_t>{{"", 1}, {"aarch64", 1}, {"x86_64", 2}}));
}

TEST_P(TerminalHostRepositoryTest, OnlineStatisticsByDate) {
  // 2024-03-05: ten sessions on three hosts averaging 12.9; 2024-03-07 is not asked for.
  for (int i = 0; i < 10; ++i) {
    Exec("INSERT INTO online_user (`date`, hostname, online_time) VALUES ('2024-03-05', ?, ?)",
         {fmt::format("h{}", i % 3), i == 0 ? 12 : 13});
  }
  Exec("INSERT INTO online_user (`date`, hostname, online_time) VALUES ('2024-03-07', 'h1', 5)");
  Result<std::unordered_map<std::string, entity::OnlineStatisticInfo>> got =
      hosts_->CountOnlineInfoGroupByDate(ctx_, {"2024-03-05", "2024-03-06"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at("2024-03-05").TotalClient, 3);
  // The average is reported as the whole number 12 from 12.9.
  EXPECT_EQ(got->at("2024-03-05").ClientAvgTime, 12);
  // A requested date with no rows gets a zero entry, and the unrequested 2024-03-07 is absent, so
  // the map holds exactly two dates.
  EXPECT_EQ(got->at("2024-03-06").TotalClient, 0);
  EXPECT_EQ(got->at("2024-03-06").ClientAvgTime, 0);

  Result<std::unordered_map<std::string, entity::OnlineStatisticInfo>> empty =
      hosts_->CountOnlineInfoGroupByDate(ctx_, {});
  // An empty date list is rejected as a bad parameter.
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "bad parameter");
  EXPECT_TRUE(Is(empty.error(), ErrCode::kBadParameter));
}

TEST_P(TerminalHostRepositoryTest, RetentionRemovalOfAccessRecords) {
  now_ = Local(2024, 3, 5, 12, 0, 0);
  const std::vector<std::string> times = {"2024-03-04 11:59:59", "2024-03-04 12:00:01",
                                          "2024-03-05 10:29:59", "2024-03-05 10:30:01",
                                          "2024-03-05 11:59:59", "2024-03-05 12:00:01"};
  // With the clock at 12:00: "24" sets the cut-off to 03-04 12:00:00 and removes one record; "1.5"
  // sets it to 10:30 and removes three; "0" sets it to 12:00:00 and removes five. Fractional hours
  // are accepted, while a unit, either sign, an empty string, two dots, a leading space or letters
  // are rejected as bad parameters and nothing is removed.
  struct Case {
    const char* hours;
    bool ok;
    size_t removed;  // the oldest records removed
  } cases[] = {
      {"24", true, 1}, {"1.5", true, 3}, {"0", true, 5},      {"24h", false, 0}, {"-5", false, 0},
      {"", false, 0},  {"+5", false, 0}, {"1.2.3", false, 0}, {" 5", false, 0},  {"abc", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("hours=") + c.hours);
    // The six records are re-inserted for every case, so each count starts from six.
    Exec("DELETE FROM access_tohost_info");
    for (size_t i = 0; i < times.size(); ++i) {
      Exec("INSERT INTO access_tohost_info (id, access_time) VALUES (?, ?)",
           {fmt::format("r{}", i), times[i]});
    }
    Error err = hosts_->SyncClearTerminalAccessInfo(ctx_, c.hours);
    EXPECT_EQ(err.ok(), c.ok) << err.message();
    if (!c.ok) {
      EXPECT_TRUE(Is(err, ErrCode::kBadParameter));
    }
    int64_t left = -1;
    db::Dest d[] = {&left};
    ASSERT_TRUE(
        db_->QueryRowxContext(ctx_, "SELECT count(1) FROM access_tohost_info").Scan(d).ok());
    EXPECT_EQ(left, static_cast<int64_t>(times.size() - c.removed));
  }
}

TEST_P(TerminalHostRepositoryTest, TerminalCountsFromCountersRedisAndSql) {
  Area("42", ",1,42", 42);
  Area("43", ",1,42,43", 43);
  Area("44", ",1,42,43,44", 44);
  Area("45", ",1,42,45", 45, 1);  // deleted
  Area("420", ",1,420", 420);     // a path that only begins like 42's
  // The reset database must already hold a counter row for area '1', because this only updates it
  // and the root count expects 9.
  Exec("UPDATE area_sum_relationships SET terminal_host_sum = 9 WHERE area_id = '1'");
  Exec(
      "INSERT INTO area_sum_relationships (id, area_id, terminal_host_sum) VALUES ('s42', '42', "
      "4)");
  // Each list has two entries; the expected totals below use the second one.
  Redis({"RPUSH", "area:1:offline_sum", "3", "7"});
  Redis({"RPUSH", "area:1:online_sum", "1", "5"});
  Redis({"RPUSH", "area:42:online_sum", "2", "6"});
  Redis({"RPUSH", "area:43:online_sum", "x"});

  entity::TerminalHostFilter zero;
  zero.OrganizationId = {"0"};
  // Organization "0" is rewritten in place to the root "1" and counted from area 1's counter,
  // which is 9.
  Result<int64_t> n = hosts_->CountTerminalHostByFilter(ctx_, &zero);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 9);
  EXPECT_THAT(zero.OrganizationId, ElementsAre("1"));

  struct Case {
    const char* name;
    entity::TerminalHostFilter filter;
    int64_t want;
  } cases[] = {
      {"root totals whatever the flag's value",
       Make<entity::TerminalHostFilter>([](entity::TerminalHostFilter& f) {
         f.OrganizationId = {"42"};
         f.IsRoot = false;
       }),
       12},
      {"organization counter", Make<entity::TerminalHostFilter>([](entity::TerminalHostFilter& f) {
         f.OrganizationId = {"42"};
       }),
       4},
      {"no counter row", Make<entity::TerminalHostFilter>([](entity::TerminalHostFilter& f) {
         f.OrganizationId = {"44"};
       }),
       0},
      {"online total of an organization",
       Make<entity::TerminalHostFilter>([](entity::TerminalHostFilter& f) {
         f.OrganizationId = {"42"};
         f.OnlineStatus = false;
       }),
       6},
      {"online total not a number",
       Make<entity::TerminalHostFilter>([](entity::TerminalHostFilter& f) {
         f.OrganizationId = {"43"};
         f.OnlineStatus = true;
       }),
       0},
      {"no online list", Make<entity::TerminalHostFilter>([](entity::TerminalHostFilter& f) {
         f.OrganizationId = {"44"};
         f.OnlineStatus = true;
       }),
       0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<int64_t> got = hosts_->CountTerminalHostByFilter(ctx_, &c.filter);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // Counting online hosts extends the caller's list with the non-deleted descendants.
  EXPECT_THAT(cases[3].filter.OrganizationId, ElementsAre("42", ::testing::_, ::testing::_));
  // 45 is deleted and 420 only shares the prefix ",1,42", so only 43 and 44 are appended after 42.
  EXPECT_THAT(std::vector<std::string>(cases[3].filter.OrganizationId.begin() + 1,
                                       cases[3].filter.OrganizationId.end()),
              UnorderedElementsAre("43", "44"));
  EXPECT_EQ(CountLines("error", "count terminal host online: convert text to int failed"), 1);
  for (const std::string& line : logs_.sink->Lines()) {
    if (line.find("count terminal host online: convert text to int failed") != std::string::npos) {
      // The log line carries the failed conversion's own message in its `error` field.
      EXPECT_THAT(line, HasSubstr(R"("error":"\"x\" is not an integer")"));
    }
  }

  // An online list that is missing or empty gives 0 even with the offline total present.
  Redis({"DEL", "area:1:online_sum"});
  entity::TerminalHostFilter root;
  root.OrganizationId = {"1"};
  root.IsRoot = true;
  Result<int64_t> no_online = hosts_->CountTerminalHostByFilter(ctx_, &root);
  ASSERT_TRUE(no_online.has_value());
  EXPECT_EQ(*no_online, 0);
  // A key of another type is an error.
  Redis({"SET", "area:1:offline_sum", "7"});
  Result<int64_t> wrong = hosts_->CountTerminalHostByFilter(ctx_, &root);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_THAT(wrong.error().message(), HasSubstr("WRONGTYPE"));
}

TEST_P(TerminalHostRepositoryTest, SqlCountOfHostsWithoutOrganization) {
  const SystemTime t0(std::chrono::seconds(1714523400));
  for (int i = 0; i < 4; ++i) {
    Host(fmt::format("h{}", i), fmt::format("sn-{}", i), true, t0 + std::chrono::minutes(i),
         i == 3 ? 1 : 0);
  }
  // A host whose deleted flag is NULL is not counted, just like the deleted h3.
  Exec(
      "INSERT INTO terminal_host (id, xrt_fqdn, xrt_host_time, is_deleted) "
      "VALUES ('n', 'n', ?, NULL)",
      {t0});
  entity::TerminalHostFilter root;
  root.IsRoot = true;
  root.OnlineStatus = true;
  entity::TerminalHostFilter bounded;
  bounded.FilterStartCreatedAt = t0 + std::chrono::minutes(1);
  bounded.FilterEndCreateAt = t0 + std::chrono::minutes(3);
  struct Case {
    const char* name;
    entity::TerminalHostFilter* filter;
    int64_t want;
  } cases[] = {{"null filter", nullptr, 3}, {"flags ignored", &root, 3}, {"bounds", &bounded, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<int64_t> got = hosts_->CountTerminalHostByFilter(ctx_, c.filter);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // The repository shares this client, so closing it makes the next count fail with the wrapped
  // query error.
  db_->Close();
  Result<int64_t> failed = hosts_->CountTerminalHostByFilter(ctx_, nullptr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message(), HasSubstr("query terminal host count failed: "));
}

// Each suite runs once per driver, and each instance is named by `test::DriverName`.
INSTANTIATE_TEST_SUITE_P(Drivers, TerminalHostRepositoryTest, test::DatabaseDrivers(),
                         test::DriverName);
INSTANTIATE_TEST_SUITE_P(Drivers, TerminalInfoTest, test::DatabaseDrivers(), test::DriverName);

}  // namespace
}  // namespace portix::infra
