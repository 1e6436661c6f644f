// A statement whose context ends while no thread can be started (the process is at its thread
// limit): it is still cut and ended on the server, and the process goes on.
//
// This binary refuses thread starts on request (test/support/refused_threads.h), as
// pthread_create does at the thread limit.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "core-framework/middleware/database/database.h"
#include "core-framework/middleware/database/scan.h"
#include "test/support/refused_threads.h"
#include "test/support/test_database.h"

namespace portix::framework::database {
namespace {

using namespace std::chrono_literals;

TEST(ThreadStartFailureTest, StatementOutlastingItsContextIsCutWithoutNewThreads) {
  test::TestDatabase* tdb = test::TestDatabase::Get("portix_dbtest_threads");
  ASSERT_NE(tdb, nullptr);
  Result<std::shared_ptr<DB>> db = tdb->Open();
  ASSERT_TRUE(db.has_value()) << db.error().message();
  {
    // The pool's statement watcher starts with the first statement that has a deadline.
    auto [ctx, cancel] = Context().WithTimeoutCancel(1min);
    ASSERT_TRUE((*db)->ExecContext(ctx, "DO 1").has_value());
    cancel();
  }
  const std::string marker = fmt::format("no_thread_{}", ::getpid());
  test::RefuseThreadStarts(true);
  auto [ctx, cancel] = Context().WithTimeoutCancel(300ms);
  const auto start = std::chrono::steady_clock::now();
  int64_t slept = -1;
  Dest d[] = {&slept};
  Error err = (*db)->QueryRowxContext(ctx, "SELECT SLEEP(10) AS " + marker).Scan(d);
  const auto took = std::chrono::steady_clock::now() - start;
  cancel();
  test::RefuseThreadStarts(false);

  EXPECT_TRUE(Is(err, kContextDeadlineExceeded)) << err.message();
  // Soon after the deadline, well before the statement's own 10 s.
  EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";
  EXPECT_EQ(test::RunningStatements(**db, tdb->name(), marker), 0)
      << "the statement still runs on the server";
}

// The pool's statement watcher starts with the pool, not with the first statement that can be
// cut: a statement with a deadline, the first one of a pool opened before the process reached its
// thread limit, runs and is still cut at its deadline. And a pool opened at the limit runs its
// statements all the same, unwatched.
TEST(ThreadStartFailureTest, AStatementNeedsNoThreadStartOfItsOwn) {
  test::TestDatabase* tdb = test::TestDatabase::Get("portix_dbtest_threads");
  ASSERT_NE(tdb, nullptr);
  for (const bool opened_at_the_limit : {false, true}) {
    SCOPED_TRACE(opened_at_the_limit ? "opened at the limit" : "opened before the limit");
    std::optional<test::ThreadStartsRefused> refused;
    if (opened_at_the_limit) refused.emplace();
    Result<std::shared_ptr<DB>> db = DB::Open("mysql", tdb->Config());
    ASSERT_TRUE(db.has_value()) << db.error().message();
    if (!refused) refused.emplace();
    {
      auto [ctx, cancel] = Context().WithTimeoutCancel(1min);
      Result<ExecResult> r = (*db)->ExecContext(ctx, "DO 1");
      EXPECT_TRUE(r.has_value()) << r.error().message();
      cancel();
    }
    if (opened_at_the_limit) continue;
    const std::string marker = fmt::format("first_cut_{}", ::getpid());
    auto [ctx, cancel] = Context().WithTimeoutCancel(300ms);
    int64_t slept = -1;
    Dest d[] = {&slept};
    Error err = (*db)->QueryRowxContext(ctx, "SELECT SLEEP(10) AS " + marker).Scan(d);
    cancel();
    EXPECT_TRUE(Is(err, kContextDeadlineExceeded)) << err.message();
    refused.reset();
    EXPECT_EQ(test::RunningStatements(**db, tdb->name(), marker), 0)
        << "the statement still runs on the server";
  }
}

}  // namespace
}  // namespace portix::framework::database
