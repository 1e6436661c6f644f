// The health route against the real back ends: the shared test MariaDB and a private Redis that
// the test stops and starts again.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/serverutil/health.h"
#include "pkg/serverutil/server.h"
#include "test/support/http_client.h"
#include "test/support/redis_server.h"
#include "test/support/test_database.h"

extern char** environ;

namespace portix::serverutil {
namespace {

using namespace std::chrono_literals;

// redis-server on a fixed loopback port, restartable on the same port.
class RestartableRedis {
 public:
  RestartableRedis() : port_(test::FreeLoopbackPort()) {
    char tmpl[] = "/tmp/portix-health-redis-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~RestartableRedis() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool Start() {
    std::vector<std::string> argv = {"redis-server",
                                     "--port",
                                     std::to_string(port_),
                                     "--bind",
                                     "127.0.0.1",
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no",
                                     "--dir",
                                     dir_};
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "redis-server", &fa, nullptr, cargv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    if (pid_ < 0) return false;
    for (int i = 0; i < 500; ++i) {
      if (test::RedisCli(addr(), {"PING"}) == "PONG") return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  pid_t pid_ = -1;
  std::string dir_;
};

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

TEST(HealthDbTest, FollowsRedisGoingAwayAndComingBack) {
  auto* tdb = test::TestDatabase::Get("portix_http_health");
  ASSERT_NE(tdb, nullptr);
  auto db = tdb->Open();
  ASSERT_TRUE(db.has_value()) << db.error().message();

  RestartableRedis redis;
  ASSERT_TRUE(redis.Start());
  Lifecycle lc;
  cache::Config rc;
  rc.host = redis.addr();
  rc.timeout = 1s;
  auto client = cache::NewRedisCache(lc, rc);
  ASSERT_TRUE(client.has_value()) << client.error().message();

  auto pool = std::make_shared<pool::WorkerPool>(8, pool::Options{});
  HealthHttpHandleBuildParameter p{{},
                                   {},
                                   *db,
                                   *client,
                                   metrics::Scope(),
                                   pool,
                                   HealthConfig{.check_interval = 0s, .check_timeout = 3s}};
  auto server = NewHttpServer(HttpParam{{}, {NewHealthHttpHandler(p)}, {}, {}});
  ASSERT_TRUE(server.has_value());
  ASSERT_FALSE(StartHttpServer("127.0.0.1:0", {}, pool, *server, lc));
  ASSERT_FALSE(lc.hooks.back().on_start(Context()));
  const std::string url = "http://" + (*server)->Address() + "/health";

  auto healthy = test::HttpGet(url);
  EXPECT_EQ(healthy.status, 200) << healthy.body;
  EXPECT_EQ(nlohmann::json::parse(healthy.body)["status"], "healthy");

  redis.Stop();
  auto down = test::HttpGet(url);
  EXPECT_EQ(down.status, 500) << down.body;
  auto body = nlohmann::json::parse(down.body);
  EXPECT_EQ(body["status"], "unhealthy");
  EXPECT_EQ(body["message"], "some middleware unhealthy");
  EXPECT_FALSE(body["error"].get<std::string>().empty());

  ASSERT_TRUE(redis.Start());
  bool back = false;
  for (int i = 0; i < 100 && !back; ++i) {
    back = test::HttpGet(url).status == 200;
    if (!back) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(back) << "healthy again once Redis is back";

  lc.Stop();
  pool->Release();
}

}  // namespace
}  // namespace portix::serverutil
