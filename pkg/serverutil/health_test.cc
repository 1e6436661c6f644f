/*
 * Tests the health route on a real loopback HTTP server, with the database and Redis probes
 * replaced by lambdas whose outcome each test sets. HealthFixture builds the handler through
 * NewHealthHttpHandlerWithProbes, starts the server through its lifecycle hook, and stops it and
 * releases the pool when destroyed. Tests read back the answer, the probe call counts, the log
 * messages and the rendered metrics. Together they pin down that a finished check's outcome stands
 * within check_interval, that concurrent requests start one check, and that a probe outliving
 * check_timeout fails the check.
 */
#include "pkg/serverutil/health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/serverutil/server.h"
#include "test/support/http_client.h"

namespace portix::serverutil {
namespace {

using namespace std::chrono_literals;

// The fixture calls hooks[0] directly, so the server's hook must be the first one appended.
class Lifecycle : public di::Lifecycle {
 public:
  void Append(di::Hook hook) override { hooks.push_back(std::move(hook)); }
  std::vector<di::Hook> hooks;
};

// A server with the health route over test probes whose outcome the test sets.
class HealthFixture {
 public:
  HealthFixture(HealthConfig cfg, std::string prefix = "/api") {
    auto tl = logger::NewTestLogger(logger::Level::kDebug);
    sink_ = tl.sink;
    reporter_ = metrics::NewPrometheusReporter();
    // Each fixture takes a new prefix (ht1, ht2, ...), so metrics of earlier fixtures in the
    // process never match; name() rebuilds it from counter_ and is right only until the next
    // fixture is made.
    scope_ = metrics::Scope::NewRoot(metrics::ScopeOptions{
        .prefix = "ht" + std::to_string(++counter_), .reporter = reporter_, .report_interval = 0s});
    // No database or Redis handle is given: the handler calls the two lambdas below as its probes.
    HealthHttpHandleBuildParameter p{{}, tl.logger, nullptr, nullptr, scope_, pool_, cfg};
    auto registrar = NewHealthHttpHandlerWithProbes(
        p, [this](const Context& ctx) { return Probe(db_calls_, db_, ctx); },
        [this](const Context& ctx) { return Probe(redis_calls_, redis_, ctx); });
    auto s = NewHttpServer(
        HttpParam{{}, {registrar}, {}, constants::HttpHandlerConfig{.Prefix = std::move(prefix)}});
    server_ = *s;
    // Port 0 lets the system pick a free port; Get reads it back through Address().
    EXPECT_FALSE(StartHttpServer("127.0.0.1:0", {}, pool_, server_, lc_));
    // on_start returns once serving has begun, so requests can follow the constructor at once.
    EXPECT_FALSE(lc_.hooks[0].on_start(Context()));
  }
  // Stops the server before releasing the pool its serving loop runs on.
  ~HealthFixture() {
    (void)lc_.hooks[0].on_stop(Context());
    pool_->Release();
  }

  test::HttpResponse Get(const std::string& path) {
    return test::HttpGet("http://" + server_->Address() + path);
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    // Each sink line is a JSON object; only its msg member is kept, in logging order.
    for (const auto& l : sink_->Lines()) out.push_back(nlohmann::json::parse(l)["msg"]);
    return out;
  }
  std::string Metrics() {
    // Report moves the scope's values into the reporter before Render, so the text counts every
    // request so far.
    scope_.Report();
    return reporter_->Render();
  }
  std::string name() const { return "ht" + std::to_string(counter_); }

  // What the probes answer: empty = healthy; "wait" blocks until the check's context ends.
  std::string db_, redis_;
  std::atomic<int> db_calls_{0}, redis_calls_{0};
  std::shared_future<void> gate_;

 private:
  // The call is counted before waiting on gate_, so a test sees a check has begun while it is
  // still held; for "wait" the result is the context's error, e.g. once check_timeout of 100ms has
  // passed.
  Error Probe(std::atomic<int>& calls, const std::string& outcome, const Context& ctx) {
    ++calls;
    if (gate_.valid()) gate_.wait();
    if (outcome == "wait") {
      ctx.Wait();
      return ctx.Err();
    }
    return outcome.empty() ? Error() : Error::New(outcome);
  }

