// The service binary run as a user whom the limit on processes and threads binds (RLIMIT_NPROC),
// at every limit from the threads it has once warm down to 1. At each limit it starts under,
// every route gets concurrent requests (enough that serving them wants more threads than the
// limit leaves): each request gets an answer (a 503 included) or its connection closed, and has
// its access line; a thread of the warm service that is missing was named once on standard error
// as not started. Below what start-up needs, the binary exits with status 1 and a message naming
// the limit, never by a signal.
//
// Runs only as root: each instance runs under a user id of its own (so no other process counts
// against its limit), which takes root to switch to; root itself is not bound by the limit.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/api2_support.h"
#include "test/support/threads.h"

namespace portix::e2e::api2 {
namespace {

using ::testing::HasSubstr;

struct Route {
  std::string method;
  std::string path;  // under the prefix, unless `root`
  std::string body;
  bool root = false;
};

// Every route of the service, with a body each serves with success.
std::vector<Route> EveryRoute() {
  return {
      {"GET", "/version", ""},
      {"POST", "/calculate/uidnumber", R"({"keys": ["k-%"]})"},
      {"POST", "/users/disable", R"({"user_accounts": ["ann"]})"},
      {"POST", "/users/enable", R"({"user_accounts": ["ann"]})"},
      {"DELETE", "/users/batch", R"({"outer_ids": ["nobody"]})"},
      {"PUT", "/organizations/batch-upsert",
       R"({"orgs": [{"name": "East", "outer_id": "east", "parent_outer_id": "1"}]})"},
      {"GET", "/health", ""},
      {"GET", "/metrics", "", true},
  };
}

// The ids of the access lines of a JSON log, with how many lines name each.
std::map<std::string, int> AccessLineIds(const std::string& log) {
  std::map<std::string, int> ids;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (j.is_object() && j.contains("status") && j.contains("uri") && j["id"].is_string()) {
      ++ids[j["id"].get<std::string>()];
    }
  }
  return ids;
}

// The threads standard error names as not started, with how often it names each.
std::map<std::string, int> NamedAsNotStarted(const std::string& err) {
  static const std::regex kNamed("thread (\\S+) could not be started");
  std::map<std::string, int> names;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), kNamed); it != std::sregex_iterator();
       ++it) {
    ++names[(*it)[1].str()];
  }
  return names;
}

// The end of a long text, for a failure message.
std::string Tail(const std::string& text) {
  constexpr size_t kShown = 2000;
  return text.size() <= kShown ? text : "..." + text.substr(text.size() - kShown);
}

class ThreadLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to a user of the test's own takes root";
    store_ = std::make_unique<Store>("portix_e2e_thread_limit");
    ASSERT_TRUE(store_->ok());
    ASSERT_TRUE(store_->Reset().ok());
    store_->Exec("INSERT INTO terminal_user (id, uid, is_enabled) VALUES ('u1', 'ann', 1)");
  }

  InstanceOptions Options(uid_t user, int limit) const {
    return InstanceOptions{
        .database = store_->name(),
        .redis_addr = test::RequireEnv("PORTIX_TEST_REDIS_ADDR"),
        .lock_prefix = fmt::format("api2-threads-{}:", getpid()),
        // A handler held up past this is answered 503, well within the clients' bound.
        .request_timeout = "10s",
        .run_as = user,
        .nproc_limit = limit,
    };
  }

  // Sends `per_route` requests to every route, all at once, each with an X-Request-Id of its
  // own (prefix `tag`); fails the test for each one that got neither an answer nor the close of
  // its connection within the bound. Returns the ids sent.
  std::vector<std::string> SendEveryRoute(const Instance& in, const std::string& tag,
                                          int per_route) {
    struct Sent {
      std::string id;
      std::string what;
      std::future<test::HttpResponse> answer;
    };
    std::vector<Sent> sent;
    for (const Route& r : EveryRoute()) {
      for (int i = 0; i < per_route; ++i) {
        const std::string id = fmt::format("{}-{}-{}", tag, sent.size(), i);
        std::string body = r.body;
        if (const size_t at = body.find('%'); at != std::string::npos) body.replace(at, 1, id);
        const std::string url =
            r.root ? fmt::format("http://127.0.0.1:{}{}", in.port(), r.path) : in.Url(r.path);
        test::HttpRequest request{
            .method = r.method,
            .url = url,
            .headers = {{"Content-Type", "application/json"}, {"X-Request-Id", id}},
            .body = body.empty() ? std::nullopt : std::optional<std::string>(body),
            // Far past the request time-out: only a request nobody answers or closes reaches it.
            .timeout = std::chrono::seconds(60),
        };
        sent.push_back(Sent{
            .id = id,
            .what = r.method + " " + r.path,
            .answer = std::async(std::launch::async, [request] { return test::HttpDo(request); })});
      }
    }
    std::vector<std::string> ids;
    for (Sent& s : sent) {
      const test::HttpResponse a = s.answer.get();
      // Answered (any status), or closed by the service without an answer.
      EXPECT_TRUE(a.status > 0 || a.error.find("Timeout") == std::string::npos)
          << s.what << " (" << s.id << ") was neither answered nor closed: " << a.error;
      ids.push_back(s.id);
    }
    return ids;
  }

  std::unique_ptr<Store> store_;
};

