// The user routes of the service binary against the test MariaDB and Redis: validation codes,
// enabling and disabling accounts (also one that waits for a row lock longer than the database
// read time-out, and ones that wait longer than the request time-out), and batch removal with the
// links and subtree counters it changes, also under concurrent and repeated removals.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core-framework/middleware/database/scan.h"
#include "test/e2e/api2_support.h"
#include "test/support/loopback_client.h"

namespace portix::e2e::api2 {
namespace {

using ::testing::IsEmpty;

// Fixture that keeps one Store and one Instance for the whole suite; SetUp resets the store before
// every test, so no test can rely on rows another one left behind.
class UserRoutesTest : public ::testing::Test {
 protected:
  // The store is opened first because the instance is pointed at its database; if the store is not
  // ok, no instance is made, and SetUp then fails each test on its null check.
  static void SetUpTestSuite() {
    store_ = new Store("portix_e2e_api2_users");
    if (!store_->ok()) return;
    instance_ = new Instance(InstanceOptions{
        .database = store_->name(),
        .redis_addr = test::RequireEnv("PORTIX_TEST_REDIS_ADDR"),
        .lock_prefix = fmt::format("api2-users-{}:", getpid()),
    });
    instance_->Start();
  }
  // Deleted in the reverse order of creation, and the pointers are set back to null.
  static void TearDownTestSuite() {
    delete instance_;
    instance_ = nullptr;
    delete store_;
    store_ = nullptr;
  }

  // These assertions stop every test body when suite setup failed; Reset runs last so each test
  // starts from the same store contents.
  void SetUp() override {
    ASSERT_NE(store_, nullptr);
    ASSERT_TRUE(store_->ok());
    ASSERT_NE(instance_, nullptr);
    ASSERT_TRUE(store_->Reset().ok());
  }

  // root(1) ─┬─ a (,1,2) ── b (,1,2,3)
  //          └─ c (,1,4)
  void AddTree() {
    // Each call gives a parent and that parent's path, and the diagram shows the child's path as
    // the parent's path followed by the second argument, e.g. b: ",1,2" and 3 give ",1,2,3".
    store_->AddOrganization("a", 2, "1", ",1");
    store_->AddOrganization("b", 3, "a", ",1,2");
    store_->AddOrganization("c", 4, "1", ",1");
  }

  // Post and Delete send through Call to the suite's instance; Delete puts the list under
  // "outer_ids", so callers pass only the ids, duplicates and empty strings included.
  static Answer Post(std::string_view path, const std::string& body) {
    return Call("POST", instance_->Url(path), body);
  }
  static Answer Delete(const nlohmann::json& outer_ids) {
    return Call("DELETE", instance_->Url("/users/batch"),
                nlohmann::json{{"outer_ids", outer_ids}}.dump());
  }

  // True only when none of the four tables holds a row: the user row and both link tables are
  // matched by id, the authorization row by account.
  bool UserGone(std::string_view id, std::string_view account) {
    return store_->Int("SELECT COUNT(*) FROM terminal_user WHERE id = ?", {std::string(id)}) == 0 &&
           store_->Int("SELECT COUNT(*) FROM terminal_user_authorization WHERE uid = ?",
                       {std::string(account)}) == 0 &&
           store_->Int(
               "SELECT COUNT(*) FROM terminal_user_group_relationships WHERE terminal_user_id = ?",
               {std::string(id)}) == 0 &&
           store_->Int(
               "SELECT COUNT(*) FROM terminal_user_area_relationships WHERE terminal_user_id = ?",
               {std::string(id)}) == 0;
  }
  // Counterpart of UserGone: exactly one user row and one authorization row, exactly `groups`
  // group links, and one area link when `linked`, else none; any other count gives false.
  bool UserIntact(std::string_view id, std::string_view account, int groups, bool linked) {
    return store_->Int("SELECT COUNT(*) FROM terminal_user WHERE id = ?", {std::string(id)}) == 1 &&
           store_->Int("SELECT COUNT(*) FROM terminal_user_authorization WHERE uid = ?",
                       {std::string(account)}) == 1 &&
           store_->Int(
               "SELECT COUNT(*) FROM terminal_user_group_relationships WHERE terminal_user_id = ?",
               {std::string(id)}) == groups &&
           store_->Int(
               "SELECT COUNT(*) FROM terminal_user_area_relationships WHERE terminal_user_id = ?",
               {std::string(id)}) == (linked ? 1 : 0);
  }

