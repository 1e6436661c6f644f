// The pool against a private MariaDB of this test binary: tests that read the server's global
// counters or restart it.

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core-framework/middleware/database/database.h"
#include "core-framework/middleware/database/driver.h"
#include "core-framework/middleware/database/scan.h"
#include "test/support/database_drivers.h"
#include "test/support/loopback_peers.h"
#include "test/support/mariadb_server.h"
#include "test/support/server_connections.h"
#include "test/support/test_database.h"

namespace portix::framework::database {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kDatabase = "portix_private";
constexpr std::string_view kPassword = "private-pass";

// A private server with the private database and account, killed when the object goes away.
std::unique_ptr<test::MariaDbServer> StartPrivateServer() {
  auto s = std::make_unique<test::MariaDbServer>();
  if (!s->Install()) {
    ADD_FAILURE() << "mariadb-install-db failed:\n" << s->InstallLog();
    return nullptr;
  }
  if (!s->Start()) {
    ADD_FAILURE() << "the private MariaDB did not start:\n" << s->Log();
    return nullptr;
  }
  if (!s->Sql(fmt::format("CREATE DATABASE {} CHARACTER SET utf8mb4; CREATE USER "
                          "'portix'@'%' IDENTIFIED BY '{}'; GRANT ALL ON *.* TO 'portix'@'%';",
                          kDatabase, kPassword))) {
    ADD_FAILURE() << "the private MariaDB refused the set-up statements";
    return nullptr;
  }
  return s;
}

// The server, started on first use and killed when the process ends.
test::MariaDbServer* Server() {
  static std::unique_ptr<test::MariaDbServer> server = StartPrivateServer();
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

// A connection lost because its server went away is not ended on the server that took the old
// one's place: connection ids start again there, and the id may now name a connection of
// somebody else. That holds however young the lost connection was at the crash (a pool opens
// connections at any time: while it grows under load, or just after an earlier restart).
TEST(CrashTest, ALinkLostToACrashEndsNoConnectionOfTheNewServer) {
  ASSERT_NE(Server(), nullptr);
  const Config cfg = PrivateConfig();
  std::shared_ptr<driver::Driver> drv = driver::Lookup("mysql");
  ASSERT_NE(drv, nullptr);
  // A fresh server first, so that the lost connection's id comes soon after a restart again.
  Server()->Kill();
  ASSERT_TRUE(Server()->Start()) << Server()->Log();
  for (const auto age : {0ms, 500ms, 800ms, 2500ms}) {
    SCOPED_TRACE(fmt::format("a connection {} ms old at the crash", age.count()));
    Result<std::unique_ptr<driver::Conn>> lost = drv->Open(cfg, 5s);
    ASSERT_TRUE(lost.has_value()) << lost.error().message();
    const uint64_t lost_id = test::ConnectionIdOf(**lost);
    ASSERT_NE(lost_id, 0u);
    std::this_thread::sleep_for(age);

    Server()->Kill();
    ASSERT_TRUE(Server()->Start()) << Server()->Log();
    std::vector<std::unique_ptr<driver::Conn>> others;
    driver::Conn* same_id = test::ConnectionWithId(cfg, lost_id, others);
    if (same_id == nullptr) GTEST_SKIP() << "no connection of the new server took id " << lost_id;

    // The old connection's statement goes out on a link the crash ended: its answer is lost.
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE((*lost)->Begin().ok());
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE((*lost)->Broken());
    EXPECT_NE(test::ConnectionIdOf(*same_id), 0u)
        << "a connection of the new server was ended in its place";
    EXPECT_THAT(logged, HasSubstr("could not be confirmed")) << logged;
    EXPECT_THAT(logged, HasSubstr("statement=\"START TRANSACTION\"")) << logged;
  }
}

// (Re)creates t_end holding the row (1, 0) on the server that `db` reaches.
void CreateRowTable(DB& db) {
  for (const char* sql : {"DROP TABLE IF EXISTS t_end",
                          "CREATE TABLE t_end (id INT PRIMARY KEY, n INT NOT NULL) ENGINE=InnoDB",
                          "INSERT INTO t_end (id, n) VALUES (1, 0)"}) {
    Result<ExecResult> r = db.ExecContext(Context(), sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }
}

// A transaction that holds the lock of t_end's row 1 until it ends.
std::shared_ptr<Tx> LockRowOne(DB& db) {
  Result<std::shared_ptr<Tx>> tx = db.BeginTxx(Context());
  EXPECT_TRUE(tx.has_value()) << tx.error().message();
  if (!tx) return nullptr;
  EXPECT_GE(Int(**tx, "SELECT n FROM t_end WHERE id = 1 FOR UPDATE"), 0);
  return *tx;
}

// Row 1's n once `want` or 10 s have passed; read under the row's lock, so a write queued for
// that lock is applied (or rolled back) first.
int64_t RowOneOnceItIs(DB& db, int64_t want) {
  int64_t n = -1;
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       n != want && std::chrono::steady_clock::now() < until;) {
    if (n != -1) std::this_thread::sleep_for(20ms);
    std::shared_ptr<Tx> tx = LockRowOne(db);
    if (tx == nullptr) return -1;
    n = Int(*tx, "SELECT n FROM t_end WHERE id = 1");
    EXPECT_TRUE(tx->Commit().ok());
  }
  return n;
}

// Runs `statement` on `db` in a thread of its own under a context that `Abandon` cancels once the
// statement runs on the server.
class Abandoned {
 public:
  Abandoned(std::shared_ptr<DB> db, std::string statement) {
    std::tie(ctx_, cancel_) = Context().WithCancel();
    thread_ = std::thread([this, db = std::move(db), statement = std::move(statement)] {
      Result<ExecResult> r = db->ExecContext(ctx_, statement);
      err_ = r ? Error() : r.error();
    });
  }
  ~Abandoned() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  // Cancels the statement's context and waits until the call returned; its failure.
  Error Abandon() {
    cancel_();
    thread_.join();
    return err_;
  }

 private:
  Context ctx_;
  Context::CancelFunc cancel_;
  Error err_;
  std::thread thread_;
};

// Waits up to 10 s until a statement holding `marker` runs in the private database of the
// server that `on` reaches.
bool RunsSoon(ExtContext& on, std::string_view marker) {
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    if (test::RunningStatements(on, kDatabase, marker) > 0) return true;
  }
  return false;
}

// Waits up to 10 s until the server that `on` reaches holds exactly `n` connections of `user`.
bool OnlyConnectionsOf(ExtContext& on, const std::string& user, int64_t n) {
  int64_t held = -1;
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    Dest d[] = {&held};
    Error err = on.QueryRowxContext(
                      Context(), "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = ?",
                      {user})
                    .Scan(d);
    if (err) {
      ADD_FAILURE() << err.message();
      return false;
    }
    if (held == n) return true;
  }
  ADD_FAILURE() << "the server holds " << held << " connections of " << user << ", not " << n;
  return false;
}

