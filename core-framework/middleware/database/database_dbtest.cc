/*
 * Tests the database layer against a live test database, and in one case against a fake MySQL
 * server. The areas covered are NewDatabase's error wrapping and logging, values going in and out
 * through each driver, scan and misuse error texts, transactions, statements ended by their
 * contexts, and the pool's limits, retirement and closing. DriverTest is parameterized over
 * test::DatabaseDrivers(). Each of its cases gets its own pool and a freshly recreated, empty
 * t_values. Pool timing is checked either with a replaced clock (SetClockForTest) or with real
 * sleeps inside polling loops that stop at a deadline. Thread behaviour is judged by counting the
 * voluntary context switches of named threads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "core-framework/middleware/database/database.h"
#include "core-framework/middleware/database/driver.h"
#include "core-framework/middleware/database/scan.h"
#include "test/support/database_drivers.h"
#include "test/support/fake_mysql_server.h"
#include "test/support/free_port.h"
#include "test/support/test_database.h"
#include "test/support/threads.h"

namespace portix::framework::database {
namespace {

using namespace std::chrono_literals;
using test::TestDatabase;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every test asserts this is non-null before using it, so a missing test database fails each test
// instead of crashing it.
TestDatabase* Db() { return TestDatabase::Get("portix_dbtest_database"); }

// Each case breaks one setting of a working config and checks four things. The error is the fixed
// "connect to ..." prefix followed by exactly one cause. That cause holds the driver's own words.
// Standard error got exactly one log line naming driver, host, port and the caller's file and
// line. The password appears in neither the log nor the error.
TEST(NewDatabaseTest, OpenFailuresAreLoggedAndWrapped) {
  TestDatabase* tdb = Db();
  ASSERT_NE(tdb, nullptr);
  const Config good = tdb->Config();
  struct Case {
    std::string name;
    std::function<void(Config&)> edit;
    std::string want_cause;  // a part of the driver's own text
  };
  // The zero time-out case fails through the deadline of NewDatabase's ping, not a refused
  // connection. The "DM" case fails in DB::Open, which rejects a name that is not registered
  // before any connection is tried.
  const std::vector<Case> cases = {
      {"wrong password", [](Config& c) { c.Password = "not-the-password-S3cr3t"; },
       "Access denied"},
      {"unknown database", [](Config& c) { c.Database = "no_such_database_here"; },
       "Unknown database 'no_such_database_here'"},
      {"closed port", [](Config& c) { c.Port = test::FreeLoopbackPort(); }, "Can't connect"},
      {"zero time-out", [](Config& c) { c.Timeout = 0s; }, "context deadline exceeded"},
      {"upper-case DM names no driver", [](Config& c) { c.Driver = "DM"; },
       "unknown database driver \"DM\""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh copy per case, so each edit starts from a config that works.
    Config c = good;
    tc.edit(c);
    ::testing::internal::CaptureStderr();
    // The log's caller field must name the NewDatabase call, which takes its line through a
    // default std::source_location argument. The call must therefore stay directly below this
    // line, or the regex no longer matches.
    const int line = __LINE__ + 1;
    Result<std::shared_ptr<DB>> db = NewDatabase(&c);
    // Read before any ASSERT can return early, so the capture of standard error is always stopped.
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(db.has_value());
    // Built from the edited config: for the closed-port case it holds the free port, for the "DM"
    // case the driver name as written.
    const std::string prefix =
        fmt::format("connect to {} database {}:{} failed: ", c.Driver, c.Host, c.Port);
    EXPECT_THAT(db.error().message(), StartsWith(prefix));
    EXPECT_THAT(db.error().message(), HasSubstr(tc.want_cause));
    // One cause means the driver's error is wrapped exactly once. The next check then proves the
    // message is nothing but the prefix plus that cause's text.
    ASSERT_EQ(db.error().causes().size(), 1u);
    EXPECT_EQ(db.error().message(), prefix + db.error().causes()[0].message());
    // The timestamp is matched by shape only, and the error field may hold anything between
    // quotes. Each "." in the host is escaped so it matches only a literal dot. regex_match with
    // the final \n requires the whole capture to be this single line.
    const std::regex want(fmt::format(
        R"(\d{{4}}/\d\d/\d\d \d\d:\d\d:\d\d ERROR connect to database failed driver={} )"
        R"(host={} port={} error=".*" caller=database/database_dbtest\.cc:{}\n)",
        c.Driver, std::regex_replace(c.Host, std::regex(R"(\.)"), R"(\.)"), c.Port, line));
    EXPECT_TRUE(std::regex_match(logged, want)) << logged;
    EXPECT_THAT(logged, Not(HasSubstr("S3cr3t")));
    EXPECT_THAT(db.error().message(), Not(HasSubstr("S3cr3t")));
  }
}

// Conn.Maximum must reach the pool as max_open, and the kept config must still name the test
// database. The second half uses DB::Open, which does not connect, so a pool on a port with
// nothing listening still opens. Only its health check fails, with the ping prefix and the port.
TEST(NewDatabaseTest, AppliesPoolSettingsAndAnswersHealthChecks) {
  TestDatabase* tdb = Db();
  ASSERT_NE(tdb, nullptr);
  Config c = tdb->Config();
  c.Conn.Maximum = 3;
  Result<std::shared_ptr<DB>> db = NewDatabase(&c);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  EXPECT_EQ((*db)->Stats().max_open, 3);
  EXPECT_EQ((*db)->Config().Database, tdb->name());
  EXPECT_TRUE(CheckHealth(Context(), **db).ok());

  Config down = c;
  down.Port = test::FreeLoopbackPort();
  Result<std::shared_ptr<DB>> unopened = DB::Open("mysql", down);
  ASSERT_TRUE(unopened.has_value());
  Error err = CheckHealth(Context(), **unopened);
  EXPECT_THAT(err.message(),
              StartsWith(fmt::format("ping database server 127.0.0.1:{} failed: ", down.Port)));
}

// Each case opens its own pool for the driver named by the parameter. SetUp then drops and
// recreates t_values, so every case starts from an empty table.
class DriverTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    TestDatabase* tdb = Db();
    ASSERT_NE(tdb, nullptr);
    Result<std::shared_ptr<DB>> db = tdb->Open(GetParam());
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = *db;
    // The columns cover text, a signed 64-bit integer, a boolean, a double, a time with
    // microseconds and a MEDIUMTEXT. utf8mb4 lets four-byte characters such as emoji be stored.
    ASSERT_TRUE(db_->ExecContext(ctx_, "DROP TABLE IF EXISTS t_values").has_value());
    Result<ExecResult> r =
        db_->ExecContext(ctx_,
                         "CREATE TABLE t_values (id INT PRIMARY KEY, "
                         "s VARCHAR(255) NULL, n BIGINT NULL, b TINYINT(1) NULL, "
                         "d DOUBLE NULL, t DATETIME(6) NULL, big MEDIUMTEXT NULL) "
                         "CHARACTER SET utf8mb4");
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  Context ctx_;
  std::shared_ptr<DB> db_;
};

// Every column but id is optional, so a NULL reads back as std::nullopt and not as a default
// value.
struct ValueRow {
  int64_t id = 0;
  std::optional<std::string> s;
  std::optional<int64_t> n;
  std::optional<bool> b;
  std::optional<double> d;
  std::optional<SystemTime> t;
  std::optional<std::string> big;
};
// The order must match the SELECT's column list, because Scan copies columns by position.
auto ValueFields(ValueRow& r) {
  return std::array<Dest, 7>{&r.id, &r.s, &r.n, &r.b, &r.d, &r.t, &r.big};
}

TEST_P(DriverTest, ValuesRoundTrip) {
  // A fixed instant plus 123456 µs. The DATETIME(6) column keeps all six fractional digits, so the
  // exact equality below only holds if nothing rounds them.
  const SystemTime when = SystemTime(std::chrono::seconds(1714523400)) + 123456us;
  // 70000 bytes is past the 65535 that a TEXT column holds, which is why the big column is a
  // MEDIUMTEXT.
  const std::string big(70000, 'x');
  struct Case {
    std::string name;
    std::vector<Value> args;
    ValueRow want;
  };
  // -9007199254740993 is -(2^53 + 1), a value a double cannot represent, so any pass through
  // floating point would change it. The text mixes multi-byte characters, quotes, a semicolon and
  // a comment marker, and must come back unchanged. In the last case, an empty optional and a
  // default SystemTime bind as NULL, while false, 0.0 and an empty std::string stay values.
  const std::vector<Case> cases = {
      {"all null",
       {1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
       ValueRow{1, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                std::nullopt}},
      {"values",
       {2, "名字 😀 'quoted' ; --", int64_t{-9007199254740993}, true, 1.5, when, big},
       {2, "名字 😀 'quoted' ; --", -9007199254740993, true, 1.5, when, big}},
      {"zero time and empty optionals bind as null",
       {3, std::optional<std::string>(), std::optional<int64_t>(), false, 0.0, SystemTime{},
        std::string()},
       ValueRow{3, std::nullopt, std::nullopt, false, 0.0, std::nullopt, std::string()}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Result<ExecResult> r = db_->ExecContext(
        ctx_, "INSERT INTO t_values (id, s, n, b, d, t, big) VALUES (?, ?, ?, ?, ?, ?, ?)",
        tc.args);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->RowsAffected().value(), 1);
    Row row = db_->QueryRowxContext(
        ctx_, "SELECT id, s, n, b, d, t, big FROM t_values WHERE id = ?", {tc.want.id});
    // The outer Result fails only on an error. The inner optional is empty when no row matched, so
    // both layers are checked before the fields are read.
    Result<std::optional<ValueRow>> got = ScanRowToPointer<ValueRow>(
        &row, [] { return ValueRow{}; }, ValueFields);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_TRUE(got->has_value());
    const ValueRow& g = **got;
    EXPECT_EQ(g.s, tc.want.s);
    EXPECT_EQ(g.n, tc.want.n);
    EXPECT_EQ(g.b, tc.want.b);
    EXPECT_EQ(g.d, tc.want.d);
    EXPECT_EQ(g.t, tc.want.t);
    EXPECT_EQ(g.big, tc.want.big);
  }
}

struct Plain {
  static constexpr std::string_view kRecordTypeName = "*infra.Plain";
  int64_t id = 0;
  std::string s;
};

// The zero date reads as the default SystemTime in two cases. One is a plain SystemTime, pre-set
// to 5 s so an overwrite shows. The other is an optional one, which gets a value and not nullopt.
TEST_P(DriverTest, ZeroDateReadsAsZeroTime) {
  ASSERT_TRUE(
      db_->ExecContext(ctx_, "INSERT INTO t_values (id, t) VALUES (1, '0000-00-00 00:00:00')")
          .has_value());
  SystemTime plain = SystemTime(std::chrono::seconds(5));
  std::optional<SystemTime> nullable;
  Dest d[] = {&plain, &nullable};
  Row row = db_->QueryRowxContext(ctx_, "SELECT t, t FROM t_values WHERE id = ?", {1});
  Error err = row.Scan(d);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(plain, SystemTime{});
  EXPECT_EQ(nullable, SystemTime{});
}

TEST_P(DriverTest, ReadsAndScanFailures) {
  // Row 2 gets a NULL in s, which the partial-scan case below needs. The first query hides it with
  // COALESCE.
  for (int i = 1; i <= 65; ++i) {
    ASSERT_TRUE(db_->ExecContext(ctx_, "INSERT INTO t_values (id, s) VALUES (?, ?)",
                                 {i, i == 2 ? Value() : Value(std::to_string(i))})
                    .has_value());
  }
  // The factory and the field list are passed to every scan helper call; the field list gives
  // destinations in column order.
  auto make = [] { return Plain{}; };
  auto fields = [](Plain& p) { return std::array<Dest, 2>{&p.id, &p.s}; };

  // 65 rows in order.
  Result<std::unique_ptr<Rows>> rows =
      db_->QueryxContext(ctx_, "SELECT id, COALESCE(s, '') FROM t_values ORDER BY id");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ScannedRows<Plain> all = ScanRowsToPointer<Plain>(rows->get(), make, fields);
  ASSERT_TRUE(all.err.ok()) << all.err.message();
  ASSERT_EQ(all.rows.size(), 65u);
  EXPECT_EQ(all.rows[64].id, 65);

  // A NULL into a plain text field fails at the second row; the first is kept.
  rows = db_->QueryxContext(ctx_, "SELECT id, s FROM t_values WHERE id <= 3 ORDER BY id");
  ASSERT_TRUE(rows.has_value());
  ScannedRows<Plain> partial = ScanRowsToPointer<Plain>(rows->get(), make, fields);
  EXPECT_EQ(partial.rows.size(), 1u);
  EXPECT_THAT(partial.err.message(),
              StartsWith("scan rows to *infra.Plain failed: reading the column at index 1 failed: "
                         "NULL cannot be read into a text field"));

  // Column count differs from the field list.
  rows = db_->QueryxContext(ctx_, "SELECT id FROM t_values");
  ASSERT_TRUE(rows.has_value());
  partial = ScanRowsToPointer<Plain>(rows->get(), make, fields);
  EXPECT_TRUE(partial.rows.empty());
  EXPECT_EQ(partial.err.message(),
            "scan rows to *infra.Plain failed: the row has 1 column but 2 fields were given to "
            "read it into");

  // No rows.
  rows = db_->QueryxContext(ctx_, "SELECT id, s FROM t_values WHERE id > 100");
  ASSERT_TRUE(rows.has_value());
  ScannedRows<Plain> none = ScanRowsToPointer<Plain>(rows->get(), make, fields);
  EXPECT_TRUE(none.err.ok());
  EXPECT_TRUE(none.rows.empty());
  Row row = db_->QueryRowxContext(ctx_, "SELECT id, s FROM t_values WHERE id > ?", {100});
  Result<std::optional<Plain>> one = ScanRowToPointer<Plain>(&row, make, fields);
  ASSERT_TRUE(one.has_value());
  EXPECT_FALSE(one->has_value());
  EXPECT_TRUE(Is(row.Scan({}), ErrNoRows));

  // A failing statement surfaces in the one-row scan.
  row = db_->QueryRowxContext(ctx_, "SELECT id, s FROM no_such_table WHERE id = ?", {1});
  one = ScanRowToPointer<Plain>(&row, make, fields);
  ASSERT_FALSE(one.has_value());
  EXPECT_THAT(one.error().message(), StartsWith("scan row to *infra.Plain failed: "));
  EXPECT_THAT(one.error().message(), HasSubstr("no_such_table"));
}

// The same statement text run again, on the same connection, reads each result by the columns
// it has then: their types may change in between (a table altered), and a long value read once
// leaves nothing behind for the next row. A column read as it was before would show here: an
// unsigned number read as signed comes out negative.
TEST_P(DriverTest, AStatementRunAgainReadsTheColumnsItHasThen) {
  // SetUp opens a pool per case, so this limit applies to this case only.
  db_->SetMaxOpenConns(1);  // one connection: the statement runs again where it ran before
  ASSERT_TRUE(db_->ExecContext(ctx_, "DROP TABLE IF EXISTS t_shape").has_value());
  ASSERT_TRUE(db_->ExecContext(ctx_, "CREATE TABLE t_shape (id INT PRIMARY KEY, v BIGINT NULL)")
                  .has_value());
  // The case after this one reads a one-byte text. Bytes left over from this long value would show
  // up in that read.
  const std::string long_text(10000, 'L');
  struct Case {
    std::string name;
    std::string change;  // run before the case's row is written
    std::vector<Value> row;
    std::string want;  // the row read back, its columns joined by "|"
  };
  // The unsigned case stores 2^64 − 1, the largest unsigned 64-bit value. Read as a signed 64-bit
  // number it would come out as -1, which the "2|18446744073709551615" expectation rules out.
  const std::vector<Case> cases = {
      {"a signed number", "", {1, int64_t{-7}}, "1|-7"},
      {"the column turned unsigned",
       "ALTER TABLE t_shape MODIFY v BIGINT UNSIGNED NULL",
       {2, uint64_t{18446744073709551615ULL}},
       "2|18446744073709551615"},
      {"the column turned into a floating-point number",
       "ALTER TABLE t_shape MODIFY v DOUBLE NULL",
       {3, 0.25},
       "3|0.25"},
      {"the column turned into text",
       "ALTER TABLE t_shape MODIFY v VARCHAR(16) NULL",
       {4, "short"},
       "4|short"},
      {"a text longer than its buffer",
       "ALTER TABLE t_shape MODIFY v TEXT NULL",
       {5, long_text},
       "5|" + long_text},
      {"a short text after a long one", "", {6, "s"}, "6|s"},
      {"a NULL", "", {7, nullptr}, "7|(null)"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying the table first leaves only this case's row, which the cursor branch relies on when
    // it expects exactly one row.
    ASSERT_TRUE(db_->ExecContext(ctx_, "DELETE FROM t_shape").has_value());
    if (!c.change.empty()) {
      Result<ExecResult> changed = db_->ExecContext(ctx_, c.change);
      ASSERT_TRUE(changed.has_value()) << changed.error().message();
    }
    Result<ExecResult> put =
        db_->ExecContext(ctx_, "INSERT INTO t_shape (id, v) VALUES (?, ?)", c.row);
    ASSERT_TRUE(put.has_value()) << put.error().message();
    // The one-row query and the cursor are both tried for every case, since Row and Rows read
    // results separately.
    for (const bool one_row : {true, false}) {
      SCOPED_TRACE(one_row ? "one-row query" : "cursor");
      // Both columns are read as optional text, so each column type comes back in its text form,
      // and a NULL shows as "(null)" in the joined string.
      std::optional<std::string> got[2];
      const Dest dest[] = {&got[0], &got[1]};
      if (one_row) {
        Row row = db_->QueryRowxContext(ctx_, "SELECT id, v FROM t_shape WHERE id = ?", {c.row[0]});
        Error err = row.Scan(dest);
        ASSERT_TRUE(err.ok()) << err.message();
      } else {
        Result<std::unique_ptr<Rows>> rows = db_->QueryxContext(ctx_, "SELECT id, v FROM t_shape");
        ASSERT_TRUE(rows.has_value()) << rows.error().message();
        ASSERT_TRUE((*rows)->Next()) << (*rows)->Err().message();
        Error err = (*rows)->Scan(dest);
        ASSERT_TRUE(err.ok()) << err.message();
        // After the only row, Next must answer false with Err ok: the result ended normally, not
        // through a failure.
        EXPECT_FALSE((*rows)->Next());
        EXPECT_TRUE((*rows)->Err().ok());
      }
      EXPECT_EQ(got[0].value_or("(null)") + "|" + got[1].value_or("(null)"), c.want);
    }
  }
  ASSERT_TRUE(db_->ExecContext(ctx_, "DROP TABLE t_shape").has_value());
}

// For id 3 the sub-select yields two rows, so the server fails the result partway through.
// Depending on the driver, the failure shows either when the query is issued or while scanning, so
// each branch checks the server's text. A correct count afterwards shows the pool still answers
// after a result broke off.
TEST_P(DriverTest, CursorFailingMidwayIsAnError) {
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(db_->ExecContext(ctx_, "INSERT INTO t_values (id) VALUES (?)", {i}).has_value());
  }
  struct One {
    int64_t id = 0;
  };
  // The third row's sub-select yields two rows: the server stops the result with an error after
  // sending the first rows.
  Result<std::unique_ptr<Rows>> rows = db_->QueryxContext(
      ctx_,
      "SELECT IF(id < 3, id, (SELECT 1 UNION SELECT 2)) FROM t_values WHERE id > ? ORDER BY id",
      {0});
  ScannedRows<One> got;
  if (rows.has_value()) {
    got = ScanRowsToPointer<One>(
        rows->get(), [] { return One{}; }, [](One& o) { return std::array<Dest, 1>{&o.id}; });
    EXPECT_THAT(got.err.message(), HasSubstr("Subquery returns more than 1 row"));
  } else {
    EXPECT_THAT(rows.error().message(), HasSubstr("Subquery returns more than 1 row"));
  }
  // The connection stays usable.
  Row row = db_->QueryRowxContext(ctx_, "SELECT COUNT(*) FROM t_values");
  int64_t n = 0;
  Dest d[] = {&n};
  ASSERT_TRUE(row.Scan(d).ok());
  EXPECT_EQ(n, 5);
}

// Calls made in the wrong order or with the wrong number of values fail with a text that says
// what was wrong.
TEST_P(DriverTest, MisusesSayWhatWasWrong) {
  // Only id 1 exists, so the "id = 2" query below finds no row.
  ASSERT_TRUE(db_->ExecContext(ctx_, "INSERT INTO t_values (id, s) VALUES (1, 'a')").has_value());
  int64_t id = 0;
  Dest d[] = {&id};
  struct Case {
    std::string name;
    std::function<Error()> misuse;
    std::string want;
  };
  // Each lambda returns the error its misuse produced, or a default Error when the call
  // unexpectedly succeeded.
  const std::vector<Case> cases = {
      {"one-row query without a row",
       [&] { return db_->QueryRowxContext(ctx_, "SELECT id FROM t_values WHERE id = 2").Scan(d); },
       "the query returned no row"},
      {"scan before the first row",
       [&] {
         Result<std::unique_ptr<Rows>> rows = db_->QueryxContext(ctx_, "SELECT id FROM t_values");
         // Returns early with the query's own error, so a failing query shows its text instead of
         // a scan error.
         if (!rows) return rows.error();
         return (*rows)->Scan(d);
       },
       "there is no current row (Next was not called, or it found no further row)"},
      {"scan after the last row",
       [&] {
         Result<std::unique_ptr<Rows>> rows = db_->QueryxContext(ctx_, "SELECT id FROM t_values");
         if (!rows) return rows.error();
         // Drained until Next answers false, so no current row is left for Scan.
         while ((*rows)->Next()) {
         }
         return (*rows)->Scan(d);
       },
       "there is no current row (Next was not called, or it found no further row)"},
      {"scan of closed rows",
       [&] {
         Result<std::unique_ptr<Rows>> rows = db_->QueryxContext(ctx_, "SELECT id FROM t_values");
         if (!rows) return rows.error();
         // Next succeeds before Close, so Scan meets the closed state and not a missing row.
         EXPECT_TRUE((*rows)->Next());
         EXPECT_TRUE((*rows)->Close().ok());
         return (*rows)->Scan(d);
       },
       "the rows are closed"},
      {"more arguments than markers",
       [&] {
         // Both marker cases check the counts and the singular and plural wording: one "?" marker
         // against two arguments, two markers against one argument.
         Result<ExecResult> r =
             db_->ExecContext(ctx_, "UPDATE t_values SET s = ? WHERE id = 1", {"b", 2});
         return r ? Error() : r.error();
       },
       "the statement has 1 \"?\" marker but 2 arguments were given"},
      {"fewer arguments than markers",
       [&] {
         Result<ExecResult> r =
             db_->ExecContext(ctx_, "UPDATE t_values SET s = ? WHERE id = ?", {"b"});
         return r ? Error() : r.error();
       },
       "the statement has 2 \"?\" markers but 1 argument was given"},
      {"commit after commit",
       [&] {
         Result<std::shared_ptr<Tx>> tx = db_->BeginTxx(ctx_);
         if (!tx) return tx.error();
         EXPECT_TRUE((*tx)->Commit().ok());
         return (*tx)->Commit();
       },
       "the transaction has already been committed or rolled back"},
      {"query on a closed handle",
       [&] {
         // A separate pool, so closing it leaves db_ usable for the cases that follow.
         Result<std::shared_ptr<DB>> other = Db()->Open(GetParam());
         if (!other) return other.error();
         (*other)->Close();
         Result<ExecResult> r = (*other)->ExecContext(ctx_, "SELECT 1");
         return r ? Error() : r.error();
       },
       "the database handle is closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.misuse().message(), c.want);
  }
}

// A connection that the server ended answers a ping of the ODBC driver with a text that says so,
// and counts as broken (the pool then replaces it).
TEST(OdbcDriverTest, PingOfAConnectionTheServerEndedSaysItIsBroken) {
  TestDatabase* tdb = Db();
  ASSERT_NE(tdb, nullptr);
  test::RegisterOdbcMariaDb();
  Config c = tdb->Config();
  c.Driver = std::string(test::kOdbcMariaDbDriver);
  // A raw driver connection, not a pooled one. Ping's text and Broken() are read directly, without
  // the pool discarding the dead connection first.
  Result<std::unique_ptr<driver::Conn>> conn =
      driver::Lookup(test::kOdbcMariaDbDriver)->Open(c, 5s);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  int64_t id = 0;
  {
    // The server's id for this connection: Fetch moves to the row, and Current()[0] is assigned
    // through a Dest. The source is closed before the connection is pinged.
    Result<std::unique_ptr<driver::RowSource>> q = (*conn)->Query("SELECT CONNECTION_ID()", {});
    ASSERT_TRUE(q.has_value()) << q.error().message();
    ASSERT_TRUE((*q)->Fetch().value_or(false));
    ASSERT_TRUE(Dest(&id).Assign((*q)->Current()[0]).ok());
    ASSERT_TRUE((*q)->Close().ok());
  }
  // The KILL has to come from another connection, since the raw one is the connection being ended.
  Result<std::shared_ptr<DB>> other = tdb->Open();
  ASSERT_TRUE(other.has_value()) << other.error().message();
  ASSERT_TRUE((*other)->ExecContext(Context(), "KILL ?", {id}).has_value());
  // The server closes the connection right after the KILL; give it ample time on a busy machine.
  Error err;
  // Pings every 20 ms for up to 10 s and stops at the first failure.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !err && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    err = (*conn)->Ping();
  }
  EXPECT_EQ(err.message(), "the connection to the database server is broken");
  EXPECT_TRUE((*conn)->Broken());
}

TEST_P(DriverTest, AffectedRowsAndTransactions) {
  // Row 1 holds 'a', so the next UPDATE matches one row but changes nothing.
  ASSERT_TRUE(db_->ExecContext(ctx_, "INSERT INTO t_values (id, s) VALUES (1, 'a')").has_value());
  // A matching UPDATE that changes nothing: "mysql" counts changed rows, the ODBC test driver
  // counts matched rows, as DM8 does.
  Result<ExecResult> same =
      db_->ExecContext(ctx_, "UPDATE t_values SET s = ? WHERE id = ?", {"a", 1});
  ASSERT_TRUE(same.has_value()) << same.error().message();
  if (GetParam() == "mysql") {
    EXPECT_EQ(same->RowsAffected().value(), 0);
    Error err = VerifySqlExecuteResultAffected(*same);
    EXPECT_TRUE(Is(err, ErrNoRowsAffected));
    EXPECT_EQ(err.message(), "sql execute but no rows affected");
  } else {
    EXPECT_EQ(same->RowsAffected().value(), 1);
  }
  Result<ExecResult> none =
      db_->ExecContext(ctx_, "UPDATE t_values SET s = ? WHERE id = ?", {"b", 99});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(Is(VerifySqlExecuteResultAffected(*none), ErrNoRowsAffected));
  // Only a count of zero gives ErrNoRowsAffected: -1 passes. An ExecResult::Unknown hands back its
  // own error unchanged, which SameAs checks.
  EXPECT_TRUE(VerifySqlExecuteResultAffected(ExecResult(-1, 0)).ok());
  const Error unknown = Error::New("count unknown");
  EXPECT_TRUE(VerifySqlExecuteResultAffected(ExecResult::Unknown(unknown)).SameAs(unknown));

  // Takes an ExtContext, so the same count runs on the pool or inside a transaction.
  auto count = [&](ExtContext& ext) {
    int64_t n = -1;
    Dest d[] = {&n};
    Row row = ext.QueryRowxContext(ctx_, "SELECT COUNT(*) FROM t_values");
    EXPECT_TRUE(row.Scan(d).ok());
    return n;
  };
  // Id 10 is inserted in both rounds. This only works because the first round rolls its insert
  // back. Inside the transaction the new row is visible (2 rows); afterwards the pool sees 1 after
  // rollback and 2 after commit. Any later operation on the ended transaction fails with
  // ErrTxDone.
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    Result<std::shared_ptr<Tx>> tx = db_->BeginTxx(ctx_);
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    ASSERT_TRUE((*tx)->ExecContext(ctx_, "INSERT INTO t_values (id) VALUES (?)", {10}).has_value());
    EXPECT_EQ(count(**tx), 2);
    ASSERT_TRUE(commit ? (*tx)->Commit().ok() : (*tx)->Rollback().ok());
    EXPECT_EQ(count(*db_), commit ? 2 : 1);
    EXPECT_TRUE(Is((*tx)->Commit(), ErrTxDone));
    Result<ExecResult> after = (*tx)->ExecContext(ctx_, "DELETE FROM t_values");
    ASSERT_FALSE(after.has_value());
    EXPECT_TRUE(Is(after.error(), ErrTxDone));
  }
  // A transaction dropped while open rolls back and gives its connection back.
  {
    Result<std::shared_ptr<Tx>> tx = db_->BeginTxx(ctx_);
    ASSERT_TRUE(tx.has_value());
    // The DELETE runs inside a transaction that goes out of scope without Commit. Rolling back
    // leaves both rows, so the count below is still 2.
    ASSERT_TRUE((*tx)->ExecContext(ctx_, "DELETE FROM t_values").has_value());
  }
  EXPECT_EQ(count(*db_), 2);
  // A cursor left open when the transaction ends is closed first.
  {
    Result<std::shared_ptr<Tx>> tx = db_->BeginTxx(ctx_);
    ASSERT_TRUE(tx.has_value());
    Result<std::unique_ptr<Rows>> rows = (*tx)->QueryxContext(ctx_, "SELECT id FROM t_values");
    ASSERT_TRUE(rows.has_value());
    ASSERT_TRUE((*rows)->Next());
    // Commit closes the open cursor first, so the cursor's Next then answers false. tx->reset()
    // drops the transaction before the cursor itself is destroyed.
    EXPECT_TRUE((*tx)->Commit().ok());
    EXPECT_FALSE((*rows)->Next());
    tx->reset();
  }
  EXPECT_EQ(count(*db_), 2);
  // No connection stays in use, after the dropped transaction and the cursor that outlived its
  // transaction.
  EXPECT_EQ(db_->Stats().in_use, 0);
}

TEST(MysqlDriverTest, HandshakeNeverOffersLocalFiles) {
  // A server (or anything posing as one on the link) may answer any statement with a request
  // for a local file; the client must not offer to send one.
  test::FakeMysqlServer fake;
  // A port of zero means the fake server could not listen.
  ASSERT_NE(fake.port(), 0);
  Config c;
  c.Port = static_cast<uint16_t>(fake.port());
  c.Username = "portix";
  c.Password = "secret";
  c.Database = "portix";
  c.Timeout = 5s;
  ::testing::internal::CaptureStderr();
  Result<std::shared_ptr<DB>> db = NewDatabase(&c);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(db.has_value());
  EXPECT_THAT(db.error().message(), HasSubstr("Access denied (fake server)"));
  // The capability flags of every client answer to the greeting: each must set protocol 4.1 and
  // leave the local-files flag clear.
  const std::vector<uint32_t> answers = fake.Answers(5s);
  ASSERT_FALSE(answers.empty()) << "the client never answered the greeting";
  for (uint32_t flags : answers) {
    EXPECT_NE(flags & test::kClientProtocol41, 0u) << fmt::format("flags {:#x}", flags);
    EXPECT_EQ(flags & test::kClientLocalFiles, 0u) << fmt::format("flags {:#x}", flags);
  }
}

TEST_P(DriverTest, StatementOutlastingItsContextEndsWithIt) {
  ASSERT_TRUE(db_->ExecContext(ctx_, "INSERT INTO t_values (id) VALUES (1)").has_value());
  // Shared by the "in a transaction" case's before, run and after steps.
  std::shared_ptr<Tx> tx;  // the transaction of the case that runs in one
  struct Case {
    std::string name;
    bool cancel;  // cancelled after 200 ms instead of a 200 ms deadline
    // Runs a statement that sleeps 10 s and names `marker` under `ctx`; returns its error.
    std::function<Error(const Context& ctx, const std::string& marker)> run;
    std::function<void()> before = [] {};
    std::function<void()> after = [] {};
  };
  const std::vector<Case> cases = {
      {"exec", false,
       [&](const Context& ctx, const std::string& marker) {
         Result<ExecResult> r = db_->ExecContext(
             ctx, "UPDATE t_values SET n = SLEEP(10) WHERE id = 1 AND '" + marker + "' <> ''");
         return r ? Error() : r.error();
       }},
      {"one row", false,
       [&](const Context& ctx, const std::string& marker) {
         int64_t n = 0;
         Dest d[] = {&n};
         return db_->QueryRowxContext(ctx, "SELECT SLEEP(10) AS " + marker).Scan(d);
       }},
      {"rows, cancelled", true,
       [&](const Context& ctx, const std::string& marker) {
         Result<std::unique_ptr<Rows>> rows =
             db_->QueryxContext(ctx, "SELECT SLEEP(10) AS " + marker);
         if (!rows) return rows.error();
         while ((*rows)->Next()) {
         }
         return (*rows)->Err();
       }},
      {"in a transaction", false,
       [&](const Context& ctx, const std::string& marker) {
         int64_t n = 0;
         Dest d[] = {&n};
         return tx->QueryRowxContext(ctx, "SELECT SLEEP(10) AS " + marker).Scan(d);
       },
       [&] {
         Result<std::shared_ptr<Tx>> begun = db_->BeginTxx(ctx_);
         ASSERT_TRUE(begun.has_value()) << begun.error().message();
         tx = *begun;
         // The transaction inserts key 2 and holds its row lock. The after step can only insert
         // key 2 again once that lock is released.
         EXPECT_TRUE(tx->ExecContext(ctx_, "INSERT INTO t_values (id) VALUES (2)"));
       },
       [&] {
         // The transaction failed with its statement and rolled back: its row lock is gone, so
         // the same key goes in, well before the server's lock-wait time-out.
         EXPECT_TRUE(Is(tx->Commit(), ErrTxDone));
         tx.reset();
         // The 5 s bound stays far below the server's lock-wait time-out, so an insert that waited
         // on a lock still held would fail here.
         auto [soon, cancel] = Context().WithTimeoutCancel(5s);
         Result<ExecResult> again = db_->ExecContext(soon, "INSERT INTO t_values (id) VALUES (2)");
         cancel();
         EXPECT_TRUE(again.has_value()) << again.error().message();
       }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.name);
    // The pid, a driver letter and the case index make the marker unique across processes and
    // driver instances sharing the server. RunningStatements then counts only this case's
    // statement.
    const std::string marker =
        fmt::format("sleeper_{}_{}_{}", ::getpid(), GetParam() == "mysql" ? "m" : "o", i);
    ASSERT_NO_FATAL_FAILURE(tc.before());
    const auto start = std::chrono::steady_clock::now();
    Context ctx;
    Context::CancelFunc cancel = [] {};
    std::thread canceller;
    // The cancel case uses a thread that cancels after 200 ms; the other cases use a 200 ms
    // deadline. In both, cancel is also called afterwards to release the context.
    if (tc.cancel) {
      std::tie(ctx, cancel) = Context().WithCancel();
      canceller = std::thread([&] {
        std::this_thread::sleep_for(200ms);
        cancel();
      });
    } else {
      std::tie(ctx, cancel) = Context().WithTimeoutCancel(200ms);
    }
    Error err = tc.run(ctx, marker);
    const auto took = std::chrono::steady_clock::now() - start;
    // Joined before cancel is called here, since the canceller thread holds cancel by reference.
    if (canceller.joinable()) canceller.join();
    cancel();
    EXPECT_TRUE(Is(err, tc.cancel ? kContextCanceled : kContextDeadlineExceeded)) << err.message();
    // Soon after the context ended, well before the statement's own 10 s.
    EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms";
    tc.after();
    // The server stops the statement too.
    int64_t running = -1;
    // Polls up to 100 times, 50 ms apart, about 5 s, because the server's stop lags the client's.
    for (int tries = 0; tries < 100; ++tries) {
      running = test::RunningStatements(*db_, Db()->name(), marker);
      if (running == 0) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(running, 0) << "the statement still runs on the server";
    EXPECT_EQ(db_->Stats().in_use, 0);
  }
  // The pool goes on serving.
  int64_t n = 0;
  Dest d[] = {&n};
  // Two rows: row 1 from the start of this test and row 2 from the "in a transaction" case's after
  // step.
  ASSERT_TRUE(db_->QueryRowxContext(ctx_, "SELECT COUNT(*) FROM t_values").Scan(d).ok());
  EXPECT_EQ(n, 2);
}

TEST(UnpingedPoolTest, FirstStatementReportsUnreachableServer) {
  Config c;
  c.Port = test::FreeLoopbackPort();
  // DB::Open does not connect, so the pool opens, and the unreachable server is reported by the
  // first statement.
  Result<std::shared_ptr<DB>> db = DB::Open("mysql", c);
  ASSERT_TRUE(db.has_value());
  Result<ExecResult> r = (*db)->ExecContext(Context(), "DELETE FROM area WHERE id = ?", {"1"});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("Can't connect"));
}

// test::DriverName turns each parameter into the instance's name.
INSTANTIATE_TEST_SUITE_P(Drivers, DriverTest, test::DatabaseDrivers(), test::DriverName);

// The server's id for the connection a statement ran on. The same id from two calls means the pool
// reused the connection.
int64_t ConnectionId(DB& db) {
  int64_t id = 0;
  Dest d[] = {&id};
  Row row = db.QueryRowxContext(Context(), "SELECT CONNECTION_ID()");
  EXPECT_TRUE(row.Scan(d).ok());
  return id;
}

TEST(StatementWatcherTest, SleepsWhileStatementsEndWellBeforeTheirContexts) {
  // Statements whose contexts could end (a far deadline and a cancel function) but do not: the
  // thread that ends overdue statements has nothing to do, so it is not woken for them.
  TestDatabase* tdb = Db();
  ASSERT_NE(tdb, nullptr);
  Config c = tdb->Config();
  // Watcher threads of pools opened earlier in the process are excluded, so only this pool's
  // thread is found below.
  const std::set<pid_t> others = test::ThreadIdsNamed(::getpid(), "sql-watcher");
  Result<std::shared_ptr<DB>> db = NewDatabase(&c);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  // The ten-minute deadline is never reached, so each statement's context could end but never
  // does; cancel is called at the end.
  auto [ctx, cancel] = Context().WithTimeoutCancel(10min);
  auto statement = [&, &ctx = ctx](int64_t i) {
    int64_t n = -1;
    Dest d[] = {&n};
    ASSERT_TRUE((*db)->QueryRowxContext(ctx, "SELECT ?", {i}).Scan(d).ok());
    ASSERT_EQ(n, i);
    Result<std::shared_ptr<Tx>> tx = (*db)->BeginTxx(ctx);
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    ASSERT_TRUE((*tx)->ExecContext(ctx, "DO ?", {i}).has_value());
    ASSERT_TRUE((*tx)->Commit().ok());
  };
  // The first statement starts the watcher thread, which names itself once it runs.
  ASSERT_NO_FATAL_FAILURE(statement(0));
  std::set<pid_t> mine;
  // Polls up to 1000 times, 10 ms apart, for a new thread with the watcher's name.
  for (int tries = 0; tries < 1000 && mine.empty(); ++tries) {
    for (pid_t tid : test::ThreadIdsNamed(::getpid(), "sql-watcher")) {
      if (!others.contains(tid)) mine.insert(tid);
    }
    if (mine.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(mine.size(), 1u) << "the pool's watcher thread was not found";
  const pid_t watcher = *mine.begin();
  // The watcher's switch count is taken before and after 300 ms of statement rounds. Each round is
  // a one-row query plus a transaction, and at most 2 wakes are allowed across all of them.
  const long before = test::VoluntarySwitches(::getpid(), watcher);
  int64_t statements = 0;
  for (const auto until = std::chrono::steady_clock::now() + 300ms;
       std::chrono::steady_clock::now() < until;) {
    ASSERT_NO_FATAL_FAILURE(statement(++statements));
  }
  const long woken = test::VoluntarySwitches(::getpid(), watcher) - before;
  cancel();
  EXPECT_LE(woken, 2) << "the watcher thread woke " << woken << " times during " << statements
                      << " rounds of statements";
}

// A close that waits for connections still in use sleeps until one comes back or its context is
// cancelled, and wakes at once for either: it does not look at the context by itself meanwhile.
TEST(PoolTest, CloseWithinSleepsUntilAConnectionComesBackOrItsContextIsCancelled) {
  TestDatabase* tdb = Db();
  ASSERT_NE(tdb, nullptr);
  struct Case {
    std::string name;
    bool cancel;  // the context is cancelled, else the connection comes back
  };
  for (const Case& tc :
       {Case{"the connection comes back", false}, Case{"the context is cancelled", true}}) {
    SCOPED_TRACE(tc.name);
    Config c = tdb->Config();
    Result<std::shared_ptr<DB>> db = NewDatabase(&c);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    // The open cursor keeps one connection in use, so CloseWithin has something to wait for.
    Result<std::unique_ptr<Rows>> rows = (*db)->QueryxContext(Context(), "SELECT 1");
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    auto [ctx, cancel] = Context().WithCancel();
    std::atomic<pid_t> closer{0};
    Error closed;
    std::thread t([&, &ctx = ctx] {
      // Stored before CloseWithin runs, so the main thread can find this thread and watch it
      // block.
      closer = ::gettid();
      closed = (*db)->CloseWithin(ctx);
    });
    while (closer.load() == 0) std::this_thread::yield();
    // Switches are only counted once the closer is blocked, so its start-up does not count as
    // waking.
    ASSERT_TRUE(test::WaitUntilAllBlocked({closer.load()})) << "the close never waited";
    const long before = test::VoluntarySwitches(::getpid(), closer);
    std::this_thread::sleep_for(300ms);  // what the waiting thread does meanwhile
    const long woken = test::VoluntarySwitches(::getpid(), closer) - before;
    if (tc.cancel) {
      cancel();
    } else {
      ASSERT_TRUE((*rows)->Close().ok());
    }
    t.join();
    EXPECT_LE(woken, 1) << "the waiting close woke " << woken << " times by itself";
    if (tc.cancel) {
      // The count in the text is the one connection the cursor still holds.
      EXPECT_THAT(closed.message(), HasSubstr("1 database connection was still in use"));
    } else {
      EXPECT_TRUE(closed.ok()) << closed.message();
    }
    // Releases the context in the case where the cursor was closed instead of the context
    // cancelled.
    cancel();
  }
}

TEST(PoolTest, NeverExceedsMaxConnUnderConcurrentQueries) {
  TestDatabase* tdb = Db();
  ASSERT_NE(tdb, nullptr);
  Config c = tdb->Config();
  c.Conn.Maximum = 4;
  c.Conn.Idle = 4;
  Result<std::shared_ptr<DB>> db = NewDatabase(&c);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  // Every connection is taken before the queries start, so they must wait for one.
  std::vector<std::shared_ptr<Tx>> held;
  // Four transactions hold all four connections, so all 50 queries below must wait for one.
  for (int i = 0; i < 4; ++i) {
    Result<std::shared_ptr<Tx>> tx = (*db)->BeginTxx(Context());
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    held.push_back(*tx);
  }
  std::mutex mu;
  std::set<int64_t> ids;
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([&] {
      int64_t id = 0;
      double slept = 0;
      Dest d[] = {&id, &slept};
      // SLEEP(0.01) keeps each connection busy briefly, so waiters pile up; its result is read
      // into a double.
      Row row = (*db)->QueryRowxContext(Context(), "SELECT CONNECTION_ID(), SLEEP(0.01)");
      if (!row.Scan(d).ok()) {
        ++failures;
        return;
      }
      std::lock_guard lock(mu);
      ids.insert(id);
    });
  }
  // Waits up to 5 s for a counted wait, so the transactions commit only once queries are queued.
  for (int i = 0; i < 500 && (*db)->Stats().wait_count == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT((*db)->Stats().wait_count, 0);
  for (auto& tx : held) EXPECT_TRUE(tx->Commit().ok());
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // At most four distinct connection ids, and max_open_seen at most 4, show the limit held the
  // whole time.
  EXPECT_LE(ids.size(), 4u);
  const PoolStats s = (*db)->Stats();
  EXPECT_LE(s.max_open_seen, 4);
  EXPECT_EQ(s.in_use, 0);
}

TEST(PoolTest, RetiresConnectionsByLifetimeAndIdleTime) {
  TestDatabase* tdb = Db();
  ASSERT_NE(tdb, nullptr);
  struct Case {
    std::string name;
    // life and idle_life feed Conn.Life and Conn.IdleLife; advance is how far the test clock moves
    // between the two statements.
    Duration life, idle_life;
    uint64_t max_idle;
    Duration advance;
    bool reused;
  };
  // 121 s passes the 120 s life, and 91 s passes the 90 s idle time. With Idle at 0 no connection
  // is kept, so the second statement opens a new one even with no time passed. With both limits
  // zero, even 10000 s leaves the connection reused.
  const std::vector<Case> cases = {
      {"young connection is reused", 120s, 90s, 2, 10s, true},
      {"lifetime passed", 120s, 0s, 2, 121s, false},
      {"idle time passed", 0s, 90s, 2, 91s, false},
      {"no idle connections kept", 0s, 0s, 0, 0s, false},
      {"zero limits keep connections", 0s, 0s, 2, 10000s, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = tdb->Config();
    c.Conn.Life = tc.life;
    c.Conn.IdleLife = tc.idle_life;
    c.Conn.Idle = tc.max_idle;
    Result<std::shared_ptr<DB>> db = NewDatabase(&c);
    ASSERT_TRUE(db.has_value());
    std::atomic<int64_t> offset_ns = 0;
    const auto start = DB::Clock::now();
    (*db)->SetClockForTest([&] { return start + Duration(offset_ns.load()); });
    const int64_t first = ConnectionId(**db);
    offset_ns += tc.advance.count();
    const int64_t second = ConnectionId(**db);
    EXPECT_EQ(first == second, tc.reused);
    // At most one open connection means a retired connection was closed and not kept alongside its
    // replacement.
    EXPECT_LE((*db)->Stats().open, 1);
  }
}

TEST(PoolTest, ClosesIdleConnectionsPastTheirBoundsWithoutARequest) {
  TestDatabase* tdb = Db();
  ASSERT_NE(tdb, nullptr);
  // Looks at the server's connections through a pool of its own.
  Result<std::shared_ptr<DB>> observer = tdb->Open();
  ASSERT_TRUE(observer.has_value()) << observer.error().message();
  // Builds one "?" per id, for three ids "?, ?, ?", and counts how many of those ids the server
  // still lists.
  auto still_open = [&](const std::vector<int64_t>& ids) {
    std::string markers;
    for (size_t i = 0; i < ids.size(); ++i) markers += i == 0 ? "?" : ", ?";
    const std::vector<Value> args(ids.begin(), ids.end());
    int64_t n = -1;
    Dest d[] = {&n};
    Error err =
        (*observer)
            ->QueryRowxContext(
                Context(),
                "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID IN (" + markers + ")",
                args)
            .Scan(d);
    EXPECT_TRUE(err.ok()) << err.message();
    return n;
  };
  struct Case {
    std::string name;
    Duration life, idle_life;
    int64_t PoolStats::*closed_by;  // the counter of the bound that closes them (null: none)
  };
  // The bounded pools must lose all their connections on the server while no request comes. With
  // the far bounds, all three connections stay open.
  const std::vector<Case> cases = {
      {"idle time passed", 0s, 300ms, &PoolStats::closed_max_idle_time},
      {"lifetime passed", 500ms, 0s, &PoolStats::closed_max_lifetime},
      {"bounds far off", 1h, 1h, nullptr},
  };
  constexpr int kBurst = 3;
  // Each pool serves a burst of statements on kBurst connections at once; no request follows.
  std::vector<std::shared_ptr<DB>> pools;
  std::vector<std::vector<int64_t>> ids;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = tdb->Config();
    c.Conn.Life = tc.life;
    c.Conn.IdleLife = tc.idle_life;
    c.Conn.Idle = kBurst;
    c.Conn.Maximum = kBurst;
    Result<std::shared_ptr<DB>> db = NewDatabase(&c);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    std::vector<std::shared_ptr<Tx>> burst;
    ids.emplace_back();
    // Transactions, not plain statements, hold all three connections at once; each records its
    // server id.
    for (int i = 0; i < kBurst; ++i) {
      Result<std::shared_ptr<Tx>> tx = (*db)->BeginTxx(Context());
      ASSERT_TRUE(tx.has_value()) << tx.error().message();
      int64_t id = 0;
      Dest d[] = {&id};
      ASSERT_TRUE((*tx)->QueryRowxContext(Context(), "SELECT CONNECTION_ID()").Scan(d).ok());
      ids.back().push_back(id);
      burst.push_back(*tx);
    }
    // Committing returns all three connections to the idle list, which has room for kBurst.
    for (auto& tx : burst) ASSERT_TRUE(tx->Commit().ok());
    pools.push_back(*db);
  }
  // The short bounds pass: their connections end on the server.
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until;) {
    if (still_open(ids[0]) == 0 && still_open(ids[1]) == 0) break;
    std::this_thread::sleep_for(20ms);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.name);
    // Zero for a pool whose bound should have closed its connections, kBurst for the pool whose
    // bounds are far off.
    const int64_t want = tc.closed_by ? 0 : kBurst;
    EXPECT_EQ(still_open(ids[i]), want) << "connections open on the server";
    const PoolStats s = pools[i]->Stats();
    EXPECT_EQ(s.open, want);
    EXPECT_EQ(s.idle, want);
    // At least the burst's (a slow start may see the first connection go before the burst).
    if (tc.closed_by) {
      EXPECT_GE(s.*tc.closed_by, kBurst);
    }
  }
}

}  // namespace
}  // namespace portix::framework::database