  static Store* store_;
  static Instance* instance_;
};

Store* UserRoutesTest::store_ = nullptr;
Instance* UserRoutesTest::instance_ = nullptr;

// Each rejected request is still answered with HTTP 200; the error sits in the body's code and
// message, and data is null.
TEST_F(UserRoutesTest, ValidationFailuresAnswerTheirCodeWithoutData) {
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    int64_t code;
    std::string message;
  };
  // For each route, an empty list, an empty body and an empty object all give the same code; an
  // empty keys list fails even when offset and max are set.
  const Case cases[] = {
      {"POST", "/users/enable", R"({"user_accounts": []})", 300003,
       "bad parameter: user account empty or incorrect"},
      {"POST", "/users/disable", "", 300003, "bad parameter: user account empty or incorrect"},
      {"POST", "/users/disable", "{}", 300003, "bad parameter: user account empty or incorrect"},
      {"DELETE", "/users/batch", R"({"outer_ids": []})", 300004,
       "bad parameter: user id empty or incorrect"},
      {"POST", "/calculate/uidnumber", R"({"keys": [], "offset": 5, "max": 10})", 300048,
       "bad parameter"},
      {"POST", "/calculate/uidnumber", "{}", 300048, "bad parameter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    // SCOPED_TRACE tags failures with the request; the ASSERT on status stops at the first case
    // not answered 200, since its body could not be compared.
    Answer a = Call(c.method, instance_->Url(c.path), c.body);
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.body, (nlohmann::json{{"code", c.code}, {"message", c.message}, {"data", nullptr}}))
        << a.raw;
  }
}

// These bodies fail before validation: broken JSON or wrong member types give code 400, and a
// text/plain body gives 415, while the HTTP status stays 200.
TEST_F(UserRoutesTest, BodiesThatCannotBeBoundAnswerTheBindingStatus) {
  struct Case {
    std::string method;
    std::string path;
    std::string content_type;
    std::string body;
    int64_t code;
  };
  // A string where a list is expected, and numbers where strings are expected, both fail binding.
  const Case cases[] = {
      {"POST", "/calculate/uidnumber", "application/json", "{\"keys\": [", 400},
      {"POST", "/calculate/uidnumber", "application/json", R"({"keys": "alice"})", 400},
      {"POST", "/users/enable", "application/json", "not json", 400},
      {"POST", "/users/disable", "text/plain", R"({"user_accounts": ["ann"]})", 415},
      {"DELETE", "/users/batch", "application/json", R"({"outer_ids": [1, 2]})", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    // HttpDo lets each case send its own Content-Type header.
    test::HttpResponse r = test::HttpDo(test::HttpRequest{
        .method = c.method,
        .url = instance_->Url(c.path),
        .headers = {{"Content-Type", c.content_type}},
        .body = c.body,
    });
    ASSERT_EQ(r.status, 200) << r.body;
    const nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_EQ(body["code"], c.code) << r.body;
    EXPECT_EQ(body["data"], nullptr) << r.body;
  }
}

TEST_F(UserRoutesTest, EnableAndDisableChangeOnlyTheListedAccounts) {
  store_->AddUser("u1", "ann", "o1", "", "");
  store_->AddUser("u2", "ben", "o2", "", "");
  store_->AddUser("u3", "cat", "o3", "", "");
  // Reads the flag by account through a parameterized query.
  auto enabled = [&](std::string_view account) {
    return store_->Int("SELECT is_enabled FROM terminal_user WHERE uid = ?",
                       {std::string(account)});
  };
  // The same success body is expected whether the listed accounts change, were already in that
  // state, or have no row.
  const nlohmann::json ok = {{"code", 0}, {"message", "Success"}, {"data", {{"success", true}}}};

  // "nobody" has no row, yet the answer is success and only ann and ben change.
  Answer a = Post("/users/disable", R"({"user_accounts": ["ann", "ben", "nobody"]})");
  EXPECT_EQ(a.body, ok) << a.raw;
  EXPECT_EQ(enabled("ann"), 0);
  EXPECT_EQ(enabled("ben"), 0);
  EXPECT_EQ(enabled("cat"), 1);

  // Member names are matched regardless of case; accounts already enabled are no failure.
  a = Post("/users/enable", R"({"USER_ACCOUNTS": ["ann", "cat"]})");
  EXPECT_EQ(a.body, ok) << a.raw;
  EXPECT_EQ(enabled("ann"), 1);
  EXPECT_EQ(enabled("ben"), 0);
  EXPECT_EQ(enabled("cat"), 1);

  // A list made only of unknown accounts still answers success.
  a = Post("/users/enable", R"({"user_accounts": ["nobody"]})");
  EXPECT_EQ(a.body, ok) << a.raw;
}

TEST_F(UserRoutesTest, DisableThatOutlastsTheReadTimeOutLeavesNoStatementBehind) {
  store_->AddUser("u1", "ann", "o1", "", "");
  // A service whose database read time-out is short; the server waits far longer for a lock.
  ASSERT_GT(store_->Int("SELECT @@innodb_lock_wait_timeout"), 10);
  // A second instance on the same database with a one-second database time-out and its own lock
  // prefix, started and stopped within this test.
  Instance quick(InstanceOptions{
      .database = store_->name(),
      .redis_addr = test::RequireEnv("PORTIX_TEST_REDIS_ADDR"),
      .lock_prefix = fmt::format("api2-users-quick-{}:", getpid()),
      .db_timeout = "1s",
  });
  ASSERT_NO_FATAL_FAILURE(quick.Start());
  // Another client holds the lock of ann's row.
  std::shared_ptr<db::Tx> locker = LockUserRow(*store_->handle(), "ann");
  ASSERT_NE(locker, nullptr);

  // Only data is checked: success false, while the lock is still held by locker.
  Answer a = Call("POST", quick.Url("/users/disable"), R"({"user_accounts": ["ann"]})");
  EXPECT_EQ(a.body["data"], (nlohmann::json{{"success", false}})) << a.raw;
  // Nothing of the service still runs on the server once the answer is out.
  EXPECT_EQ(test::RunningStatements(*store_->handle(), store_->name(), "terminal_user"), 0);
  // Releasing the lock lets any UPDATE still queued on ann's row run, so the read below would see
  // 0 if the statement had been left behind.
  ASSERT_TRUE(locker->Rollback().ok());
  // Read under the row's lock: a write still queued for it would be applied first.
  int64_t enabled = -1;
  // Scan writes the selected column into `enabled` through this destination list; -1 marks a value
  // never read.
  db::Dest into[] = {&enabled};
  Result<std::shared_ptr<db::Tx>> reader = store_->handle()->BeginTxx(Context());
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  ASSERT_TRUE((*reader)
                  ->QueryRowxContext(Context(),
                                     "SELECT is_enabled FROM terminal_user WHERE uid = 'ann' "
                                     "FOR UPDATE")
                  .Scan(into)
                  .ok());
  ASSERT_TRUE((*reader)->Commit().ok());
  EXPECT_EQ(enabled, 1) << "the disable was applied after it answered failure";
}

TEST_F(UserRoutesTest, ADisableSentWhileTheOneBeforeWaitsIsTimedFromItsOwnArrival) {
  // `timeout: 1s`. On one connection a disable of ann, and while it waits for the lock of ann's
  // row a disable of ben in a packet of its own; both rows stay locked until 1.5 s after the
  // second was sent. Each is answered 503 one time-out after it was sent: the second's time runs
  // while the first holds the connection, it does not start when the second is read.
  using Clock = std::chrono::steady_clock;
  store_->AddUser("u1", "ann", "o1", "", "");
  store_->AddUser("u2", "ben", "o2", "", "");
  Instance timed(InstanceOptions{
      .database = store_->name(),
      .redis_addr = test::RequireEnv("PORTIX_TEST_REDIS_ADDR"),
      .lock_prefix = fmt::format("api2-users-timed-{}:", getpid()),
      .request_timeout = "1s",
  });
  ASSERT_NO_FATAL_FAILURE(timed.Start());
  std::shared_ptr<db::Tx> ann_lock = LockUserRow(*store_->handle(), "ann");
  std::shared_ptr<db::Tx> ben_lock = LockUserRow(*store_->handle(), "ben");
  ASSERT_NE(ann_lock, nullptr);
  ASSERT_NE(ben_lock, nullptr);
  // Builds a raw HTTP/1.1 request so both can go out on one connection, each in its own send; the
  // doubled braces are literal ones, so for ann the body is {"user_accounts": ["ann"]} and
  // Content-Length is 26.
  auto disable = [](std::string_view id, std::string_view account) {
    const std::string body = fmt::format(R"({{"user_accounts": ["{}"]}})", account);
    return fmt::format(
        "POST {}/users/disable HTTP/1.1\r\nHost: x\r\nX-Request-Id: {}\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        kPrefix, id, body.size(), body);
  };
  // One TCP connection to the instance's port carries both requests.
  test::LoopbackClient conn(timed.port());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.Send(disable("first", "ann")));
  // Polls up to 500 times, 10 ms apart (about 5 s), until a statement on terminal_user is running,
  // which shows the first disable waits on ann's lock; the assignment in the condition keeps the
  // last count for the assertion.
  int64_t waiting = 0;
  for (int i = 0; i < 500 && (waiting = test::RunningStatements(*store_->handle(), store_->name(),
                                                                "terminal_user")) <= 0;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(waiting, 1) << "the first disable does not wait for its row";
  // Taken just before the second request leaves, so both the expected deadline and the measured
  // time count from here.
  const Clock::time_point sent = Clock::now();
  ASSERT_TRUE(conn.Send(disable("second", "ben")));
  // Sleeps until 1.5 s after the second send, past both one-second deadlines, so a 503 cannot come
  // from the locks being gone; as a jthread declared after the locks, it is joined before they are
  // destroyed, even when an ASSERT returns early.
  std::jthread unlock([&] {
    std::this_thread::sleep_until(sent + 1500ms);
    EXPECT_TRUE(ann_lock->Rollback().ok());
    EXPECT_TRUE(ben_lock->Rollback().ok());
  });
  // The answers are read in request order, the header block of each first and then the whole
  // answer.
  for (const std::string_view id : {"first", "second"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(conn.ReadUntil("\r\n\r\n", 10s)) << conn.got();
    EXPECT_TRUE(conn.got().starts_with("HTTP/1.1 503 ")) << conn.got();
    ASSERT_TRUE(conn.ReadAnswer(10s).has_value()) << conn.got();
  }
  // If the second's time started only after the first was answered, it would run until about 2 s
  // after the first was sent, past the 1.5 s unlock, and the 503 check or the upper bound would
  // fail.
  const Clock::duration took = Clock::now() - sent;
  EXPECT_TRUE(took >= 1s) << "answered " << (1s - took) / 1ms << " ms before its time";
  EXPECT_TRUE(took < 1300ms) << "answered " << took / 1ms << " ms after it was sent";
  unlock.join();
  // Its access line counts the same time, from its arrival.
  ASSERT_TRUE(timed.process().WaitForStdout("\"id\":\"second\"", 5s));
  std::istringstream out(timed.process().Stdout());
  int lines = 0;
  for (std::string line; std::getline(out, line);) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    // Non-JSON lines parse to a discarded value, which is not an object, and are skipped along
    // with lines for other ids or without latency.
    if (!j.is_object() || j.value("id", "") != "second" || !j.contains("latency")) continue;
    ++lines;
    EXPECT_EQ(j["status"], 503);
    // Latency is in nanoseconds: at least 1e9 (1 s), and no more than took, the client's time from
    // sending until both answers were read.
    EXPECT_GE(j["latency"].get<int64_t>(), 1'000'000'000) << line;
    EXPECT_LE(j["latency"].get<int64_t>(), took / 1ns) << line;
  }
  // Exactly one access line for the second request.
  EXPECT_EQ(lines, 1) << timed.process().Stdout();
}

TEST_F(UserRoutesTest, SeventyThousandAccountsChangeInOneRequest) {
  // More accounts than one statement can carry placeholders for (65,535); one more account is
  // stored but not listed.
  constexpr int kAccounts = 70000;
  // Uses MariaDB's sequence table seq_1_to_N: for N = 70001 it stores ids m1..m70001 with accounts
  // many-1..many-70001, all enabled.
  store_->Exec(
      fmt::format("INSERT INTO terminal_user (id, uid, is_enabled) SELECT CONCAT('m', seq), "
                  "CONCAT('many-', seq), 1 FROM seq_1_to_{}",
                  kAccounts + 1));
  nlohmann::json accounts = nlohmann::json::array();
  // Lists many-70000 down to many-1, so many-70001 is the one stored but not listed.
  for (int i = kAccounts; i >= 1; --i) accounts.push_back(fmt::format("many-{}", i));
  const std::string body = nlohmann::json{{"user_accounts", accounts}}.dump();
  const nlohmann::json ok = {{"code", 0}, {"message", "Success"}, {"data", {{"success", true}}}};
  auto enabled = [&] {
    return store_->Int("SELECT COUNT(*) FROM terminal_user WHERE is_enabled = 1");
  };

  Answer a = Post("/users/disable", body);
  EXPECT_EQ(a.body, ok) << a.raw.substr(0, 500);
  // After the disable only the unlisted row is enabled, so the count is 1.
  EXPECT_EQ(enabled(), 1);
  EXPECT_EQ(store_->Int("SELECT is_enabled FROM terminal_user WHERE uid = ?",
                        {fmt::format("many-{}", kAccounts + 1)}),
            1);

  a = Post("/users/enable", body);
  EXPECT_EQ(a.body, ok) << a.raw.substr(0, 500);
  // The enable brings all 70001 rows back.
  EXPECT_EQ(enabled(), kAccounts + 1);
}

TEST_F(UserRoutesTest, BatchRemovalTakesUsersWithTheirLinksAndLowersThePathOnce) {
  AddTree();
  store_->AddUser("u1", "ann", "o1", "b", ",1,2,3", 3);
  store_->AddUser("u2", "ben", "o2", "b", ",1,2,3");
  store_->AddUser("u3", "cat", "o3", "a", ",1,2");
  store_->AddUser("u4", "dan", "o4", "c", ",1,4");
  store_->AddUser("u5", "eve", "o5", "", "", 1);  // no organization link
  store_->AddUser("u6", "fay", "", "c", ",1,4");  // no outer id: an empty one must not find it
  // Root counts the five users linked under it: ann and ben in b, cat in a, dan and fay in c; eve
  // has no link. a counts ann, ben and cat, so 3.
  ASSERT_EQ(store_->UserSum("1"), 5);
  ASSERT_EQ(store_->UserSum("a"), 3);

  // A repeated outer id and ids without a user are removed once and count as success.
  Answer a = Delete({"o1", "o1", "o3", "o5", "missing", "", "o1"});
  EXPECT_EQ(a.body, (nlohmann::json{{"code", 0}, {"message", "Success"}, {"data", nullptr}}))
      << a.raw;

  EXPECT_TRUE(UserGone("u1", "ann"));
  EXPECT_TRUE(UserGone("u3", "cat"));
  EXPECT_TRUE(UserGone("u5", "eve"));
  EXPECT_TRUE(UserIntact("u2", "ben", 2, true));
  EXPECT_TRUE(UserIntact("u4", "dan", 2, true));
  // fay keeps everything although the list holds an empty id, as her outer id is empty.
  EXPECT_TRUE(UserIntact("u6", "fay", 2, true));
  // Role links are not touched by a removal.
  EXPECT_EQ(store_->Int("SELECT COUNT(*) FROM terminal_user_role_relations"), 6);

  struct Want {
    std::string org;
    int64_t sum;
  };
  // After ann, cat and eve are removed: root 5 − 2 = 3 (eve had no link), a 3 − 2 = 1 (ben), b 2 −
  // 1 = 1, c stays 2; ann is subtracted once although o1 was listed three times.
  for (const Want& w : {Want{"1", 3}, Want{"a", 1}, Want{"b", 1}, Want{"c", 2}}) {
    SCOPED_TRACE(w.org);
    EXPECT_EQ(store_->UserSum(w.org), w.sum);
  }
  EXPECT_THAT(store_->CounterMismatches(), IsEmpty());
}

TEST_F(UserRoutesTest, ConcurrentRequestsRemovingTheSameUsersLowerCountersOnce) {
  AddTree();
  nlohmann::json ids = nlohmann::json::array();
  const char* orgs[] = {"a", "b", "c"};
  const char* paths[] = {",1,2", ",1,2,3", ",1,4"};
  // 30 users spread over a, b and c in turn, ten each; the even ones are listed, 15 outer ids in
  // all.
  for (int i = 0; i < 30; ++i) {
    store_->AddUser(fmt::format("u{}", i), fmt::format("acc{}", i), fmt::format("o{}", i),
                    orgs[i % 3], paths[i % 3], 1);
    if (i % 2 == 0) ids.push_back(fmt::format("o{}", i));
  }
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes only its own slot and nothing is
  // reallocated.
  std::vector<Answer> answers(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] { answers[t] = Delete(ids); });
  }
  for (std::thread& t : threads) t.join();
  for (const Answer& a : answers) {
    EXPECT_EQ(a.body, (nlohmann::json{{"code", 0}, {"message", "Success"}, {"data", nullptr}}))
        << a.raw;
  }
  // 15 users remain and root's sum is 30 − 15 = 15: each removed user lowered root once, though
  // four requests named it.
  EXPECT_EQ(store_->Int("SELECT COUNT(*) FROM terminal_user"), 15);
  EXPECT_EQ(store_->UserSum("1"), 15);
  EXPECT_THAT(store_->CounterMismatches(), IsEmpty());
}

TEST_F(UserRoutesTest, FailedRemovalsAreReportedAndRolledBack) {
  AddTree();
  store_->AddUser("u1", "ann", "o1", "b", ",1,2,3");
  store_->AddUser("u2", "ben", "o2", "c", ",1,4");
  store_->AddUser("u3", "cat", "o3", "a", ",1,2");
  // Organization c lost its counter row: lowering its path cannot succeed.
  store_->Exec("DELETE FROM area_sum_relationships WHERE area_id = 'c'");
  // The organization of dan's link no longer exists: dan is still removed.
  store_->AddUser("u4", "dan", "o4", "", "");
  store_->Exec(
      "INSERT INTO terminal_user_area_relationships (id, terminal_user_id, area_id) VALUES "
      "('ol-u4', 'u4', 'gone')");

  // Lists all four users.
  Answer a = Delete({"o1", "o2", "o3", "o4"});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["code"], 0) << a.raw;
  EXPECT_EQ(a.body["message"], "Success") << a.raw;
  const nlohmann::json& data = a.body["data"];
  ASSERT_TRUE(data.is_object()) << a.raw;
  // total counts the listed ids, success the removals; errors is keyed by outer id and holds only
  // o2, ben's, whose organization c has no counter row.
  EXPECT_EQ(data["total"], 4) << a.raw;
  EXPECT_EQ(data["success"], 3) << a.raw;
  ASSERT_TRUE(data["errors"].is_object()) << a.raw;
  EXPECT_EQ(data["errors"].size(), 1u) << a.raw;
  EXPECT_TRUE(data["errors"].contains("o2")) << a.raw;

  EXPECT_TRUE(UserGone("u1", "ann"));
  // ben's removal is rolled back fully: user row, authorization, both group links and the area
  // link remain.
  EXPECT_TRUE(UserIntact("u2", "ben", 2, true));
  EXPECT_TRUE(UserGone("u3", "cat"));
  EXPECT_TRUE(UserGone("u4", "dan"));
  // Root counted ann, ben and cat (3); removing ann and cat gives 1, as ben's change was rolled
  // back and dan's link to "gone" lowers nothing in this tree; a drops from 2 to 0 and b from 1 to
  // 0.
  EXPECT_EQ(store_->UserSum("1"), 1);
  EXPECT_EQ(store_->UserSum("a"), 0);
  EXPECT_EQ(store_->UserSum("b"), 0);
}

}  // namespace
}  // namespace portix::e2e::api2
