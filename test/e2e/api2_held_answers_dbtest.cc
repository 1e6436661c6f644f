// The service binary behind a relay that passes every statement on to the database server at once
// but holds the server's answers to some of them past the service's database read time-out: the
// server has done the work, and the service gives up on hearing so. Whatever was committed is then
// either answered as done or named, with its request, by the line that says its outcome is
// unknown; no answer calls it failed.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "core-framework/middleware/database/scan.h"
#include "test/e2e/api2_store.h"
#include "test/e2e/api2_support.h"
#include "test/support/mysql80_relay.h"

namespace portix::e2e::api2 {
namespace {

using ::testing::HasSubstr;

constexpr int kRequests = 6;

// The lines of `logged` that say a statement's outcome is unknown and name `request`.
bool NamedAsOfUnknownOutcome(const std::string& logged, const std::string& request) {
  const std::string id = "request=" + request + " ";
  size_t begin = 0;
  while (begin < logged.size()) {
    size_t end = logged.find('\n', begin);
    if (end == std::string::npos) end = logged.size();
    const std::string_view line = std::string_view(logged).substr(begin, end - begin);
    if (line.find("outcome is unknown") != std::string_view::npos &&
        line.find(id) != std::string_view::npos) {
      return true;
    }
    begin = end + 1;
  }
  return false;
}

int64_t Count(db::DB& store, std::string_view sql, std::initializer_list<db::Value> args) {
  int64_t n = -1;
  db::Dest d[] = {&n};
  const Error err = store.QueryRowxContext(Context(), sql, args).Scan(d);
  EXPECT_TRUE(err.ok()) << sql << ": " << err.message();
  return n;
}

// One kind of request whose statement's answer the relay holds.
struct Case {
  std::string name;
  std::string held;  // the statement whose answer is held
  std::string method;
  std::string path;
  // The requests are sent at once, else one after another: upserts serialize on the organization
  // tree, and one that waits for another's lock past the read time-out would change nothing.
  bool at_once;
  // The request's body for its k-th item.
  std::string (*body)(int k);
  // Whether the k-th item's change is in the database.
  bool (*changed)(db::DB& store, int k);
  // Whether the answer says the change was made; `failed_text` gets what it says otherwise.
  bool (*succeeded)(const Answer& a, int k, std::string* failed_text);
};

std::string Account(int k) { return fmt::format("held-{}", k); }
std::string OuterId(int k) { return fmt::format("held-org-{}", k); }

const Case kCases[] = {
    {
        "disables, the update's answer held",
        std::string(kUserStatusStatement),
        "POST",
        "/users/disable",
        true,
        [](int k) { return fmt::format(R"({{"user_accounts": ["{}"]}})", Account(k)); },
        [](db::DB& store, int k) {
          return Count(store, "SELECT COUNT(*) FROM terminal_user WHERE uid = ? AND is_enabled = 0",
                       {Account(k)}) == 1;
        },
        [](const Answer& a, int, std::string* failed_text) {
          *failed_text = a.raw;
          return a.body.is_object() && a.body["data"].is_object() &&
                 a.body["data"]["success"] == true;
        },
    },
    {
        "organization upserts, the commit's answer held",
        "COMMIT",
        "PUT",
        "/organizations/batch-upsert",
        false,
        [](int k) {
          return fmt::format(
              R"({{"orgs": [{{"name": "Held {}", "outer_id": "{}", "parent_outer_id": "1"}}]}})", k,
              OuterId(k));
        },
        [](db::DB& store, int k) {
          return Count(store, "SELECT COUNT(*) FROM area WHERE ipa_unique_id = ?", {OuterId(k)}) ==
                 1;
        },
        [](const Answer& a, int k, std::string* failed_text) {
          if (!a.body.is_object() || a.body["code"] != 0) {
            *failed_text = a.raw;
            return false;
          }
          const nlohmann::json& data = a.body["data"];
          if (data.is_null()) return true;  // every item succeeded
          const nlohmann::json& errors = data["errors"];
          if (!errors.is_object() || !errors.contains(OuterId(k))) return true;
          *failed_text = errors[OuterId(k)].dump();
          return false;
        },
    },
};

// Disables and organization upserts, each on its own request, while the relay holds the answer to
// the statement that commits their change (an autocommit update, a COMMIT) 5 s, past the
// service's database read time-out of 1 s: every change is in the database, and every answer
// that does not say so comes with a line that names its request as of unknown outcome, and says
// nowhere that the work failed.
TEST(HeldAnswerTest, CommittedWorkIsAnsweredAsDoneOrNamedAsOfUnknownOutcome) {
  test::TestDatabase* tdb = test::TestDatabase::Get("portix_e2e_held_answers");
  ASSERT_NE(tdb, nullptr);
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(tdb->Reset().ok());
    Result<std::shared_ptr<db::DB>> store = tdb->Open();
    ASSERT_TRUE(store) << store.error().message();
    for (int k = 1; k <= kRequests; ++k) {
      ASSERT_TRUE((*store)->ExecContext(
          Context(), "INSERT INTO terminal_user (id, uid, is_enabled) VALUES (?, ?, 1)",
          {fmt::format("u{}", k), Account(k)}));
    }
    test::Mysql80Relay relay(tdb->Config().Port);
    ASSERT_NE(relay.port(), 0);
    relay.HoldAnswersTo(tc.held, 5s);
    Instance service(InstanceOptions{
        .database = tdb->name(),
        .redis_addr = test::RequireEnv("PORTIX_TEST_REDIS_ADDR"),
        .lock_prefix = fmt::format("api2-held-{}:", getpid()),
        .log_level = "error",
        .db_timeout = "1s",
        .db_host = "127.0.0.1",
        .db_port = std::to_string(relay.port()),
    });
    ASSERT_NO_FATAL_FAILURE(service.Start());

    std::vector<std::future<Answer>> answers;
    std::vector<Answer> got;
    for (int k = 1; k <= kRequests; ++k) {
      answers.push_back(
          std::async(std::launch::async, [&, k, url = service.Url(tc.path), body = tc.body(k)] {
            return Call(tc.method, url, body, fmt::format("held-request-{}", k));
          }));
      if (!tc.at_once) got.push_back(answers.back().get());
    }
    if (tc.at_once) {
      for (std::future<Answer>& a : answers) got.push_back(a.get());
    }
    service.Stop();  // its log is complete once it has ended
    const std::string logged = service.process().Stderr();
    EXPECT_GE(relay.held(), kRequests);

    for (int k = 1; k <= kRequests; ++k) {
      SCOPED_TRACE(fmt::format("request {}", k));
      const std::string request = fmt::format("held-request-{}", k);
      ASSERT_TRUE(tc.changed(**store, k)) << "the server did not do the work: " << got[k - 1].raw;
      std::string failed_text;
      if (tc.succeeded(got[k - 1], k, &failed_text)) continue;
      EXPECT_TRUE(NamedAsOfUnknownOutcome(logged, request))
          << "the change is in the database, the answer says otherwise (" << failed_text
          << "), and no line names " << request << " as of unknown outcome:\n"
          << logged;
      EXPECT_THAT(failed_text, ::testing::Not(::testing::HasSubstr("failed")))
          << "the answer calls committed work failed";
    }
  }
}

// The line that says a statement's outcome is unknown and names `request` ("" when none does).
std::string UnknownOutcomeLineOf(const std::string& logged, const std::string& request) {
  const std::string id = "request=" + request + " ";
  for (size_t at = 0, end; at < logged.size(); at = end + 1) {
    end = logged.find('\n', at);
    if (end == std::string::npos) end = logged.size();
    const std::string_view line = std::string_view(logged).substr(at, end - at);
    if (line.find("outcome is unknown") != std::string_view::npos &&
        line.find(id) != std::string_view::npos) {
      return std::string(line);
    }
  }
  return {};
}

// A COMMIT given up on (its answer held past the read time-out) is named by the keys its request
// named first: the outer id of a renamed or moved organization, of a removed user, rather than
// only the values its writes were given, which for these are internal ids and counter deltas.
TEST(HeldAnswerTest, AGivenUpCommitIsNamedFirstByTheKeysOfItsRequest) {
  test::TestDatabase* tdb = test::TestDatabase::Get("portix_e2e_held_answers");
  ASSERT_NE(tdb, nullptr);
  ASSERT_TRUE(tdb->Reset().ok());
  Store store("portix_e2e_held_answers");
  ASSERT_TRUE(store.ok());
  // Organizations A and B under the root, X under A; a user of X.
  ASSERT_NO_FATAL_FAILURE(store.AddOrganization("hka", 2, "1", ",1"));
  ASSERT_NO_FATAL_FAILURE(store.AddOrganization("hkb", 3, "1", ",1"));
  ASSERT_NO_FATAL_FAILURE(store.AddOrganization("hkx", 4, "hka", ",1,2"));
  ASSERT_NO_FATAL_FAILURE(store.AddOrganization("hkr", 5, "1", ",1"));
  ASSERT_NO_FATAL_FAILURE(store.AddUser("hku", "held-key-acct", "held-key-user", "hkx", ",1,2,4"));

  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string body;
    std::string key;  // what the request named the work by
  };
  const Case cases[] = {
      {"a rename", "PUT", "/organizations/batch-upsert",
       R"({"orgs": [{"name": "Renamed", "outer_id": "outer-hkr", "parent_outer_id": "1"}]})",
       "outer-hkr"},
      {"a move", "PUT", "/organizations/batch-upsert",
       R"({"orgs": [{"name": "org-hkx", "outer_id": "outer-hkx", "parent_outer_id": "outer-hkb"}]})",
       "outer-hkx"},
      {"a user removal", "DELETE", "/users/batch", R"({"outer_ids": ["held-key-user"]})",
       "held-key-user"},
  };
  test::Mysql80Relay relay(tdb->Config().Port);
  ASSERT_NE(relay.port(), 0);
  relay.HoldAnswersTo("COMMIT", 5s);
  Instance service(InstanceOptions{
      .database = tdb->name(),
      .redis_addr = test::RequireEnv("PORTIX_TEST_REDIS_ADDR"),
      .lock_prefix = fmt::format("api2-held-keys-{}:", getpid()),
      .log_level = "error",
      .db_timeout = "1s",
      .db_host = "127.0.0.1",
      .db_port = std::to_string(relay.port()),
  });
  ASSERT_NO_FATAL_FAILURE(service.Start());
  std::vector<Answer> got;
  for (size_t i = 0; i < std::size(cases); ++i) {
    got.push_back(Call(cases[i].method, service.Url(cases[i].path), cases[i].body,
                       fmt::format("held-key-request-{}", i)));
  }
  service.Stop();  // its log is complete once it has ended
  const std::string logged = service.process().Stderr();

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.name);
    const std::string line = UnknownOutcomeLineOf(logged, fmt::format("held-key-request-{}", i));
    ASSERT_FALSE(line.empty()) << "no line names the commit as of unknown outcome (" << got[i].raw
                               << "):\n"
                               << logged;
    EXPECT_THAT(line, HasSubstr("statement=COMMIT"));
    EXPECT_THAT(line, HasSubstr(fmt::format(R"(arguments="\"{}\")", tc.key)));
  }
}

