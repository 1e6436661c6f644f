// A stop (SIGTERM) while disables wait for row locks: the service exits cleanly within its stop
// bound, and no change it leaves behind goes unseen: once the locks are free, every account whose
// row changed is named by a line that says the statement's outcome is unknown.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <string>
#include <vector>

#include "core-framework/middleware/database/scan.h"
#include "test/e2e/api2_support.h"

namespace portix::e2e::api2 {
namespace {

constexpr std::string_view kStatement = "UPDATE terminal_user SET is_enabled";
constexpr int kAccounts = 20;

std::string Account(int i) { return fmt::format("stopper{:02}", i); }

TEST(StopTest, DisablesInFlightAreEndedOrNamed) {
  test::TestDatabase* tdb = test::TestDatabase::Get("portix_e2e_stop");
  ASSERT_NE(tdb, nullptr);
  ASSERT_TRUE(tdb->Reset().ok());
  Result<std::shared_ptr<db::DB>> store = tdb->Open();
  ASSERT_TRUE(store) << store.error().message();
  for (int i = 0; i < kAccounts; ++i) {
    ASSERT_TRUE((*store)->ExecContext(
        Context(), "INSERT INTO terminal_user (id, uid, is_enabled) VALUES (?, ?, 1)",
        {fmt::format("s{}", i), Account(i)}));
  }

  // The read time-out and the request time-out are far: only the stop ends the disables.
  Instance service(InstanceOptions{
      .database = tdb->name(),
      .redis_addr = test::RequireEnv("PORTIX_TEST_REDIS_ADDR"),
      .lock_prefix = fmt::format("api2-stop-{}:", getpid()),
      .log_level = "error",
      .request_timeout = "5m",
      .db_timeout = "5m",
  });
  ASSERT_NO_FATAL_FAILURE(service.Start());

  Result<std::shared_ptr<db::Tx>> locker = (*store)->BeginTxx(Context());
  ASSERT_TRUE(locker) << locker.error().message();
  {
    Result<std::unique_ptr<db::Rows>> rows = (*locker)->QueryxContext(
        Context(), "SELECT uid FROM terminal_user WHERE uid LIKE 'stopper%' FOR UPDATE");
    ASSERT_TRUE(rows) << rows.error().message();
    while ((*rows)->Next()) {
    }
    ASSERT_TRUE((*rows)->Err().ok());
  }
  std::vector<std::future<Answer>> answers;
  for (int i = 0; i < kAccounts; ++i) {
    answers.push_back(std::async(std::launch::async, [url = service.Url("/users/disable"), i] {
      return Call("POST", url, fmt::format(R"({{"user_accounts": ["{}"]}})", Account(i)));
    }));
  }
  bool waiting = false;
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       !waiting && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    waiting = test::RunningStatements(**locker, tdb->name(), kStatement) == kAccounts;
  }
  ASSERT_TRUE(waiting) << "the disables never all reached the server";

  ASSERT_TRUE(service.process().Signal(SIGTERM).ok());
  // The service bounds its own stop (15 s): a stop past the bound exits with 1.
  const std::optional<int> status = service.process().Wait(60s);
  ASSERT_TRUE(status.has_value()) << "the service did not exit";
  EXPECT_EQ(*status, 0) << service.process().Stderr();
  for (std::future<Answer>& a : answers) (void)a.get();
  const std::string logged = service.process().Stderr();

  // Whatever still waits runs once the locks are free.
  ASSERT_TRUE((*locker)->Rollback().ok());
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until &&
       test::RunningStatements(**store, tdb->name(), kStatement) != 0;
       std::this_thread::sleep_for(10ms)) {
  }
  ASSERT_EQ(test::RunningStatements(**store, tdb->name(), kStatement), 0);
  int changed = 0;
  for (int i = 0; i < kAccounts; ++i) {
    SCOPED_TRACE(Account(i));
    int64_t enabled = -1;
    db::Dest d[] = {&enabled};
    ASSERT_TRUE((*store)
                    ->QueryRowxContext(Context(),
                                       "SELECT is_enabled FROM terminal_user WHERE uid = ?",
                                       {Account(i)})
                    .Scan(d)
                    .ok());
    if (enabled == 1) continue;
    ++changed;
    // The line naming the account says that the statement's outcome is unknown.
    bool named = false;
    for (size_t at = 0, end; !named && at < logged.size(); at = end + 1) {
      end = logged.find('\n', at);
      if (end == std::string::npos) end = logged.size();
      const std::string_view line = std::string_view(logged).substr(at, end - at);
      named = line.find("outcome is unknown") != std::string_view::npos &&
              line.find(fmt::format("\\\"{}\\\"", Account(i))) != std::string_view::npos;
    }
    EXPECT_TRUE(named) << "the disable of " << Account(i)
                       << " was applied after the stop, and no line says so:\n"
                       << logged;
  }
  RecordProperty("changed", changed);
}

}  // namespace
}  // namespace portix::e2e::api2
