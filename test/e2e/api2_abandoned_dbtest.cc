// A disable request whose statement waits for a row lock past the database read time-out, against a
// private MariaDB of the test's own that is full or whose address moves to another server: the
// answer and the service's log agree with what happens to the row afterwards, and no connection
// of another client is ended.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "core-framework/middleware/database/driver.h"
#include "core-framework/middleware/database/scan.h"
#include "test/e2e/api2_support.h"
#include "test/support/loopback_peers.h"
#include "test/support/mariadb_server.h"
#include "test/support/server_connections.h"

namespace portix::e2e::api2 {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kDatabase = "portix_api2_abandoned";
// The service's account: an ordinary one, which the server refuses once it is full.
constexpr std::string_view kServiceUser = "service";
// The test's own account, which may take one connection beyond the server's limit.
constexpr std::string_view kAdminUser = "admin";
constexpr std::string_view kPassword = "abandoned-pass";
constexpr std::string_view kStatement = "UPDATE terminal_user SET is_enabled";

// A private server with the development schema, ann's account and both accounts.
std::unique_ptr<test::MariaDbServer> StartServer() {
  auto s = std::make_unique<test::MariaDbServer>();
  if (!s->Install() || !s->Start() ||
      !s->LoadSchema(kDatabase, PORTIX_SOURCE_DIR "/scripts/schema") ||
      !s->Sql(fmt::format(
          "CREATE USER '{1}'@'%' IDENTIFIED BY '{3}'; GRANT ALL ON {0}.* TO '{1}'@'%'; CREATE USER "
          "'{2}'@'%' IDENTIFIED BY '{3}'; GRANT ALL ON *.* TO '{2}'@'%'; INSERT INTO "
          "{0}.terminal_user "
          "(id, uid, is_enabled) VALUES ('u1', 'ann', 1);",
          kDatabase, kServiceUser, kAdminUser, kPassword))) {
    ADD_FAILURE() << "the private MariaDB did not start:\n" << s->InstallLog() << s->Log();
    return nullptr;
  }
  return s;
}

db::Config Account(const test::MariaDbServer& server, std::string_view user) {
  db::Config c;
  c.Host = "127.0.0.1";
  c.Port = static_cast<uint16_t>(server.port());
  c.Database = std::string(kDatabase);
  c.Username = std::string(user);
  c.Password = std::string(kPassword);
  c.Timeout = 10s;
  return c;
}

std::shared_ptr<db::DB> OpenAdmin(const test::MariaDbServer& server) {
  db::Config c = Account(server, kAdminUser);
  Result<std::shared_ptr<db::DB>> opened = db::NewDatabase(&c);
  EXPECT_TRUE(opened) << opened.error().message();
  return opened ? *opened : nullptr;
}

// The service's database read time-out ends the disable's wait; the request's own deadline is far.
InstanceOptions Options(int db_port) {
  return InstanceOptions{
      .database = std::string(kDatabase),
      .redis_addr = test::RequireEnv("PORTIX_TEST_REDIS_ADDR"),
      .lock_prefix = fmt::format("api2-abandoned-{}:", getpid()),
      .log_level = "error",
      .db_timeout = "2s",
      .db_host = "127.0.0.1",
      .db_port = std::to_string(db_port),
      .db_user = std::string(kServiceUser),
      .db_password = std::string(kPassword),
  };
}

// Waits up to 10 s until `n` statements of the service's disable wait on the server; false
// otherwise.
bool DisablesWaiting(db::ExtContext& on, int64_t n) {
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    if (test::RunningStatements(on, kDatabase, kStatement) == n) return true;
  }
  return false;
}