// Whether a line of `logged` says a statement's outcome is unknown and holds `text`.
bool UnknownOutcomeLineHolds(const std::string& logged, std::string_view text) {
  for (size_t at = 0, end; at < logged.size(); at = end + 1) {
    end = logged.find('\n', at);
    if (end == std::string::npos) end = logged.size();
    const std::string_view line = std::string_view(logged).substr(at, end - at);
    if (line.find("outcome is unknown") != std::string_view::npos &&
        line.find(text) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

std::string Disabled(int k) { return fmt::format("stop-dis-{:04}", k); }

// A stop (SIGTERM) while the server's answers to COMMITs are held, the server having committed:
// the stop cancels the requests, their commits are ended like any statement, and the service
// exits cleanly within its stop bound whatever its database read time-out. Every change stored
// is answered as done or named, with its request, by the line that says its outcome is unknown;
// a commit of many accounts is named by its first accounts as well, so that a request without an
// id of its own is still tied to what it changed.
TEST(HeldAnswerTest, AStopDuringHeldCommitsEndsOrNamesThem) {
  struct StopCase {
    std::string name;
    std::string db_timeout;
    std::chrono::milliseconds hold;
    bool disable;  // one disable of kDisabled accounts, else kRequests organization upserts
  };
  constexpr int kDisabled = 1001;
  const StopCase cases[] = {
      {"upserts, read time-out 10s, answers held 3s", "10s", 3s, false},
      {"upserts, read time-out 20s, answers held 25s", "20s", 25s, false},
      {"a disable of 1,001 accounts, read time-out 20s, answer held 25s", "20s", 25s, true},
  };
  test::TestDatabase* tdb = test::TestDatabase::Get("portix_e2e_held_answers");
  ASSERT_NE(tdb, nullptr);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const StopCase& tc = cases[i];
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(tdb->Reset().ok());
    Result<std::shared_ptr<db::DB>> store = tdb->Open();
    ASSERT_TRUE(store) << store.error().message();
    if (tc.disable) {
      for (int k = 0; k < kDisabled; k += 100) {
        std::string sql = "INSERT INTO terminal_user (id, uid, is_enabled) VALUES ";
        std::vector<db::Value> args;
        for (int j = k; j < std::min(k + 100, kDisabled); ++j) {
          sql += j == k ? "(?, ?, 1)" : ", (?, ?, 1)";
          args.emplace_back(fmt::format("sd{}", j));
          args.emplace_back(Disabled(j));
        }
        Result<db::ExecResult> r = (*store)->ExecContext(Context(), sql, args);
        ASSERT_TRUE(r) << r.error().message();
      }
    }
    test::Mysql80Relay relay(tdb->Config().Port);
    ASSERT_NE(relay.port(), 0);
    relay.HoldAnswersTo("COMMIT", tc.hold);
    Instance service(InstanceOptions{
        .database = tdb->name(),
        .redis_addr = test::RequireEnv("PORTIX_TEST_REDIS_ADDR"),
        .lock_prefix = fmt::format("api2-held-stop-{}-{}:", getpid(), i),
        .log_level = "error",
        .db_timeout = tc.db_timeout,
        .db_host = "127.0.0.1",
        .db_port = std::to_string(relay.port()),
    });
    ASSERT_NO_FATAL_FAILURE(service.Start());

    const int requests = tc.disable ? 1 : kRequests;
    std::vector<std::future<Answer>> answers;
    for (int k = 1; k <= requests; ++k) {
      std::string body;
      if (tc.disable) {
        nlohmann::json accounts = nlohmann::json::array();
        for (int j = 0; j < kDisabled; ++j) accounts.push_back(Disabled(j));
        body = nlohmann::json{{"user_accounts", accounts}}.dump();
      } else {
        body = kCases[1].body(k);
      }
      answers.push_back(std::async(
          std::launch::async,
          [url = service.Url(tc.disable ? "/users/disable" : "/organizations/batch-upsert"),
           method = tc.disable ? "POST" : "PUT", body, k, &tc] {
            // The disable goes without an id of its own.
            return Call(method, url, body,
                        tc.disable ? std::string() : fmt::format("stop-request-{}", k));
          }));
    }
    // The stop comes once a commit is done on the server and its answer held.
    auto stored = [&](int k) {
      if (tc.disable) {
        return Count(**store,
                     "SELECT COUNT(*) FROM terminal_user WHERE uid LIKE 'stop-dis-%' AND "
                     "is_enabled = 0",
                     {}) == kDisabled;
      }
      return kCases[1].changed(**store, k);
    };
    bool committed = false;
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         !committed && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(10ms)) {
      for (int k = 1; k <= requests && !committed; ++k) committed = relay.held() >= 1 && stored(k);
    }
    ASSERT_TRUE(committed) << "no commit reached the server";
    ASSERT_TRUE(service.process().Signal(SIGTERM).ok());
    // The service bounds its own stop (15 s): a stop past the bound exits with 1.
    const std::optional<int> status = service.process().Wait(60s);
    ASSERT_TRUE(status.has_value()) << "the service did not exit";
    std::vector<Answer> got;
    for (std::future<Answer>& a : answers) got.push_back(a.get());
    const std::string logged = service.process().Stderr();
    EXPECT_EQ(*status, 0) << logged;

    for (int k = 1; k <= requests; ++k) {
      SCOPED_TRACE(fmt::format("request {}", k));
      if (!stored(k)) continue;
      const Answer& a = got[k - 1];
      std::string failed_text;
      if (tc.disable) {
        if (kCases[0].succeeded(a, 0, &failed_text)) continue;
        EXPECT_TRUE(UnknownOutcomeLineHolds(logged, Disabled(0)))
            << "the accounts are disabled, the answer does not say so (" << a.status << " "
            << failed_text << "), and no line names the first of them as of unknown outcome:\n"
            << logged;
      } else {
        if (kCases[1].succeeded(a, k, &failed_text)) continue;
        const std::string request = fmt::format("stop-request-{}", k);
        EXPECT_TRUE(NamedAsOfUnknownOutcome(logged, request))
            << "the organization is stored, the answer does not say so (" << a.status << " "
            << failed_text << "), and no line names " << request << " as of unknown outcome:\n"
            << logged;
      }
    }
  }
}

}  // namespace
}  // namespace portix::e2e::api2