// Waits up to 10 s until the server that `on` reaches reports an uptime of at least `seconds`.
bool UpAtLeast(ExtContext& on, int64_t seconds) {
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    std::string name;
    int64_t uptime = -1;
    Dest d[] = {&name, &uptime};
    Error err = on.QueryRowxContext(Context(), "SHOW GLOBAL STATUS LIKE 'Uptime'").Scan(d);
    if (err) {
      ADD_FAILURE() << err.message();
      return false;
    }
    if (uptime >= seconds) return true;
  }
  return false;
}

// The address of the database moves while a statement waits for a row lock: to another server
// that has run longer (a promoted standby, a moved virtual address), or to the same server that
// crashed and came back, while the old link goes silent. The statement is then given up on (its
// context ends): its connection's id on the server the address now leads to belongs to another
// client, and must not be ended; the log says that the statement's end could not be confirmed.
TEST(MovedAddressTest, AnAbandonedStatementEndsNoConnectionWhereTheAddressNowLeads) {
  ASSERT_NE(Server(), nullptr);
  std::unique_ptr<test::MariaDbServer> second = StartPrivateServer();
  ASSERT_NE(second, nullptr);
  struct Case {
    std::string name;
    bool restart;  // the address leads to the same server restarted, else to the second one
    // A connection of the target has the victim's id; else no connection there has it, and
    // only the server's identity tells that the id is not the victim's.
    bool id_in_use;
  };
  const Case cases[] = {{"moved to a server that has run longer", false, true},
                        {"the same server restarted", true, true},
                        {"the same server restarted, the id in use by nobody", true, false}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.name);
    Config first_cfg = PrivateConfig();
    Config second_cfg = first_cfg;
    second_cfg.Port = static_cast<uint16_t>(second->port());
    const Config& target_cfg = tc.restart ? first_cfg : second_cfg;
    std::shared_ptr<DB> first = OpenPrivate("mysql", 2, 2);
    ASSERT_NE(first, nullptr);
    ASSERT_NO_FATAL_FAILURE(CreateRowTable(*first));
    std::shared_ptr<Tx> locker = LockRowOne(*first);
    ASSERT_NE(locker, nullptr);

    if (!tc.restart) {
      // The second server's ids are behind the first's, so that the victim's id is still to come
      // there.
      const uint64_t second_next = test::NextConnectionId(second_cfg);
      ASSERT_NE(second_next, 0u);
      for (uint64_t first_next = 0; first_next <= second_next;) {
        first_next = test::NextConnectionId(first_cfg);
        ASSERT_NE(first_next, 0u);
      }
    }
    if (!tc.id_in_use) {
      // The victim's id is beyond those the restarted server gives out during the test.
      for (uint64_t next = 0; next < 100;) {
        next = test::NextConnectionId(first_cfg);
        ASSERT_NE(next, 0u);
      }
    }
    test::LoopbackProxy proxy(Server()->port());
    ASSERT_NE(proxy.port(), 0);
    Config via = first_cfg;
    via.Port = static_cast<uint16_t>(proxy.port());
    via.Conn.Maximum = 1;
    via.Conn.Idle = 1;
    // The statement is given up on by its context, however long moving the address and opening
    // the target's connections take on a loaded machine: its read time-out must not come first.
    via.Timeout = 5min;
    Result<std::shared_ptr<DB>> victim = NewDatabase(&via);
    ASSERT_TRUE(victim.has_value()) << victim.error().message();
    const uint64_t victim_id = static_cast<uint64_t>(Int(**victim, "SELECT CONNECTION_ID()"));

    const std::string marker = fmt::format("moved_{}_{}", ::getpid(), i);
    Abandoned statement(*victim, "UPDATE t_end SET n = 42 WHERE id = 1 AND '" + marker + "' <> ''");
    ASSERT_TRUE(RunsSoon(*locker, marker)) << "the statement never reached the server";

    proxy.MoveTo(target_cfg.Port);
    std::vector<std::unique_ptr<driver::Conn>> others;
    if (tc.restart) {
      // A server is told from its restarted self by its start time, which the server gives in
      // whole seconds: the restart comes at least two of them after the server's last start.
      ASSERT_TRUE(UpAtLeast(*locker, 2)) << "the server's uptime did not reach 2 s";
      Server()->Kill();
      ASSERT_TRUE(Server()->Start()) << Server()->Log();
    }
    driver::Conn* same_id = nullptr;
    if (tc.id_in_use) {
      same_id = test::ConnectionWithId(target_cfg, victim_id, others);
      ASSERT_NE(same_id, nullptr) << "no connection of the target took id " << victim_id;
    }

    ::testing::internal::CaptureStderr();
    Error err = statement.Abandon();
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Is(err, kContextCanceled)) << err.message();
    if (same_id != nullptr) {
      EXPECT_NE(test::ConnectionIdOf(*same_id), 0u) << "a connection of another client was ended";
    }
    EXPECT_THAT(logged, HasSubstr("could not be confirmed")) << logged;
    EXPECT_THAT(logged, HasSubstr(marker)) << logged;
    if (!tc.restart) {
      // Nothing ended the statement on the old server: it was applied once the lock was free,
      // as the log allowed.
      ASSERT_TRUE(locker->Rollback().ok());
      EXPECT_EQ(RowOneOnceItIs(*first, 42), 42);
    }
  }
}