// The server's id of the connection whose disable waits on the server, taken in the look that
// sees the statement (it may be given up on, at the read time-out, right after); 0 when none is
// seen within 10 s.
int64_t WaitingDisableId(db::ExtContext& on) {
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    int64_t id = 0;
    db::Dest d[] = {&id};
    // Only a statement being executed has reached the server for good: the process list shows
    // it while it is still being prepared too, and a link cut then leaves nothing on the server
    // to run once the lock is free.
    const Error err = on.QueryRowxContext(Context(),
                                          "SELECT ID FROM information_schema.PROCESSLIST WHERE "
                                          "DB = ? AND LOCATE(?, INFO) > 0 AND COMMAND = "
                                          "'Execute' AND ID <> CONNECTION_ID() LIMIT 1",
                                          {std::string(kDatabase), std::string(kStatement)})
                          .Scan(d);
    if (err.ok() && id > 0) return id;
    if (!err.ok() && !Is(err, db::ErrNoRows)) {
      ADD_FAILURE() << err.message();
      return 0;
    }
  }
  return 0;
}

int64_t Int(db::ExtContext& on, std::string_view sql, std::initializer_list<db::Value> args = {}) {
  int64_t n = -1;
  db::Dest d[] = {&n};
  Error err = on.QueryRowxContext(Context(), sql, args).Scan(d);
  EXPECT_TRUE(err.ok()) << sql << ": " << err.message();
  return n;
}

std::future<Answer> DisableAnn(const Instance& service) {
  return std::async(std::launch::async, [url = service.Url("/users/disable")] {
    return Call("POST", url, R"({"user_accounts": ["ann"]})");
  });
}

// The server holds as many connections as it allows (a connection storm during an incident)
// while the disable waits for ann's row past the read time-out. The disable commits as it runs
// (one statement outside a transaction): its answer is a failure, and the log names it as of
// unknown outcome either way. With a connection to spare in the service's pool, the statement is
// ended through it, and ann stays enabled. Without one, the log says that its end could not be
// confirmed, and indeed the change is applied once the lock is free.
TEST(AbandonedDisableTest, AtTheConnectionLimitTheAnswerAndTheLogAgreeWithTheRow) {
  std::unique_ptr<test::MariaDbServer> server = StartServer();
  ASSERT_NE(server, nullptr);
  std::shared_ptr<db::DB> admin = OpenAdmin(*server);
  ASSERT_NE(admin, nullptr);
  struct Case {
    std::string name;
    bool spare;  // the service's pool holds a connection besides the one of the request
  };
  for (const Case& tc : {Case{"a connection to spare", true}, Case{"none to spare", false}}) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(admin->ExecContext(Context(), "UPDATE terminal_user SET is_enabled = 1"));
    Instance service(Options(server->port()));
    ASSERT_NO_FATAL_FAILURE(service.Start());
    std::shared_ptr<db::Tx> locker = LockUserRow(*admin, "ann");
    ASSERT_NE(locker, nullptr);
    if (tc.spare) {
      // Two requests wait for the lock at once, each on a connection of its own, which the pool
      // keeps once they are done.
      std::future<Answer> first = DisableAnn(service);
      std::future<Answer> second = DisableAnn(service);
      ASSERT_TRUE(DisablesWaiting(*locker, 2));
      ASSERT_TRUE(locker->Rollback().ok());
      EXPECT_EQ(first.get().body["data"]["success"], true);
      EXPECT_EQ(second.get().body["data"]["success"], true);
      ASSERT_TRUE(admin->ExecContext(Context(), "UPDATE terminal_user SET is_enabled = 1"));
      locker = LockUserRow(*admin, "ann");
      ASSERT_NE(locker, nullptr);
    }
    const int64_t pooled = Int(
        *locker, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = ? AND DB = ?",
        {std::string(kServiceUser), std::string(kDatabase)});
    if (tc.spare) {
      ASSERT_GE(pooled, 2);
    } else {
      ASSERT_EQ(pooled, 1);
    }

    // The server takes no further connection of an ordinary account.
    auto full = std::make_unique<test::FullServer>(*admin, Account(*server, kServiceUser));
    ASSERT_TRUE(full->full());

    Answer a = DisableAnn(service).get();
    EXPECT_EQ(a.body["data"]["success"], false) << a.raw;
    service.Stop();  // its log is complete once it has ended
    const std::string logged = service.process().Stderr();
    EXPECT_THAT(logged, HasSubstr("outcome is unknown")) << logged;
    EXPECT_THAT(logged, HasSubstr(kStatement)) << logged;
    // The line says which account may change, for which request, and why the statement was
    // given up on.
    EXPECT_THAT(logged, HasSubstr("\\\"ann\\\"")) << logged;
    EXPECT_THAT(logged, HasSubstr("request=portix-")) << logged;
    EXPECT_THAT(logged, HasSubstr("cause=\"read time-out after 2s\"")) << logged;
    if (tc.spare) {
      EXPECT_THAT(logged, Not(HasSubstr("could not be confirmed"))) << logged;
    } else {
      EXPECT_THAT(logged, HasSubstr("could not be confirmed")) << logged;
    }

    full.reset();
    ASSERT_TRUE(locker->Rollback().ok());
    const int64_t after = tc.spare ? 1 : 0;
    EXPECT_EQ(AnnEnabledOnceItIs(*admin, after), after);
  }
}

