// Statements whose answer the pool gives up on (the driver's read time-out, the context's
// deadline): the server ends them before the failure is reported, so a failure never hides work
// applied later, and the connection's interruption touches nothing but its own socket.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "core-framework/middleware/database/database.h"
#include "core-framework/middleware/database/driver.h"
#include "core-framework/middleware/database/scan.h"
#include "test/support/mysql80_relay.h"
#include "test/support/test_database.h"

namespace portix::framework::database {
namespace {

using namespace std::chrono_literals;
using test::TestDatabase;
using ::testing::HasSubstr;
using ::testing::Not;

class AbandonedStatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tdb_ = TestDatabase::Get("portix_dbtest_database");
    ASSERT_NE(tdb_, nullptr);
    Result<std::shared_ptr<DB>> db = tdb_->Open();
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = *db;
    for (const char* sql :
         {"DROP TABLE IF EXISTS t_abandoned",
          "CREATE TABLE t_abandoned (id INT PRIMARY KEY, n INT NOT NULL) ENGINE=InnoDB",
          "INSERT INTO t_abandoned (id, n) VALUES (1, 0)"}) {
      Result<ExecResult> r = db_->ExecContext(Context(), sql);
      ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
    }
  }

  // A transaction of another client that holds the lock of row 1 until it ends.
  std::shared_ptr<Tx> LockRowOne() {
    Result<std::shared_ptr<Tx>> tx = db_->BeginTxx(Context());
    EXPECT_TRUE(tx.has_value()) << tx.error().message();
    if (!tx) return nullptr;
    int64_t n = 0;
    Dest d[] = {&n};
    EXPECT_TRUE(
        (*tx)
            ->QueryRowxContext(Context(), "SELECT n FROM t_abandoned WHERE id = 1 FOR UPDATE")
            .Scan(d)
            .ok());
    return *tx;
  }

  // Statements of this test's database running on the server whose text holds `marker`.
  int64_t Running(const std::string& marker) {
    return test::RunningStatements(*db_, tdb_->name(), marker);
  }

  // Row 1's n, read under the row's lock: a write queued for that lock before this read is
  // applied (or rolled back) first.
  int64_t LockedRowOne() {
    std::shared_ptr<Tx> tx = LockRowOne();
    if (!tx) return -1;
    int64_t n = -1;
    Dest d[] = {&n};
    EXPECT_TRUE(
        tx->QueryRowxContext(Context(), "SELECT n FROM t_abandoned WHERE id = 1").Scan(d).ok());
    EXPECT_TRUE(tx->Commit().ok());
    return n;
  }

  int64_t Rows() {
    int64_t n = -1;
    Dest d[] = {&n};
    EXPECT_TRUE(db_->QueryRowxContext(Context(), "SELECT COUNT(*) FROM t_abandoned").Scan(d).ok());
    return n;
  }

  TestDatabase* tdb_ = nullptr;
  std::shared_ptr<DB> db_;
};