TEST_F(ThreadLimitTest, EveryRequestIsAnsweredAtEveryLimitTheServiceStartsUnder) {
  // Users of this run's own: one for the warm count, one for each limit after it.
  const uid_t first_user = static_cast<uid_t>(100000 + 64 * (::getpid() % 10000));
  constexpr int kPerRoute = 3;

  // The threads of the warm service, once it serves (threads that some routes start for a
  // moment, and end when idle, left out); and their names once it has served every route.
  int warm = 0;
  std::map<std::string, int> warm_names;
  {
    Instance counted(Options(first_user, 0));
    ASSERT_NO_FATAL_FAILURE(counted.Start());
    warm = test::ThreadsOf(counted.process().pid());
    for (const Route& r : EveryRoute()) {
      std::string body = r.body;
      if (const size_t at = body.find('%'); at != std::string::npos) body.replace(at, 1, "warm");
      const std::string url = r.root ? fmt::format("http://127.0.0.1:{}{}", counted.port(), r.path)
                                     : counted.Url(r.path);
      Answer a = Call(r.method, url, body);
      ASSERT_EQ(a.status, 200) << r.method << " " << r.path << ": " << a.raw;
    }
    warm_names = test::ThreadNames(counted.process().pid());
  }
  ASSERT_GT(warm, 1);
  // Every thread has a name of its own: only the main thread bears the binary's.
  EXPECT_EQ(warm_names["portix"], 1) << "threads without a name of their own";

  bool refused = false;
  for (int limit = warm, row = 1; limit >= 1; --limit, ++row) {
    SCOPED_TRACE(fmt::format("limit {} ({} below the warm count {})", limit, warm - limit, warm));
    Instance in(Options(first_user + row, limit));
    ASSERT_NO_FATAL_FAILURE(in.Launch());
    // Serving, or ended.
    std::optional<int> ended;
    bool serving = false;
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         !serving && !ended && std::chrono::steady_clock::now() < until;) {
      serving = test::HttpGet(in.Url("/version")).status == 200;
      if (!serving) ended = in.process().Wait(50ms);
    }
    ASSERT_TRUE(serving || ended) << "neither serving nor ended after 60 s\n"
                                  << Tail(in.process().Stderr());
    if (ended) {
      refused = true;
      // Below what start-up needs: a clear refusal naming the limit, not an abort.
      const std::string err = in.process().Stderr();
      EXPECT_EQ(*ended, 1) << Tail(err);
      EXPECT_THAT(err, HasSubstr(fmt::format("limited to {} (RLIMIT_NPROC)", limit))) << Tail(err);
      EXPECT_LT(limit, warm) << "the service does not start at its own warm thread count";
      continue;
    }

    const std::vector<std::string> ids =
        SendEveryRoute(in, fmt::format("limit{}", limit), kPerRoute);
    const std::map<std::string, int> names = test::ThreadNames(in.process().pid());
    in.Stop();  // its log is complete once it has ended
    const std::optional<int> status = in.process().Wait(0ms);
    const std::string out = in.process().Stdout();
    const std::string err = in.process().Stderr();
    EXPECT_EQ(status, 0) << Tail(err);

    const std::map<std::string, int> lines = AccessLineIds(out);
    for (const std::string& id : ids) {
      const auto it = lines.find(id);
      EXPECT_EQ(it == lines.end() ? 0 : it->second, 1) << "access lines of request " << id;
    }
    // A thread the warm service has one of (its main thread aside) and this one lacks could not
    // be started, and standard error says so; no thread is named there twice.
    const std::map<std::string, int> not_started = NamedAsNotStarted(err);
    std::string named;
    for (const auto& [name, count] : not_started) named += " " + name;
    for (const auto& [name, count] : warm_names) {
      if (count != 1 || name == "portix" || names.contains(name)) continue;
      EXPECT_TRUE(not_started.contains(name))
          << "thread " << name << " is missing, and not named; named:" << named;
    }
    for (const auto& [name, count] : not_started) {
      EXPECT_EQ(count, 1) << "thread " << name << " is named as not started more than once";
    }
  }
  EXPECT_TRUE(refused) << "the service started even at a limit of 1";
}

}  // namespace
}  // namespace portix::e2e::api2
