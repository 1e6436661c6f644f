// A stop (SIGTERM) while the database server's answer to a statement is held on the way back, for
// every kind of statement the service sends: its BEGIN, the tree lock's SELECT ... FOR UPDATE,
// each kind of write, COMMIT and ROLLBACK, the reading of a new connection's server identity, the
// health check's ping and the key-collation check of start-up. The read time-out (30 s) lies
// beyond the stop's bound (15 s): only the stop can end the statement in time. The service exits
// cleanly within its bound, and every change stored is answered as done or named, with its
// request, by the line that says its outcome is unknown.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "test/e2e/api2_store.h"
#include "test/e2e/api2_support.h"
#include "test/support/mysql80_relay.h"

namespace portix::e2e::api2 {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kRequests = 3;
// How long the relay holds an answer: well past the stop's bound, and short of the read time-out.
constexpr auto kHold = 25s;

// Whether a line of `logged` says that a statement's outcome is unknown and names `request`.
bool NamedAsOfUnknownOutcome(const std::string& logged, const std::string& request) {
  const std::string id = "request=" + request + " ";
  for (size_t at = 0, end; at < logged.size(); at = end + 1) {
    end = logged.find('\n', at);
    if (end == std::string::npos) end = logged.size();
    const std::string_view line = std::string_view(logged).substr(at, end - at);
    if (line.find("outcome is unknown") != std::string_view::npos &&
        line.find(id) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

std::string NewOuterId(int k) { return fmt::format("stop-new-{}", k); }
// Seeded organizations and users, by the Store's naming.
std::string SeededOrganization(int k) { return fmt::format("so{}", k); }
std::string SeededUser(int k) { return fmt::format("su{}", k); }
std::string Account(int k) { return fmt::format("stop-acct-{}", k); }
std::string UserOuterId(int k) { return fmt::format("stop-user-{}", k); }

std::string Upsert(std::string_view outer_id, std::string_view name, std::string_view parent) {
  return fmt::format(R"({{"orgs": [{{"name": "{}", "outer_id": "{}", "parent_outer_id": "{}"}}]}})",
                     name, outer_id, parent);
}

// An upsert's answer says that the item of `outer_id` was stored.
bool UpsertSucceeded(const Answer& a, const std::string& outer_id) {
  if (!a.body.is_object() || a.body["code"] != 0) return false;
  const nlohmann::json& data = a.body["data"];
  if (data.is_null()) return true;  // every item succeeded
  return !data["errors"].is_object() || !data["errors"].contains(outer_id);
}

// One kind of statement whose answer the relay holds at the stop, and the requests that send it.
struct Case {
  std::string name;
  std::string held;  // the text of the statement whose answer is held ("": pings)
  std::string method;
  std::string path;
  std::function<void(Store&)> seed = {};
  std::function<std::string(int k)> body = {};
  // Whether the k-th request's change is in the database, and whether its answer says so.
  std::function<bool(Store&, int k)> stored = {};
  std::function<bool(const Answer&, int k)> succeeded = {};
  std::function<void(YAML::Node&)> configure = {};
  int requests = kRequests;
};

// Upserts of new organizations.
Case NewOrganizations(std::string name, std::string held) {
  return Case{
      .name = std::move(name),
      .held = std::move(held),
      .method = "PUT",
      .path = "/organizations/batch-upsert",
      .body = [](int k) { return Upsert(NewOuterId(k), fmt::format("New {}", k), "1"); },
      .stored =
          [](Store& s, int k) {
            return s.Int("SELECT COUNT(*) FROM area WHERE ipa_unique_id = ?", {NewOuterId(k)}) == 1;
          },
      .succeeded = [](const Answer& a, int k) { return UpsertSucceeded(a, NewOuterId(k)); },
  };
}

std::vector<Case> Cases() {
  auto seed_organizations = [](Store& s) {
    for (int k = 1; k <= kRequests; ++k) {
      ASSERT_NO_FATAL_FAILURE(s.AddOrganization(SeededOrganization(k), 10 + k, "1", ",1"));
    }
  };
  auto seed_users = [](Store& s) {
    for (int k = 1; k <= kRequests; ++k) {
      ASSERT_NO_FATAL_FAILURE(s.AddUser(SeededUser(k), Account(k), UserOuterId(k), "", ""));
    }
  };
  auto disable = [](int k) { return fmt::format(R"({{"user_accounts": ["{}"]}})", Account(k)); };
  auto disabled = [](Store& s, int k) {
    return s.Int("SELECT is_enabled FROM terminal_user WHERE uid = ?", {Account(k)}) == 0;
  };
  auto disable_succeeded = [](const Answer& a, int) {
    return a.body.is_object() && a.body["data"].is_object() && a.body["data"]["success"] == true;
  };
  return {
      NewOrganizations("BEGIN of organization upserts", "START TRANSACTION"),
      NewOrganizations("the tree lock's SELECT ... FOR UPDATE", "FOR UPDATE"),
      NewOrganizations("an INSERT of a new organization", "INSERT INTO area("),
      {
          .name = "an UPDATE inside a transaction (renames)",
          .held = "UPDATE area SET",
          .method = "PUT",
          .path = "/organizations/batch-upsert",
          .seed = seed_organizations,
          .body =
              [](int k) {
                return Upsert("outer-" + SeededOrganization(k), fmt::format("Renamed {}", k), "1");
              },
          .stored =
              [](Store& s, int k) {
                return s.Text("SELECT name FROM area WHERE id = ?", {SeededOrganization(k)}) ==
                       fmt::format("Renamed {}", k);
              },
          .succeeded = [](const Answer& a,
                          int k) { return UpsertSucceeded(a, "outer-" + SeededOrganization(k)); },
      },
      {
          .name = "an UPDATE that commits as it runs (disables)",
          .held = std::string(kUserStatusStatement),
          .method = "POST",
          .path = "/users/disable",
          .seed = seed_users,
          .body = disable,
          .stored = disabled,
          .succeeded = disable_succeeded,
      },
      {
          .name = "a DELETE (user removals)",
          .held = "DELETE FROM terminal_user",
          .method = "DELETE",
          .path = "/users/batch",
          .seed = seed_users,
          .body = [](int k) { return fmt::format(R"({{"outer_ids": ["{}"]}})", UserOuterId(k)); },
          .stored =
              [](Store& s, int k) {
                return s.Int("SELECT COUNT(*) FROM terminal_user WHERE id = ?", {SeededUser(k)}) ==
                       0;
              },
          .succeeded =
              [](const Answer& a, int) {
                return a.body.is_object() && a.body["code"] == 0 && a.body["data"].is_null();
              },
      },
      NewOrganizations("COMMIT of organization upserts", "COMMIT"),
      {
          .name = "ROLLBACK of upserts whose parent is missing",
          .held = "ROLLBACK",
          .method = "PUT",
          .path = "/organizations/batch-upsert",
          .body = [](int k) { return Upsert(NewOuterId(k), "Orphan", "no-such-parent"); },
          .stored =
              [](Store& s, int k) {
                return s.Int("SELECT COUNT(*) FROM area WHERE ipa_unique_id = ?",
                             {NewOuterId(k)}) == 1;
              },
          .succeeded = [](const Answer& a, int k) { return UpsertSucceeded(a, NewOuterId(k)); },
      },
      {
          // No idle connection is kept: each request's statement opens a connection of its own.
          .name = "the server identity read of a new connection (disables)",
          .held = "UNIX_TIMESTAMP()",
          .method = "POST",
          .path = "/users/disable",
          .seed = seed_users,
          .body = disable,
          .stored = disabled,
          .succeeded = disable_succeeded,
          .configure = [](YAML::Node& cfg) { cfg["database"]["max_idle"] = 0; },
      },
      {
          .name = "the health check's ping",
          .held = "",
          .method = "GET",
          .path = "/health",
          .body = [](int) { return std::string(); },
          .stored = [](Store&, int) { return false; },
          .succeeded = [](const Answer&, int) { return false; },
          .configure =
              [](YAML::Node& cfg) {
                cfg["health_checker"]["check_interval"] = "0s";
                cfg["health_checker"]["check_timeout"] = "30s";
              },
          .requests = 1,
      },
  };
}

InstanceOptions Options(const test::TestDatabase& tdb, const test::Mysql80Relay& relay, int row) {
  return InstanceOptions{
      .database = tdb.name(),
      .redis_addr = test::RequireEnv("PORTIX_TEST_REDIS_ADDR"),
      .lock_prefix = fmt::format("api2-stop-held-{}-{}:", getpid(), row),
      .log_level = "error",
      .db_timeout = "30s",
      .db_host = "127.0.0.1",
      .db_port = std::to_string(relay.port()),
  };
}

TEST(StopHeldStatementTest, EveryStatementInFlightEndsWithinTheStopBound) {
  test::TestDatabase* tdb = test::TestDatabase::Get("portix_e2e_stop_statements");
  ASSERT_NE(tdb, nullptr);
  Store store("portix_e2e_stop_statements");
  ASSERT_TRUE(store.ok());
  const std::vector<Case> cases = Cases();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(store.Reset().ok());
    if (tc.seed) {
      ASSERT_NO_FATAL_FAILURE(tc.seed(store));
    }
    test::Mysql80Relay relay(tdb->Config().Port);
    ASSERT_NE(relay.port(), 0);
    InstanceOptions options = Options(*tdb, relay, static_cast<int>(i));
    options.configure = tc.configure;
    Instance service(options);
    ASSERT_NO_FATAL_FAILURE(service.Start());
    // Held from now on: start-up is done.
    if (tc.held.empty()) {
      relay.HoldAnswersToPings(kHold);
    } else {
      relay.HoldAnswersTo(tc.held, kHold);
    }

    std::vector<std::future<Answer>> answers;
    for (int k = 1; k <= tc.requests; ++k) {
      answers.push_back(std::async(
          std::launch::async, [url = service.Url(tc.path), &tc, body = tc.body(k), k, i] {
            return Call(tc.method, url, body, fmt::format("stop-{}-request-{}", i, k));
          }));
    }
    bool held = false;
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         !held && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
      held = relay.held() >= 1;
    }
    ASSERT_TRUE(held) << "no statement's answer was held";

    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(service.process().Signal(SIGTERM).ok());
    // The service bounds its own stop (15 s): a stop past the bound exits with 1.
    const std::optional<int> status = service.process().Wait(60s);
    const auto took = std::chrono::steady_clock::now() - stopped;
    ASSERT_TRUE(status.has_value()) << "the service did not exit";
    std::vector<Answer> got;
    for (std::future<Answer>& a : answers) got.push_back(a.get());
    const std::string logged = service.process().Stderr();
    EXPECT_EQ(*status, 0) << "exit after "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                          << " ms:\n"
                          << logged;

    for (int k = 1; k <= tc.requests; ++k) {
      SCOPED_TRACE(fmt::format("request {}", k));
      const Answer& a = got[static_cast<size_t>(k - 1)];
      const bool stored = tc.stored(store, k);
      const bool succeeded = tc.succeeded(a, k);
      EXPECT_TRUE(stored || !succeeded) << "answered as done, not stored: " << a.raw;
      if (!stored || succeeded) continue;
      const std::string request = fmt::format("stop-{}-request-{}", i, k);
      EXPECT_TRUE(NamedAsOfUnknownOutcome(logged, request))
          << "the change is stored, the answer does not say so (" << a.status << " " << a.raw
          << "), and no line names " << request << " as of unknown outcome:\n"
          << logged;
    }
  }
}

// A stop during start-up, while the answer to the key-collation check is held: start-up is
// interrupted (exit status 1), and the check's statement is ended at once, so that the pool
// closes within the stop's bound rather than wait for it.
TEST(StopHeldStatementTest, AStopDuringTheStartUpCheckEndsItsStatement) {
  test::TestDatabase* tdb = test::TestDatabase::Get("portix_e2e_stop_statements");
  ASSERT_NE(tdb, nullptr);
  test::Mysql80Relay relay(tdb->Config().Port);
  ASSERT_NE(relay.port(), 0);
  relay.HoldAnswersTo("information_schema.COLUMNS", kHold);
  Instance service(Options(*tdb, relay, -1));
  ASSERT_NO_FATAL_FAILURE(service.Launch());
  bool held = false;
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       !held && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    held = relay.held() >= 1;
  }
  ASSERT_TRUE(held) << "the check's answer was not held:\n" << service.process().Stderr();

  ASSERT_TRUE(service.process().Signal(SIGTERM).ok());
  const std::optional<int> status = service.process().Wait(60s);
  ASSERT_TRUE(status.has_value()) << "the service did not exit";
  const std::string logged = service.process().Stderr();
  EXPECT_EQ(*status, 1) << logged;
  EXPECT_THAT(logged, HasSubstr("start-up interrupted")) << logged;
  EXPECT_THAT(logged, Not(HasSubstr("still in use"))) << logged;
  EXPECT_THAT(logged, Not(HasSubstr("did not finish within"))) << logged;
}

}  // namespace
}  // namespace portix::e2e::api2
