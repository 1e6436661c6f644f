// The service binary behind a relay that passes every statement on to the database server at once
// but holds the server's answers to some of them past the service's database read time-out: the
// server has done the work, and the service gives up on hearing so. Whatever was committed is then
// either answered as done or named, with its request, by the line that says its outcome is
// unknown; no answer calls it failed.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "core-framework/middleware/database/scan.h"
#include "test/e2e/api2_support.h"
#include "test/support/mysql80_relay.h"

namespace portix::e2e::api2 {
namespace {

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

}  // namespace
}  // namespace portix::e2e::api2