TEST_F(AbandonedStatementTest, EndsOnTheServerBeforeTheFailureIsReported) {
  struct Case {
    std::string name;
    Duration read_timeout;  // the driver's read time-out (database.timeout)
    Duration deadline;      // the statement's context (zero: none)
    bool in_transaction;
  };
  const Case cases[] = {
      {"read time-out", 1s, 0s, false},
      {"read time-out in a transaction", 1s, 0s, true},
      {"deadline", 30s, 300ms, false},
      {"deadline in a transaction", 30s, 300ms, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.name);
    const std::string marker = fmt::format("abandoned_{}_{}", ::getpid(), i);
    ASSERT_TRUE(db_->ExecContext(Context(), "DELETE FROM t_abandoned WHERE id <> 1"));
    ASSERT_TRUE(db_->ExecContext(Context(), "UPDATE t_abandoned SET n = 0 WHERE id = 1"));
    Config c = tdb_->Config();
    c.Timeout = tc.read_timeout;
    Result<std::shared_ptr<DB>> victim = DB::Open("mysql", c);
    ASSERT_TRUE(victim.has_value()) << victim.error().message();

    std::shared_ptr<Tx> locker = LockRowOne();
    ASSERT_NE(locker, nullptr);
    std::shared_ptr<Tx> tx;
    if (tc.in_transaction) {
      Result<std::shared_ptr<Tx>> begun = (*victim)->BeginTxx(Context());
      ASSERT_TRUE(begun.has_value()) << begun.error().message();
      tx = *begun;
      ASSERT_TRUE(tx->ExecContext(Context(), "INSERT INTO t_abandoned (id, n) VALUES (2, 0)"));
    }
    ExtContext& ext = tx ? static_cast<ExtContext&>(*tx) : **victim;
    Context ctx;
    Context::CancelFunc cancel = [] {};
    if (tc.deadline > Duration::zero()) {
      std::tie(ctx, cancel) = Context().WithTimeoutCancel(tc.deadline);
    }
    Result<ExecResult> r = ext.ExecContext(
        ctx, "UPDATE t_abandoned SET n = 42 WHERE id = 1 AND '" + marker + "' <> ''");
    cancel();
    ASSERT_FALSE(r.has_value());
    if (tc.deadline > Duration::zero()) {
      EXPECT_TRUE(Is(r.error(), kContextDeadlineExceeded)) << r.error().message();
    } else {
      EXPECT_THAT(r.error().message(), HasSubstr("Lost connection"));
      // The service's own read time-out cut it, not a failed network.
      EXPECT_THAT(r.error().message(), HasSubstr("read time-out after 1s"));
    }
    // The failure is reported only once the server has ended the statement.
    EXPECT_EQ(Running(marker), 0) << "the statement still runs on the server";
    if (tx) {
      EXPECT_FALSE(tx->Commit().ok()) << "a transaction whose statement failed committed";
    }

    ASSERT_TRUE(locker->Rollback().ok());
    EXPECT_EQ(LockedRowOne(), 0) << "the statement was applied after its failure was reported";
    EXPECT_EQ(Rows(), 1) << "the transaction's earlier insert was kept";
  }
}

// Through a server that answers as MySQL 8.0 does (no information_schema status or variables
// tables), connections open and a statement given up on is ended as on MariaDB. When the server's
// identity cannot be read at all (a read refused, or answered with no row), connections still
// open, every one of the pool; a statement given up on is then of unknown outcome, nothing is
// killed, and the line that says so ties it to its request and arguments.
TEST_F(AbandonedStatementTest, OnMysql80TheServerEndsAnAbandonedStatement) {
  struct Case {
    std::string name;
    std::string also_refused;    // statements the relay refuses besides MySQL 8.0's
    bool unknown;                // the log says the outcome is unknown
    int64_t row;                 // n of row 1 once the lock is free
    bool uptime_no_row = false;  // the relay answers the uptime read with no row
  };
  const Case cases[] = {{"as MySQL 8.0", "", false, 0},
                        {"the server's identity cannot be read", "SHOW GLOBAL STATUS", true, 42},
                        {"the uptime read answers no row", "", true, 42, true}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(db_->ExecContext(Context(), "UPDATE t_abandoned SET n = 0 WHERE id = 1"));
    Config c = tdb_->Config();
    test::Mysql80Relay relay(c.Port);
    ASSERT_NE(relay.port(), 0);
    if (!tc.also_refused.empty()) relay.AlsoRefuse(tc.also_refused);
    if (tc.uptime_no_row) relay.AnswerUptimeWithNoRow();
    c.Host = "127.0.0.1";
    c.Port = static_cast<uint16_t>(relay.port());
    c.Timeout = 1s;
    Result<std::shared_ptr<DB>> victim = NewDatabase(&c);
    ASSERT_TRUE(victim.has_value()) << victim.error().message();
    {
      // Two connections at once (the most the pool opens): each opens, whatever its identity
      // reads answered.
      std::vector<std::shared_ptr<Tx>> held;
      for (int k = 0; k < 2; ++k) {
        Result<std::shared_ptr<Tx>> tx = (*victim)->BeginTxx(Context());
        ASSERT_TRUE(tx.has_value()) << tx.error().message();
        held.push_back(*tx);
      }
      for (const std::shared_ptr<Tx>& tx : held) EXPECT_TRUE(tx->Rollback().ok());
    }
    if (tc.uptime_no_row) {
      EXPECT_GE(relay.emptied(), 2);
    }
    {
      // The relay refuses what MySQL 8.0 no longer has.
      int64_t uptime = 0;
      Dest d[] = {&uptime};
      Error err = (*victim)
                      ->QueryRowxContext(Context(),
                                         "SELECT VARIABLE_VALUE FROM information_schema."
                                         "GLOBAL_STATUS WHERE VARIABLE_NAME = 'UPTIME'")
                      .Scan(d);
      EXPECT_THAT(err.message(), HasSubstr("Error 1109 (42S02): Unknown table 'GLOBAL_STATUS' in "
                                           "information_schema"));
    }

    std::shared_ptr<Tx> locker = LockRowOne();
    ASSERT_NE(locker, nullptr);
    const std::string marker = fmt::format("mysql80_{}_{}", ::getpid(), i);
    const std::string long_text(300, 'x');
    const Context ctx = Context().WithValue(std::string(kRequestIdKey), std::string("req-42"));
    ::testing::internal::CaptureStderr();
    Result<ExecResult> r = (*victim)->ExecContext(
        ctx, "UPDATE t_abandoned SET n = 42 WHERE id = 1 AND ? <> '' AND ? <> ''",
        {marker, long_text});
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), HasSubstr("read time-out after 1s"));
    if (tc.unknown) {
      EXPECT_THAT(logged, HasSubstr("could not be confirmed")) << logged;
      EXPECT_THAT(logged, HasSubstr("identity could not be read")) << logged;
      EXPECT_THAT(logged, HasSubstr("req-42")) << logged;
      EXPECT_THAT(logged, HasSubstr(marker)) << logged;
      EXPECT_THAT(logged, HasSubstr("(300 bytes, cut)")) << logged;
      EXPECT_THAT(logged, ::testing::Not(HasSubstr(long_text))) << logged;
      EXPECT_THAT(logged, HasSubstr("read time-out after 1s")) << logged;
    } else {
      EXPECT_THAT(logged, ::testing::Not(HasSubstr("could not be confirmed"))) << logged;
      EXPECT_EQ(Running(marker), 0) << "the statement still runs on the server";
    }
    ASSERT_TRUE(locker->Rollback().ok());
    EXPECT_EQ(LockedRowOne(), tc.row);
  }
}