// The database's address moves to another server (a promoted standby, a moved virtual address)
// while the disable waits for ann's row on the old one, whose link goes silent, until the read
// time-out. The connection with the same id on the new server belongs to another
// client and is not ended; the log says that the statement's end could not be confirmed, and
// indeed the change is applied on the old server once the lock is free.
TEST(AbandonedDisableTest, NoConnectionIsEndedOnTheServerTheAddressMovedTo) {
  std::unique_ptr<test::MariaDbServer> old_server = StartServer();
  ASSERT_NE(old_server, nullptr);
  std::unique_ptr<test::MariaDbServer> new_server = StartServer();
  ASSERT_NE(new_server, nullptr);
  std::shared_ptr<db::DB> admin = OpenAdmin(*old_server);
  ASSERT_NE(admin, nullptr);
  // The new server's ids are behind the old one's, so that the service's id is still to come
  // there.
  const db::Config new_account = Account(*new_server, kServiceUser);
  const uint64_t new_next = test::NextConnectionId(new_account);
  ASSERT_NE(new_next, 0u);
  for (uint64_t old_next = 0; old_next <= new_next;) {
    old_next = test::NextConnectionId(Account(*old_server, kServiceUser));
    ASSERT_NE(old_next, 0u);
  }

  test::LoopbackProxy proxy(old_server->port());
  ASSERT_NE(proxy.port(), 0);
  Instance service(Options(proxy.port()));
  ASSERT_NO_FATAL_FAILURE(service.Start());
  std::shared_ptr<db::Tx> locker = LockUserRow(*admin, "ann");
  ASSERT_NE(locker, nullptr);
  std::future<Answer> answer = DisableAnn(service);
  const int64_t id = WaitingDisableId(*locker);
  ASSERT_GT(id, 0) << "the disable never reached the server";
  proxy.MoveTo(new_server->port());
  std::vector<std::unique_ptr<db::driver::Conn>> others;
  db::driver::Conn* same_id =
      test::ConnectionWithId(new_account, static_cast<uint64_t>(id), others);
  ASSERT_NE(same_id, nullptr) << "no connection of the new server took id " << id;

  Answer a = answer.get();
  EXPECT_EQ(a.body["data"]["success"], false) << a.raw;
  EXPECT_NE(test::ConnectionIdOf(*same_id), 0u) << "a connection of another client was ended";
  service.Stop();  // its log is complete once it has ended
  const std::string logged = service.process().Stderr();
  EXPECT_THAT(logged, HasSubstr("could not be confirmed")) << logged;
  EXPECT_THAT(logged, HasSubstr(kStatement)) << logged;
  ASSERT_TRUE(locker->Rollback().ok());
  EXPECT_EQ(AnnEnabledOnceItIs(*admin, 0), 0);
}

}  // namespace
}  // namespace portix::e2e::api2
