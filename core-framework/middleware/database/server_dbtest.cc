// The pool against a private MariaDB of this test binary: tests that read the server's global
// counters or restart it.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core-framework/middleware/database/database.h"
#include "core-framework/middleware/database/driver.h"
#include "core-framework/middleware/database/scan.h"
#include "test/support/database_drivers.h"
#include "test/support/mariadb_server.h"
#include "test/support/test_database.h"

namespace portix::framework::database {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDatabase = "portix_private";
constexpr std::string_view kPassword = "private-pass";

// The server, started on first use and killed when the process ends.
test::MariaDbServer* Server() {
  static std::unique_ptr<test::MariaDbServer> server = [] {
    auto s = std::make_unique<test::MariaDbServer>();
    if (!s->Install()) {
      ADD_FAILURE() << "mariadb-install-db failed:\n" << s->InstallLog();
      return std::unique_ptr<test::MariaDbServer>();
    }
    if (!s->Start()) {
      ADD_FAILURE() << "the private MariaDB did not start:\n" << s->Log();
      return std::unique_ptr<test::MariaDbServer>();
    }
    if (!s->Sql(fmt::format("CREATE DATABASE {} CHARACTER SET utf8mb4; CREATE USER "
                            "'portix'@'%' IDENTIFIED BY '{}'; GRANT ALL ON *.* TO 'portix'@'%';",
                            kDatabase, kPassword))) {
      ADD_FAILURE() << "the private MariaDB refused the set-up statements";
      return std::unique_ptr<test::MariaDbServer>();
    }
    return s;
  }();
  return server.get();
}

Config PrivateConfig(std::string_view driver = "mysql") {
  Config c;
  c.Driver = std::string(driver);
  c.Host = "127.0.0.1";
  c.Port = static_cast<uint16_t>(Server()->port());
  c.Database = std::string(kDatabase);
  c.Username = "portix";
  c.Password = std::string(kPassword);
  c.Timeout = 5s;
  return c;
}

std::shared_ptr<DB> OpenPrivate(std::string_view driver, int max_open, int max_idle) {
  if (driver == test::kOdbcMariaDbDriver) test::RegisterOdbcMariaDb();
  Config c = PrivateConfig(driver);
  c.Conn.Maximum = static_cast<uint64_t>(max_open);
  c.Conn.Idle = static_cast<uint64_t>(max_idle);
  Result<std::shared_ptr<DB>> db = NewDatabase(&c);
  EXPECT_TRUE(db.has_value()) << db.error().message();
  return db ? *db : nullptr;
}

int64_t Int(ExtContext& ext, std::string_view sql, std::span<const Value> args = {}) {
  int64_t n = -1;
  Dest d[] = {&n};
  Row row = ext.QueryRowxContext(Context(), sql, args);
  Error err = row.Scan(d);
  EXPECT_TRUE(err.ok()) << sql << ": " << err.message();
  return n;
}

// Creates `table` afresh holding the ids 1 to 20.
void CreateIdTable(DB& db, const std::string& table) {
  ASSERT_TRUE(db.ExecContext(Context(), "DROP TABLE IF EXISTS " + table).has_value());
  ASSERT_TRUE(
      db.ExecContext(Context(), "CREATE TABLE " + table + " (id INT PRIMARY KEY)").has_value());
  for (int i = 1; i <= 20; ++i) {
    ASSERT_TRUE(db.ExecContext(Context(), "INSERT INTO " + table + " VALUES (?)", {i}).has_value());
  }
}

TEST(StatementCacheTest, PreparedStatementsStayBoundedOnTheServer) {
  ASSERT_NE(Server(), nullptr);
  std::shared_ptr<DB> db = OpenPrivate("mysql", 2, 2);
  ASSERT_NE(db, nullptr);
  ASSERT_NO_FATAL_FAILURE(CreateIdTable(*db, "t_ids"));
  // Read on the same connection as the statements (the pool hands out the connection returned
  // last), so the server has handled every statement closed before.
  auto prepared_on_server = [&] {
    return Int(*db,
               "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE "
               "VARIABLE_NAME = 'PREPARED_STMT_COUNT'");
  };

  struct Case {
    std::string name;
    // The statement of round k (1..300) and its arguments.
    std::function<std::pair<std::string, std::vector<Value>>(int k)> statement;
    // How many of the texts may stay prepared on each connection (the rest is closed after
    // use); -1: as many as the statement cache holds.
    int kept;
  };
  const std::vector<Case> cases = {
      {"IN lists of 300 lengths",
       [](int k) {
         std::vector<int64_t> ids(static_cast<size_t>(k));
         for (int i = 0; i < k; ++i) ids[static_cast<size_t>(i)] = i + 1;
         auto [in, args] = BuildInArrayCondition(ids);
         return std::pair{"SELECT COUNT(*) FROM t_ids WHERE id IN " + in, std::move(args)};
       },
       8},  // the lists of up to 8 markers
      {"300 paging texts",
       [](int k) {
         return std::pair{fmt::format("SELECT COUNT(*) FROM (SELECT id FROM t_ids WHERE id > ? "
                                      "ORDER BY id LIMIT {}, 10) p",
                                      k),
                          std::vector<Value>{0}};
       },
       -1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int64_t before = prepared_on_server();
    int64_t peak = 0;
    int most_open = 0;
    for (int k = 1; k <= 300; ++k) {
      auto [sql, args] = tc.statement(k);
      Row row = db->QueryRowxContext(Context(), sql, args);
      int64_t n = 0;
      Dest d[] = {&n};
      ASSERT_TRUE(row.Scan(d).ok()) << sql;
      peak = std::max(peak, prepared_on_server());
      most_open = std::max(most_open, db->Stats().open);
    }
    const int64_t bound = tc.kept < 0 ? 32 * most_open : before + tc.kept * most_open;
    EXPECT_LE(peak, bound) << "prepared statements on the server at most, " << most_open
                           << " connection(s) open";
  }
}

TEST(StatementCacheTest, ShortInListsArePreparedOnce) {
  // A text with an IN list of a few markers is as fixed as any other: running it again costs one
  // round trip, not a preparation besides. Longer lists, whose texts follow the callers' list
  // lengths, are prepared for each use and closed after it.
  ASSERT_NE(Server(), nullptr);
  std::shared_ptr<DB> db = OpenPrivate("mysql", 1, 1);
  ASSERT_NE(db, nullptr);
  ASSERT_NO_FATAL_FAILURE(CreateIdTable(*db, "t_in"));
  // Preparations this connection (the pool's only one) asked the server for so far.
  auto preparations = [&] {
    return Int(*db,
               "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE "
               "VARIABLE_NAME = 'COM_STMT_PREPARE'");
  };
  (void)preparations();  // the reading statement itself is prepared once, here
  const struct {
    int markers;
    int64_t prepared;  // preparations for 5 runs
  } cases[] = {{1, 1}, {2, 1}, {8, 1}, {9, 5}, {100, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} markers", c.markers));
    std::vector<int64_t> ids(static_cast<size_t>(c.markers));
    for (int i = 0; i < c.markers; ++i) ids[static_cast<size_t>(i)] = i + 1;
    auto [in, args] = BuildInArrayCondition(ids);
    const int64_t before = preparations();
    for (int run = 0; run < 5; ++run) {
      EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM t_in WHERE id IN " + in, args),
                std::min(c.markers, 20));
    }
    EXPECT_EQ(preparations() - before, c.prepared);
  }
}

class RestartTest : public ::testing::TestWithParam<std::string> {};

TEST_P(RestartTest, WarmPoolServesEveryCallOnceTheServerIsBack) {
  ASSERT_NE(Server(), nullptr);
  constexpr int kWarm = 5;
  std::shared_ptr<DB> db = OpenPrivate(GetParam(), 2 * kWarm, 2 * kWarm);
  ASSERT_NE(db, nullptr);
  const std::string table = GetParam() == "mysql" ? "t_restart_mysql" : "t_restart_odbc";
  ASSERT_TRUE(db->ExecContext(Context(), "DROP TABLE IF EXISTS " + table).has_value());
  ASSERT_TRUE(db->ExecContext(Context(), "CREATE TABLE " + table +
                                             " (id INT PRIMARY KEY AUTO_INCREMENT, v INT)")
                  .has_value());
  // kWarm queries open at once leave kWarm idle connections behind.
  {
    std::vector<std::unique_ptr<Rows>> open;
    for (int i = 0; i < kWarm; ++i) {
      Result<std::unique_ptr<Rows>> rows =
          db->QueryxContext(Context(), "SELECT id FROM " + table + " WHERE v > ?", {i});
      ASSERT_TRUE(rows.has_value()) << rows.error().message();
      open.push_back(std::move(rows).value());
    }
  }
  ASSERT_EQ(db->Stats().idle, kWarm);

  Server()->Stop();
  ASSERT_TRUE(Server()->Start()) << Server()->Log();

  struct Call {
    std::string name;
    std::function<Error()> run;
  };
  const std::vector<Call> calls = {
      {"insert",
       [&] {
         Result<ExecResult> r =
             db->ExecContext(Context(), "INSERT INTO " + table + " (v) VALUES (?)", {1});
         return r ? Error() : r.error();
       }},
      {"one row",
       [&] {
         int64_t n = 0;
         Dest d[] = {&n};
         Row row = db->QueryRowxContext(Context(), "SELECT COUNT(*) FROM " + table);
         return row.Scan(d);
       }},
      {"rows",
       [&] {
         Result<std::unique_ptr<Rows>> rows =
             db->QueryxContext(Context(), "SELECT id FROM " + table + " WHERE v >= ?", {0});
         if (!rows) return rows.error();
         while ((*rows)->Next()) {
         }
         return (*rows)->Err();
       }},
      {"health check", [&] { return CheckHealth(Context(), *db); }},
      {"transaction",
       [&] {
         Result<std::shared_ptr<Tx>> tx = db->BeginTxx(Context());
         if (!tx) return tx.error();
         Result<ExecResult> r =
             (*tx)->ExecContext(Context(), "INSERT INTO " + table + " (v) VALUES (?)", {2});
         if (!r) return r.error();
         return (*tx)->Commit();
       }},
  };
  for (int i = 0; i < 2 * kWarm; ++i) {
    const Call& call = calls[static_cast<size_t>(i) % calls.size()];
    SCOPED_TRACE(fmt::format("call {}: {}", i + 1, call.name));
    Error err = call.run();
    EXPECT_TRUE(err.ok()) << err.message();
  }
  EXPECT_EQ(db->Stats().in_use, 0);
}

INSTANTIATE_TEST_SUITE_P(Drivers, RestartTest, test::DatabaseDrivers(), test::DriverName);

// The server's id of the connection (CONNECTION_ID()), or 0 when it cannot be read.
uint64_t ServerIdOf(driver::Conn& conn) {
  Result<std::unique_ptr<driver::RowSource>> rows = conn.Query("SELECT CONNECTION_ID()", {});
  if (!rows) return 0;
  uint64_t id = 0;
  Result<bool> more = (*rows)->Fetch();
  if (more && *more && !(*rows)->Current().empty()) {
    const Cell& c = (*rows)->Current()[0];
    if (c.kind() == Cell::Kind::kText) {
      id = std::strtoull(std::string(c.text()).c_str(), nullptr, 10);
    } else if (c.kind() == Cell::Kind::kInt) {
      id = static_cast<uint64_t>(c.int_value());
    } else if (c.kind() == Cell::Kind::kUint) {
      id = c.uint_value();
    }
  }
  (void)(*rows)->Close();
  return id;
}

// A connection lost because its server went away is not ended on the server that took the
// old one's place: connection ids start again there, and the id may now name a connection of
// somebody else.
TEST(CrashTest, ALinkLostToACrashEndsNoConnectionOfTheNewServer) {
  ASSERT_NE(Server(), nullptr);
  const Config cfg = PrivateConfig();
  std::shared_ptr<driver::Driver> drv = driver::Lookup("mysql");
  ASSERT_NE(drv, nullptr);
  // A fresh server first, so that the lost connection's id comes soon after a restart again.
  Server()->Kill();
  ASSERT_TRUE(Server()->Start()) << Server()->Log();
  Result<std::unique_ptr<driver::Conn>> lost = drv->Open(cfg, 5s);
  ASSERT_TRUE(lost.has_value()) << lost.error().message();
  const uint64_t lost_id = ServerIdOf(**lost);
  ASSERT_NE(lost_id, 0u);
  // Connections live far longer than a restart takes; the server tells its age in whole
  // seconds, so the lost connection is made older than the restart by more than that.
  std::this_thread::sleep_for(2500ms);

  Server()->Kill();
  ASSERT_TRUE(Server()->Start()) << Server()->Log();
  // Connections of the new server until one carries the lost connection's id.
  std::vector<std::unique_ptr<driver::Conn>> others;
  driver::Conn* same_id = nullptr;
  for (int i = 0; i < 200 && same_id == nullptr; ++i) {
    Result<std::unique_ptr<driver::Conn>> c = drv->Open(cfg, 5s);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    const uint64_t id = ServerIdOf(**c);
    ASSERT_NE(id, 0u);
    if (id > lost_id) break;
    others.push_back(std::move(c).value());
    if (id == lost_id) same_id = others.back().get();
  }
  if (same_id == nullptr) GTEST_SKIP() << "no connection of the new server took id " << lost_id;

  // The old connection's statement goes out on a link the crash ended: its answer is lost.
  EXPECT_FALSE((*lost)->Begin().ok());
  EXPECT_TRUE((*lost)->Broken());
  EXPECT_NE(ServerIdOf(*same_id), 0u) << "a connection of the new server was ended in its place";
}

}  // namespace
}  // namespace portix::framework::database