// The server holds as many connections as it allows (a connection storm during an incident) while
// a statement waits for a row lock and is given up on. A connection the pool already holds ends
// it; with none to spare, the log says that its end could not be confirmed. Either way the
// statement commits as it runs (no transaction), so its failure and the log say that its outcome
// is unknown, and what the log says agrees with what happens to the row afterwards.
TEST(ServerFullTest, AnAbandonedStatementIsEndedThroughAConnectionThePoolHolds) {
  ASSERT_NE(Server(), nullptr);
  std::shared_ptr<DB> admin = OpenPrivate("mysql", 2, 2);
  ASSERT_NE(admin, nullptr);
  ASSERT_NO_FATAL_FAILURE(CreateRowTable(*admin));
  // An account without the privilege that buys one connection beyond the server's limit.
  ASSERT_TRUE(Server()->Sql(
      fmt::format("DROP USER IF EXISTS 'capped'@'%'; CREATE USER 'capped'@'%' IDENTIFIED BY "
                  "'{0}'; GRANT ALL ON {1}.* TO 'capped'@'%';",
                  kPassword, kDatabase)));
  Config capped = PrivateConfig();
  capped.Username = "capped";
  capped.Conn.Maximum = 2;
  capped.Conn.Idle = 2;
  struct Case {
    std::string name;
    int pooled;   // connections the pool holds before the statement
    bool ended;   // the statement is ended on the server, else its end cannot be confirmed
    int64_t row;  // n of row 1 afterwards
  };
  const Case cases[] = {{"a connection to spare", 2, true, 0},
                        {"no connection to spare", 1, false, 42}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(admin->ExecContext(Context(), "UPDATE t_end SET n = 0").has_value());
    Result<std::shared_ptr<DB>> pool = NewDatabase(&capped);
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    {
      std::vector<std::unique_ptr<Rows>> open;
      for (int k = 0; k < tc.pooled; ++k) {
        Result<std::unique_ptr<Rows>> rows = (*pool)->QueryxContext(Context(), "SELECT 1");
        ASSERT_TRUE(rows.has_value()) << rows.error().message();
        open.push_back(std::move(rows).value());
      }
    }
    ASSERT_EQ((*pool)->Stats().open, tc.pooled);
    // The connections of the case before may still be closing on the server, and one that
    // closes after the server came to refuse connections would be a connection to spare.
    ASSERT_TRUE(OnlyConnectionsOf(*admin, capped.Username, tc.pooled));
    std::shared_ptr<Tx> locker = LockRowOne(*admin);
    ASSERT_NE(locker, nullptr);

    // The server takes no further connection of an ordinary account.
    auto full = std::make_unique<test::FullServer>(*admin, capped);
    ASSERT_TRUE(full->full());

    const std::string marker = fmt::format("full_{}_{}", ::getpid(), i);
    Abandoned statement(*pool, "UPDATE t_end SET n = 42 WHERE id = 1 AND '" + marker + "' <> ''");
    ASSERT_TRUE(RunsSoon(*locker, marker)) << "the statement never reached the server";
    ::testing::internal::CaptureStderr();
    Error err = statement.Abandon();
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Is(err, kContextCanceled)) << err.message();
    EXPECT_TRUE(Is(err, ErrOutcomeUnknown)) << err.message();
    EXPECT_THAT(logged, HasSubstr("outcome is unknown")) << logged;
    EXPECT_THAT(logged, HasSubstr(marker)) << logged;
    if (tc.ended) {
      EXPECT_THAT(logged, Not(HasSubstr("could not be confirmed"))) << logged;
    } else {
      EXPECT_THAT(logged, HasSubstr("could not be confirmed")) << logged;
    }

    full.reset();
    ASSERT_TRUE(locker->Rollback().ok());
    EXPECT_EQ(RowOneOnceItIs(*admin, tc.row), tc.row);
  }
}