// Sets n of row 1 to 42, the statement's text holding `marker`.
Error WriteRowOne(ExtContext& on, const std::string& marker) {
  Result<ExecResult> r = on.ExecContext(
      Context(), "UPDATE t_abandoned SET n = 42 WHERE id = 1 AND '" + marker + "' <> ''");
  return r ? Error() : r.error();
}

// Reads row 1, the statement's text holding `marker`.
Error ReadRowOne(ExtContext& on, const std::string& marker) {
  int64_t n = 0;
  Dest d[] = {&n};
  return on
      .QueryRowxContext(Context(),
                        "SELECT n FROM t_abandoned WHERE id = 1 AND '" + marker + "' <> ''")
      .Scan(d);
}

// Runs `statement` in a transaction of `db` and commits it; the first failure.
Error InTransaction(DB& db, const std::string& marker,
                    Error (*statement)(ExtContext&, const std::string&)) {
  Result<std::shared_ptr<Tx>> tx = db.BeginTxx(Context());
  if (!tx) return tx.error();
  if (Error err = statement(**tx, marker)) return err;
  return (*tx)->Commit();
}

// Statements whose answers a relay holds on the way back past the read time-out, each statement
// passed on to the server at once: the server has run it when it is given up on. Only one that
// commits as it runs (a write outside a transaction, the commit of a transaction that wrote) may
// then have been done: its failure says that its outcome is unknown, and so does a line naming
// it. A read, a write inside a transaction (which rolls back with its connection) and the commit
// of a transaction that only read leave nothing that their failure would hide.
TEST_F(AbandonedStatementTest, OnlyWhatMayHaveCommittedIsOfUnknownOutcome) {
  struct Case {
    std::string name;
    std::string held;  // the statement whose answer the relay holds
    std::function<Error(DB&, const std::string& marker)> run;
    bool unknown;  // its outcome is unknown
    int64_t row;   // n of row 1 afterwards
  };
  const Case cases[] = {
      {"a write outside a transaction", "UPDATE t_abandoned",
       [](DB& db, const std::string& m) { return WriteRowOne(db, m); }, true, 42},
      {"a read", "SELECT n FROM t_abandoned",
       [](DB& db, const std::string& m) { return ReadRowOne(db, m); }, false, 0},
      {"a write inside a transaction", "UPDATE t_abandoned",
       [](DB& db, const std::string& m) { return InTransaction(db, m, &WriteRowOne); }, false, 0},
      {"the commit of a transaction that wrote", "COMMIT",
       [](DB& db, const std::string& m) { return InTransaction(db, m, &WriteRowOne); }, true, 42},
      {"the commit of a transaction that only read", "COMMIT",
       [](DB& db, const std::string& m) { return InTransaction(db, m, &ReadRowOne); }, false, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(db_->ExecContext(Context(), "UPDATE t_abandoned SET n = 0 WHERE id = 1"));
    test::Mysql80Relay relay(tdb_->Config().Port);
    ASSERT_NE(relay.port(), 0);
    relay.HoldAnswersTo(tc.held, 5s);
    const Config c = test::ThroughPort(tdb_->Config(), relay.port(), 1s);
    Result<std::shared_ptr<DB>> victim = NewDatabase(&c);
    ASSERT_TRUE(victim.has_value()) << victim.error().message();
    const std::string marker = fmt::format("held_{}_{}", ::getpid(), i);
    ::testing::internal::CaptureStderr();
    const Error err = tc.run(**victim, marker);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(err.ok());
    // (A read whose answer was lost runs once more, on a new connection: held as well.)
    EXPECT_GE(relay.held(), 1);
    EXPECT_THAT(err.message(), HasSubstr("read time-out after 1s"));
    EXPECT_EQ(Is(err, ErrOutcomeUnknown), tc.unknown) << err.message();
    EXPECT_EQ(logged.find("outcome is unknown") != std::string::npos, tc.unknown) << logged;
    EXPECT_EQ(LockedRowOne(), tc.row);
  }
}

// The id of the server's connection that `on` runs its statements on.
int64_t ConnectionIdOf(ExtContext& on) {
  int64_t id = -1;
  Dest d[] = {&id};
  const Error err = on.QueryRowxContext(Context(), "SELECT CONNECTION_ID()").Scan(d);
  EXPECT_TRUE(err.ok()) << err.message();
  return id;
}

// A COMMIT runs for the request of its transaction's latest statement, whatever context the
// transaction began under. When that request gives up on it (cancelled, as a stop or a client
// that went away does) while the server's answer is held on the way back, the server having
// committed, the commit is ended at once rather than at the read time-out: its failure says that
// its outcome is unknown, and the line that says so names the request and the transaction's
// values (the first few of them, when its writes were given many): its own only, also on a
// pooled connection that ran another transaction before, and first the keys its caller named
// the work by, when it did.
TEST_F(AbandonedStatementTest, ACommitGivenUpOnByItsRequestIsNamedWithItsValues) {
  struct Case {
    std::string name;
    bool begun_under_request;  // else under a context that never ends
    int more;                  // values written besides the marker, in statements of up to 500
    bool after_another;        // another transaction ran on the same connection before
    std::vector<std::string> keys = {};  // the keys the work is named by (Tx::NameBy)
  };
  const Case cases[] = {
      {"begun under another context than its statements", false, 0, false},
      {"begun under its request", true, 0, false},
      {"a thousand and one values", false, 1001, false},
      {"the second transaction on its pooled connection", true, 0, true},
      {"named by the keys of its request", true, 1001, false, {"outer-key-1", "outer-key-2"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(db_->ExecContext(Context(), "UPDATE t_abandoned SET n = 0 WHERE id = 1"));
    test::Mysql80Relay relay(tdb_->Config().Port);
    ASSERT_NE(relay.port(), 0);
    const Config c = test::ThroughPort(tdb_->Config(), relay.port(), 60s);
    Result<std::shared_ptr<DB>> victim = NewDatabase(&c);
    ASSERT_TRUE(victim.has_value()) << victim.error().message();

    const std::string marker = fmt::format("commit_{}_{}", ::getpid(), i);
    const std::string request = fmt::format("req-commit-{}", i);
    auto [live, cancel] = Context().WithCancel();
    const Context ctx = live.WithValue(std::string(kRequestIdKey), request);
    const std::string first_marker = fmt::format("first_{}_{}", ::getpid(), i);
    int64_t first_connection = -1;
    if (tc.after_another) {
      Result<std::shared_ptr<Tx>> first = (*victim)->BeginTxx(ctx);
      ASSERT_TRUE(first.has_value()) << first.error().message();
      ASSERT_TRUE((*first)->ExecContext(
          ctx, "UPDATE t_abandoned SET n = n WHERE id = 1 AND ? <> ''", {first_marker}));
      first_connection = ConnectionIdOf(**first);
      ASSERT_TRUE((*first)->Commit().ok());
    }
    // The read time-out is far: only the request's end can end the commit before its answer
    // comes.
    relay.HoldAnswersTo("COMMIT", 20s);
    Result<std::shared_ptr<Tx>> tx = (*victim)->BeginTxx(tc.begun_under_request ? ctx : Context());
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    if (tc.after_another) {
      ASSERT_EQ(ConnectionIdOf(**tx), first_connection) << "the pool took another connection";
    }
    ASSERT_TRUE((*tx)->ExecContext(ctx, "UPDATE t_abandoned SET n = 42 WHERE id = 1 AND ? <> ''",
                                   {marker}));
    for (int done = 0; done < tc.more;) {
      const int n = std::min(500, tc.more - done);
      std::string sql = "UPDATE t_abandoned SET n = n WHERE CAST(id AS CHAR) IN (?";
      std::vector<Value> args{Value(fmt::format("acct-{:04}", done))};
      for (int k = 1; k < n; ++k) {
        sql += ", ?";
        args.emplace_back(fmt::format("acct-{:04}", done + k));
      }
      sql += ")";
      Result<ExecResult> r = (*tx)->ExecContext(ctx, sql, args);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      done += n;
    }
    if (!tc.keys.empty()) {
      const std::vector<Value> keys(tc.keys.begin(), tc.keys.end());
      (*tx)->NameBy(keys);
    }

    // The request gives up once the server has committed and its answer is held.
    std::thread requester([&, cancel = cancel] {
      for (const auto until = std::chrono::steady_clock::now() + 60s;
           std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
        int64_t n = -1;
        Dest d[] = {&n};
        if (relay.held() >= 1 &&
            db_->QueryRowxContext(Context(), "SELECT n FROM t_abandoned WHERE id = 1")
                .Scan(d)
                .ok() &&
            n == 42) {
          break;
        }
      }
      cancel();
    });
    ::testing::internal::CaptureStderr();
    const Error err = (*tx)->Commit();
    const std::string logged = ::testing::internal::GetCapturedStderr();
    requester.join();

    EXPECT_TRUE(Is(err, ErrOutcomeUnknown)) << err.message();
    EXPECT_TRUE(Is(err, kContextCanceled)) << err.message();
    EXPECT_THAT(logged, HasSubstr("outcome is unknown")) << logged;
    EXPECT_THAT(logged, HasSubstr("statement=COMMIT")) << logged;
    EXPECT_THAT(logged, HasSubstr("request=" + request)) << logged;
    EXPECT_THAT(logged, HasSubstr(marker)) << logged;
    // Only the first few values are named, the keys first.
    const size_t keys = tc.keys.size();
    if (keys > 0) {
      EXPECT_THAT(logged, HasSubstr(fmt::format(R"(arguments="\"{}\", \"{}\", \"{}\")", tc.keys[0],
                                                tc.keys[1], marker)))
          << logged;
    }
    if (tc.more > 0) {
      EXPECT_THAT(logged, HasSubstr(fmt::format("acct-{:04}", 6 - keys))) << logged;
      EXPECT_THAT(logged, Not(HasSubstr(fmt::format("acct-{:04}", 7 - keys)))) << logged;
      EXPECT_THAT(logged, HasSubstr(fmt::format("({} items, cut)", tc.more + 1 + keys))) << logged;
    }
    if (tc.after_another) {
      EXPECT_THAT(logged, Not(HasSubstr(first_marker)))
          << "the line names the values of the connection's transaction before:\n"
          << logged;
    }
    EXPECT_EQ(LockedRowOne(), 42) << "the server did not commit";
  }
}

// A transaction whose request ended (a stop, its time-out, its client gone) before its commit or
// rollback was sent: nothing more is sent, and the work is discarded with the connection, which
// the pool retires. A commit fails with the request's error and does not say that its outcome is
// unknown (nothing was committed); a rollback is what happened, and succeeds. No line names
// the work: there is no work of unknown outcome to name.
TEST_F(AbandonedStatementTest, AnEndAfterItsRequestEndedDiscardsTheWork) {
  struct Case {
    std::string name;
    bool commit;  // else a rollback
  };
  const Case cases[] = {{"commit", true}, {"rollback", false}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(db_->ExecContext(Context(), "UPDATE t_abandoned SET n = 0 WHERE id = 1"));
    Config c = tdb_->Config();
    c.Conn.Maximum = 1;
    c.Conn.Idle = 1;
    Result<std::shared_ptr<DB>> victim = NewDatabase(&c);
    ASSERT_TRUE(victim.has_value()) << victim.error().message();
    auto [ctx, cancel] = Context().WithCancel();
    Result<std::shared_ptr<Tx>> tx = (*victim)->BeginTxx(ctx);
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    const std::string marker = fmt::format("ended_{}_{}", ::getpid(), i);
    ASSERT_TRUE((*tx)->ExecContext(ctx, "UPDATE t_abandoned SET n = 42 WHERE id = 1 AND ? <> ''",
                                   {marker}));
    cancel();

    ::testing::internal::CaptureStderr();
    const Error err = tc.commit ? (*tx)->Commit() : (*tx)->Rollback();
    const std::string logged = ::testing::internal::GetCapturedStderr();
    if (tc.commit) {
      EXPECT_TRUE(Is(err, kContextCanceled)) << err.message();
      EXPECT_FALSE(Is(err, ErrOutcomeUnknown)) << err.message();
    } else {
      EXPECT_TRUE(err.ok()) << err.message();
    }
    EXPECT_THAT(logged, Not(HasSubstr("outcome is unknown"))) << logged;
    EXPECT_EQ((*victim)->Stats().open, 0) << "the transaction's connection was kept";
    EXPECT_EQ(LockedRowOne(), 0) << "the work was committed";
    EXPECT_TRUE(Is((*tx)->Commit(), ErrTxDone));
  }
}

// A statement that opens a connection of its own (none is idle) ends with its context while the
// server's answer to the new connection's reading of the server's identity is held: the opening
// is given up on as a statement is, whatever the read time-out.
TEST_F(AbandonedStatementTest, TheOpeningOfAConnectionEndsWithItsStatementsContext) {
  auto relay = std::make_unique<test::Mysql80Relay>(tdb_->Config().Port);
  ASSERT_NE(relay->port(), 0);
  const Config c = test::ThroughPort(tdb_->Config(), relay->port(), 10min);
  Result<std::shared_ptr<DB>> victim = NewDatabase(&c);
  ASSERT_TRUE(victim.has_value()) << victim.error().message();
  // A cursor holds the pool's idle connection.
  auto cursor = (*victim)->QueryxContext(Context(), "SELECT 1");
  ASSERT_TRUE(cursor.has_value()) << cursor.error().message();
  relay->HoldAnswersTo("UNIX_TIMESTAMP()", 10min);

  auto [ctx, cancel] = Context().WithCancel();
  std::future<Error> call = std::async(std::launch::async, [&victim, ctx = ctx] {
    Result<ExecResult> r =
        (*victim)->ExecContext(ctx, "UPDATE t_abandoned SET n = 42 WHERE id = 1");
    return r ? Error() : r.error();
  });
  bool held = false;
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       !held && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    held = relay->held() >= 1;
  }
  ASSERT_TRUE(held) << "the new connection's reading was not held";
  cancel();
  const bool ended = call.wait_for(60s) == std::future_status::ready;
  // Unheld, so that the call returns in any case.
  relay.reset();
  ASSERT_TRUE(ended) << "the opening did not end with the statement's context";
  const Error err = call.get();
  EXPECT_TRUE(Is(err, kContextCanceled)) << err.message();
  EXPECT_EQ(LockedRowOne(), 0);
  (void)(*cursor)->Close();
  EXPECT_EQ((*victim)->Stats().in_use, 0);
}

// The server's start time, which proves that a connection of the server reached is the one the
// statement ran on, is known only within the time its reading took: the server gives its clock
// and its uptime in whole seconds, from two statements. A reading slowed down on the link (the
// uptime read held 2 s when the connection opened) knows it within as much, and still names the
// same server start as the quick reading before the kill: the statement is ended on the server,
// and nothing says that its outcome is unknown.
TEST_F(AbandonedStatementTest, ASlowReadingOfTheServerStillProvesItsConnection) {
  test::Mysql80Relay relay(tdb_->Config().Port);
  ASSERT_NE(relay.port(), 0);
  relay.HoldOnce("SHOW GLOBAL STATUS LIKE 'Uptime'", 1, 2100ms);
  Config c = test::ThroughPort(tdb_->Config(), relay.port(), 30s);
  c.Conn.Maximum = 1;
  c.Conn.Idle = 1;
  // The pool's one connection, opened by the first ping, reads the server slowly.
  Result<std::shared_ptr<DB>> victim = NewDatabase(&c);
  ASSERT_TRUE(victim.has_value()) << victim.error().message();

  std::shared_ptr<Tx> locker = LockRowOne();
  ASSERT_NE(locker, nullptr);
  Result<std::shared_ptr<Tx>> tx = (*victim)->BeginTxx(Context());
  ASSERT_TRUE(tx.has_value()) << tx.error().message();
  const std::string marker = fmt::format("slow_reading_{}", ::getpid());
  auto [ctx, cancel] = Context().WithTimeoutCancel(300ms);
  ::testing::internal::CaptureStderr();
  Result<ExecResult> r = (*tx)->ExecContext(
      ctx, "UPDATE t_abandoned SET n = 42 WHERE id = 1 AND '" + marker + "' <> ''");
  const std::string logged = ::testing::internal::GetCapturedStderr();
  cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kContextDeadlineExceeded)) << r.error().message();
  EXPECT_THAT(logged, ::testing::Not(HasSubstr("outcome is unknown"))) << logged;
  EXPECT_EQ(Running(marker), 0) << "the statement still runs on the server";
  ASSERT_TRUE(locker->Rollback().ok());
  EXPECT_EQ(LockedRowOne(), 0);
}

