// The health route's database probe against a database server that accepts connections and never
// answers, with the shared test Redis beside it: the check ends at its time-out and the route
// reports the database's failure. (Redis going away and coming back is tested end to end, through
// the service binary.)

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core-framework/middleware/database/database.h"
#include "pkg/serverutil/health.h"
#include "pkg/serverutil/server.h"
#include "test/support/http_client.h"
#include "test/support/loopback_peers.h"
#include "test/support/services.h"

namespace portix::serverutil {
namespace {

using namespace std::chrono_literals;

class Lifecycle : public di::Lifecycle {
 public:
  void Append(di::Hook hook) override { hooks.push_back(std::move(hook)); }
  void Stop() {
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
      if (it->on_stop) (void)it->on_stop(Context());
    }
    hooks.clear();
  }
  std::vector<di::Hook> hooks;
};

TEST(HealthDbTest, SilentDatabaseFailsTheCheckAtItsTimeOut) {
  test::SilentListener silent;
  ASSERT_GT(silent.port(), 0);
  framework::database::Config dc;
  dc.Host = "127.0.0.1";
  dc.Port = static_cast<uint16_t>(silent.port());
  dc.Username = "nobody";
  dc.Database = "portix";
  // The pool opens connections on demand: nothing is dialled until the probe pings.
  auto db = framework::database::DB::Open("mysql", dc);
  ASSERT_TRUE(db.has_value()) << db.error().message();

  Lifecycle lc;
  cache::Config rc;
  rc.host = test::RequireEnv("PORTIX_TEST_REDIS_ADDR");
  auto redis = cache::NewRedisCache(lc, rc);
  ASSERT_TRUE(redis.has_value()) << redis.error().message();

  auto pool = std::make_shared<pool::WorkerPool>(8, pool::Options{});
  HealthHttpHandleBuildParameter p{{},
                                   {},
                                   *db,
                                   *redis,
                                   metrics::Scope(),
                                   pool,
                                   HealthConfig{.check_interval = 0s, .check_timeout = 500ms}};
  auto server = NewHttpServer(HttpParam{{}, {NewHealthHttpHandler(p)}, {}, {}});
  ASSERT_TRUE(server.has_value());
  ASSERT_FALSE(StartHttpServer("127.0.0.1:0", {}, pool, *server, lc));
  ASSERT_FALSE(lc.hooks.back().on_start(Context()));
  const std::string url = "http://" + (*server)->Address() + "/health";

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first check" : "a check while the first connection still hangs");
    const auto start = std::chrono::steady_clock::now();
    test::HttpResponse r = test::HttpGet(url);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 500) << r.body;
    nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_EQ(body["status"], "unhealthy") << r.body;
    EXPECT_EQ(body["message"], "some middleware unhealthy");
    // The driver's own words for a server that never greets.
    const std::string error = body.value("error", "");
    EXPECT_TRUE(error.starts_with(
        "ping database server 127.0.0.1:" + std::to_string(silent.port()) + " failed: "))
        << error;
    EXPECT_NE(error.find("reading initial communication packet"), std::string::npos) << error;
    // The check's time-out bounds the answer, not the driver's own 10 s connect time-out.
    EXPECT_LT(took, 3s);
  }

  lc.Stop();
  pool->Release();
}

}  // namespace
}  // namespace portix::serverutil