// A statement the server keeps listing after the KILL (it waits in a system call that the KILL
// cannot break) is looked for again with growing pauses until the bound, not at a steady pace:
// the server may be in trouble already.
TEST(ServerFullTest, TheEndOfAKilledStatementIsAwaitedWithGrowingPauses) {
  ASSERT_NE(Server(), nullptr);
  std::shared_ptr<DB> admin = OpenPrivate("mysql", 2, 2);
  ASSERT_NE(admin, nullptr);
  // Reading a named pipe nobody writes to blocks in open(2).
  const std::string fifo = Server()->dir() + "/no_writer";
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0) << std::strerror(errno);
  std::shared_ptr<DB> pool = OpenPrivate("mysql", 1, 1);
  ASSERT_NE(pool, nullptr);
  const std::string marker = fmt::format("stuck_{}", ::getpid());
  auto selects = [&] {
    return Int(*admin,
               "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE "
               "VARIABLE_NAME = 'COM_SELECT'");
  };
  Abandoned statement(pool, fmt::format("SELECT LENGTH(LOAD_FILE('{}')) AS {}", fifo, marker));
  ASSERT_TRUE(RunsSoon(*admin, marker)) << "the statement never reached the server";
  const int64_t before = selects();
  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  Error err = statement.Abandon();
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string logged = ::testing::internal::GetCapturedStderr();
  const int64_t looks = selects() - before;
  // The pipe gets a writer: the statement ends.
  const int w = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(w, 0) << std::strerror(errno);
  ::close(w);

  EXPECT_TRUE(Is(err, kContextCanceled)) << err.message();
  EXPECT_GE(took, 3s) << "the server let go of the statement early";
  EXPECT_LE(looks, 40) << "statements run to see whether the server let go, in "
                       << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                       << " ms";
  EXPECT_THAT(logged, HasSubstr("could not be confirmed")) << logged;
}

}  // namespace
}  // namespace portix::framework::database
