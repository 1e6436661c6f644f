// The service binary on a server that answers as MySQL 8.0 does (a relay in front of the shared
// test MariaDB refuses the information_schema status and variables tables MySQL 8.0 removed): it
// starts, every route answers, and a disable given up on at the database read time-out is ended
// on the server as the proven connection, so its failure hides no later change. The same holds
// on a slow link and on a server that does not tell its uptime: reading the server's identity
// never costs a connection, and a disable given up on is ended or named as of unknown outcome.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core-framework/middleware/database/scan.h"
#include "test/e2e/api2_support.h"
#include "test/support/mysql80_relay.h"

namespace portix::e2e::api2 {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kStatement = kUserStatusStatement;
constexpr std::string_view kOutcomeUnknown = "outcome is unknown";

struct Route {
  std::string method;
  std::string path;
  std::string body;
  bool envelope;  // the answer is {code, message, data}
};

// Every route of the service, each answered with success.
void ServesEveryRoute(const Instance& service) {
  const Route routes[] = {
      {"GET", "/version", "", false},
      {"POST", "/calculate/uidnumber", R"({"keys": ["mysql80-key"]})", true},
      {"POST", "/users/disable", R"({"user_accounts": ["ann"]})", true},
      {"POST", "/users/enable", R"({"user_accounts": ["ann"]})", true},
      {"DELETE", "/users/batch", R"({"outer_ids": ["nobody"]})", true},
      {"PUT", "/organizations/batch-upsert",
       R"({"orgs": [{"name": "East", "outer_id": "east", "parent_outer_id": "1"}]})", true},
      {"GET", "/health", "", false},
  };
  for (const Route& r : routes) {
    SCOPED_TRACE(r.method + " " + r.path);
    Answer a = Call(r.method, service.Url(r.path), r.body);
    EXPECT_EQ(a.status, 200) << a.raw;
    if (r.envelope) {
      EXPECT_EQ(a.body["code"], 0) << a.raw;
    }
    if (r.path == "/users/enable" || r.path == "/users/disable") {
      EXPECT_EQ(a.body["data"]["success"], true) << a.raw;
    }
  }
}

TEST(Mysql80Test, TheServiceServesAndEndsAnAbandonedDisable) {
  test::TestDatabase* tdb = test::TestDatabase::Get("portix_e2e_mysql80");
  ASSERT_NE(tdb, nullptr);
  ASSERT_TRUE(tdb->Reset().ok());
  Result<std::shared_ptr<db::DB>> store = tdb->Open();
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_TRUE((*store)->ExecContext(
      Context(), "INSERT INTO terminal_user (id, uid, is_enabled) VALUES ('u1', 'ann', 1)"));

  test::Mysql80Relay relay(tdb->Config().Port);
  ASSERT_NE(relay.port(), 0);
  Instance service(InstanceOptions{
      .database = tdb->name(),
      .redis_addr = test::RequireEnv("PORTIX_TEST_REDIS_ADDR"),
      .lock_prefix = fmt::format("api2-mysql80-{}:", getpid()),
      .log_level = "error",
      .db_timeout = "2s",
      .db_host = "127.0.0.1",
      .db_port = std::to_string(relay.port()),
  });
  ASSERT_NO_FATAL_FAILURE(service.Start());

  ServesEveryRoute(service);
  EXPECT_EQ(AnnEnabledOnceItIs(**store, 1), 1);

  // The disable waits for ann's row past the database read time-out (2 s).
  std::shared_ptr<db::Tx> locker;
  Answer a = DisableHeldPastTheReadTimeOut(service, **store, tdb->name(), &locker);
  ASSERT_NE(locker, nullptr);
  EXPECT_EQ(a.body["data"]["success"], false) << a.raw;
  ASSERT_TRUE(locker->Rollback().ok());
  // The disable was ended on the server: once the lock is gone, ann is still enabled.
  EXPECT_EQ(AnnEnabledOnceItIs(**store, 1), 1);
  service.Stop();  // its log is complete once it has ended
  const std::string logged = service.process().Stderr();
  EXPECT_THAT(logged, Not(HasSubstr("could not be confirmed"))) << logged;
  // It commits as it runs: it may have been done before it was ended, as the log says.
  EXPECT_THAT(logged, HasSubstr(kOutcomeUnknown)) << logged;
  EXPECT_EQ(relay.refused(), 0) << "the service read a table MySQL 8.0 does not have";
}

// A slow link (every statement held 600 ms by the relay) and a server that answers the uptime
// read with no row: the service starts every time, serves every route, and a disable held past
// the database read time-out answers a failure that hides nothing: a line names it as of unknown
// outcome, and when the line does not say that its end could not be confirmed, the statement was
// ended on the server (ann stays enabled).
TEST(Mysql80Test, TheServerIdentityNeverCostsAConnection) {
  test::TestDatabase* tdb = test::TestDatabase::Get("portix_e2e_mysql80");
  ASSERT_NE(tdb, nullptr);
  struct Case {
    std::string name;
    std::chrono::milliseconds hold;
    bool uptime_no_row;
  };
  const Case cases[] = {
      {"every statement held 600 ms", 600ms, false},
      {"the uptime read answers no row", 0ms, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(tdb->Reset().ok());
    Result<std::shared_ptr<db::DB>> store = tdb->Open();
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE((*store)->ExecContext(
        Context(), "INSERT INTO terminal_user (id, uid, is_enabled) VALUES ('u1', 'ann', 1)"));
    test::Mysql80Relay relay(tdb->Config().Port);
    ASSERT_NE(relay.port(), 0);
    relay.HoldStatements(tc.hold);
    if (tc.uptime_no_row) relay.AnswerUptimeWithNoRow();
    // The read time-out fits the reads of the slow link: a preparation and an execution, each
    // held 600 ms, and the connection's own reads.
    const InstanceOptions options{
        .database = tdb->name(),
        .redis_addr = test::RequireEnv("PORTIX_TEST_REDIS_ADDR"),
        .lock_prefix = fmt::format("api2-mysql80-{}:", getpid()),
        .log_level = "error",
        .db_timeout = "3s",
        .db_host = "127.0.0.1",
        .db_port = std::to_string(relay.port()),
    };
    for (int start = 1; start <= 3; ++start) {
      SCOPED_TRACE(fmt::format("start {}", start));
      Instance service(options);
      ASSERT_NO_FATAL_FAILURE(service.Start());
      if (start < 3) continue;
      ServesEveryRoute(service);
      ASSERT_EQ(AnnEnabledOnceItIs(**store, 1), 1);
      std::shared_ptr<db::Tx> locker;
      Answer a = DisableHeldPastTheReadTimeOut(service, **store, tdb->name(), &locker);
      ASSERT_NE(locker, nullptr);
      EXPECT_EQ(a.body["data"]["success"], false) << a.raw;
      service.Stop();  // its log is complete once it has ended
      const std::string logged = service.process().Stderr();
      if (tc.uptime_no_row) {
        // Without the server's identity nothing is killed: the line names the statement.
        EXPECT_THAT(logged, HasSubstr(kOutcomeUnknown)) << logged;
        EXPECT_THAT(logged, HasSubstr("did not tell its uptime")) << logged;
        EXPECT_GT(relay.emptied(), 0);
      }
      // The disable commits as it runs: ended on the server or not, a line names it as of
      // unknown outcome.
      EXPECT_THAT(logged, HasSubstr(kOutcomeUnknown)) << logged;
      EXPECT_THAT(logged, HasSubstr(kStatement)) << logged;
      EXPECT_THAT(logged, HasSubstr("\\\"ann\\\"")) << logged;
      const bool ended = logged.find("could not be confirmed") == std::string::npos;
      if (ended) {
        // The statement was ended on the server before the failure was answered.
        EXPECT_EQ(test::RunningStatements(*locker, tdb->name(), kStatement), 0);
      }
      ASSERT_TRUE(locker->Rollback().ok());
      if (ended) {
        EXPECT_EQ(AnnEnabledOnceItIs(**store, 1), 1) << "a disable ended on the server was applied";
      }
    }
    EXPECT_EQ(relay.refused(), 0) << "the service read a table MySQL 8.0 does not have";
  }
}

}  // namespace
}  // namespace portix::e2e::api2