// The descriptors of the sockets open in this process.
std::set<int> OpenSockets() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with("socket:")) {
      fds.insert(std::stoi(entry.path().filename().string()));
    }
  }
  return fds;
}

TEST_F(AbandonedStatementTest, InterruptAfterTheLinkWasLostLeavesOtherDescriptorsAlone) {
  // A statement meets the read time-out: the client library closes its socket, and the number
  // goes to a descriptor of someone else. Interrupting the connection then must not touch it.
  Config c = tdb_->Config();
  c.Timeout = 1s;
  std::shared_ptr<Tx> locker = LockRowOne();
  ASSERT_NE(locker, nullptr);
  const std::set<int> before = OpenSockets();
  Result<std::unique_ptr<driver::Conn>> conn = driver::Lookup("mysql")->Open(c, 5s);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  std::vector<int> added;
  for (int fd : OpenSockets()) {
    if (!before.contains(fd)) added.push_back(fd);
  }
  ASSERT_FALSE(added.empty());
  const int link = added.front();  // the client library's socket: the first one opened

  Result<ExecResult> r = (*conn)->Exec("UPDATE t_abandoned SET n = 42 WHERE id = 1", {});
  ASSERT_FALSE(r.has_value());
  ASSERT_FALSE(OpenSockets().contains(link)) << "the client library kept its socket";

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ASSERT_EQ(::dup2(pair[0], link), link);
  (*conn)->Interrupt();

  // The socket now under that number still carries data both ways.
  ASSERT_EQ(::send(pair[1], "ping", 4, MSG_NOSIGNAL), 4);
  char buf[8] = {};
  EXPECT_EQ(::recv(link, buf, sizeof buf, MSG_DONTWAIT), 4) << "the socket was shut down";
  EXPECT_EQ(::send(link, "pong", 4, MSG_NOSIGNAL), 4) << "the socket was shut down";
  for (int fd : {link, pair[0], pair[1]}) ::close(fd);
  conn->reset();
  ASSERT_TRUE(locker->Rollback().ok());
  EXPECT_EQ(LockedRowOne(), 0);
}

}  // namespace
}  // namespace portix::framework::database