  static inline int counter_ = 0;
  std::shared_ptr<pool::WorkerPool> pool_ = std::make_shared<pool::WorkerPool>(8, pool::Options{});
  std::shared_ptr<logger::TestSink> sink_;
  std::shared_ptr<metrics::PrometheusReporter> reporter_;
  metrics::Scope scope_;
  std::shared_ptr<Server> server_;
  Lifecycle lc_;
};

nlohmann::json Body(const test::HttpResponse& r) { return nlohmann::json::parse(r.body); }

// The first request runs a check (Redis fails, 500); with a 1h interval the second reuses it
// although redis_ is now healthy, so each probe ran once.
TEST(HealthRouteTest, AnswersAsTheLastFinishedCheckDid) {
  HealthFixture f(HealthConfig{.check_interval = 1h});
  f.redis_ = "redis down";
  auto first = f.Get("/api/health");
  EXPECT_EQ(first.status, 500);
  EXPECT_EQ(first.body,
            "{\"error\":\"redis down\",\"message\":\"some middleware unhealthy\","
            "\"status\":\"unhealthy\"}\n");
  f.redis_.clear();
  auto second = f.Get("/api/health");
  EXPECT_EQ(second.status, 500) << "no new check within the interval: the last outcome stands";
  EXPECT_EQ(Body(second)["error"], "redis down");
  EXPECT_EQ(f.db_calls_.load(), 1);
  EXPECT_EQ(f.redis_calls_.load(), 1);
}

TEST(HealthRouteTest, HealthyAnswerKeepsNextCheckWithinTheInterval) {
  HealthFixture f(HealthConfig{.check_interval = 1h});
  auto first = f.Get("/api/health");
  ASSERT_EQ(first.status, 200);
  auto body = Body(first);
  EXPECT_EQ(body["status"], "healthy");
  EXPECT_EQ(body["message"], "all middleware healthy");
  EXPECT_EQ(first.body.find("{\"message\""), 0u) << "members in ascending key order";
  auto second = f.Get("/api/health");
  // An unchanged nextCheck shows no new check was scheduled by the second request.
  EXPECT_EQ(Body(second)["nextCheck"], body["nextCheck"]);
  EXPECT_EQ(f.db_calls_.load(), 1);
  const std::string m = f.Metrics();
  // Two requests but one check: request counters read 2, check counters 1.
  EXPECT_NE(m.find(f.name() + "_http_handler_health_request_total 2"), std::string::npos) << m;
  EXPECT_NE(m.find(f.name() + "_http_handler_health_check_healthy 1"), std::string::npos) << m;
  EXPECT_NE(m.find(f.name() + "_http_handler_health_check_cost_count 1"), std::string::npos);
  EXPECT_NE(m.find(f.name() + "_http_handler_health_request_cost_count 2"), std::string::npos);
  std::vector<std::string> want = {"health checker enabled", "bind /api/health",
                                   "start check all middlewares ...",
                                   "check all middlewares finish"};
  EXPECT_EQ(f.Messages(), want);
}

TEST(HealthRouteTest, EveryRequestChecksWithZeroInterval) {
  HealthFixture f(HealthConfig{.check_interval = 0s});
  struct Step {
    std::string db, redis;
    long status;
    std::string error;
  };
  // A healthy answer has no error member, hence value("error", "") compared with "".
  const Step steps[] = {{"", "", 200, ""},
                        {"db down", "", 500, "db down"},
                        {"", "", 200, ""},
                        {"", "redis down", 500, "redis down"}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.db + "/" + s.redis);
    f.db_ = s.db;
    f.redis_ = s.redis;
    auto r = f.Get("/api/health");
    EXPECT_EQ(r.status, s.status);
    EXPECT_EQ(Body(r).value("error", ""), s.error);
  }
  // A zero interval makes each of the 4 requests run a check; 2 of them fail.
  EXPECT_EQ(f.db_calls_.load(), 4);
  const std::string m = f.Metrics();
  EXPECT_NE(m.find(f.name() + "_http_handler_health_check_unhealthy 2"), std::string::npos) << m;
}

TEST(HealthRouteTest, ProbeOutlivingTheCheckTimeoutFails) {
  HealthFixture f(HealthConfig{.check_interval = 0s, .check_timeout = 100ms});
  f.db_ = "wait";
  auto r = f.Get("/api/health");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Body(r)["error"], "context deadline exceeded");
}

// Request a holds the check inside gate_; b, sent once the database probe is entered, must not
// start a second check.
TEST(HealthRouteTest, ConcurrentRequestsStartOneCheck) {
  HealthFixture f(HealthConfig{.check_interval = 1h});
  std::promise<void> open;
  f.gate_ = open.get_future().share();
  auto a = std::async(std::launch::async, [&] { return f.Get("/api/health"); });
  while (f.db_calls_.load() == 0) std::this_thread::sleep_for(1ms);
  auto b = f.Get("/api/health");  // answered at once from the state before any check finished
  EXPECT_EQ(b.status, 200);
  open.set_value();
  EXPECT_EQ(a.get().status, 200);
  // One database call for both requests proves b joined no check of its own.
  EXPECT_EQ(f.db_calls_.load(), 1);
}

TEST(HealthRouteTest, DisabledAddsNothing) {
  // Disabled registers no route, so 404, and logs nothing, not even the enabled message.
  HealthFixture f(HealthConfig{.enable = false});
  EXPECT_EQ(f.Get("/api/health").status, 404);
  EXPECT_TRUE(f.Messages().empty());
}

TEST(HealthRouteTest, PathFollowsThePrefix) {
  struct Case {
    std::string prefix;
    std::string path;
    std::string url;
  };
  // NewHttpServer drops the prefix's trailing '/', so "/x/" with "/hc" serves /x/hc, and an empty
  // prefix leaves the path alone.
  for (const Case& c : {Case{"", "/health", "/health"}, Case{"/x/", "/hc", "/x/hc"}}) {
    SCOPED_TRACE(c.url);
    HealthFixture f(HealthConfig{.path = c.path}, c.prefix);
    EXPECT_EQ(f.Get(c.url).status, 200);
  }
}

}  // namespace
}  // namespace portix::serverutil
