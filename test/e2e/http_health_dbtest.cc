// The health and metrics routes of the service binary against the shared test MariaDB and a
// private Redis that the test stops and starts again on the same port.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "test/e2e/e2e.h"
#include "test/support/http_client.h"
#include "test/support/redis_server.h"
#include "test/support/service_config.h"
#include "test/support/services.h"
#include "test/support/test_database.h"

namespace portix::e2e {
namespace {

using namespace std::chrono_literals;

// redis-server on one loopback port, stopped and started again on the same port.
class PrivateRedis {
 public:
  PrivateRedis() : port_(test::FreeLoopbackPort()) {}
  bool Start() {
    test::ProcessOptions o;
    o.path = "/usr/bin/redis-server";
    o.args = {"--port", std::to_string(port_), "--bind", "127.0.0.1", "--save",
              "",       "--appendonly",        "no",     "--dir",     dir_.path().string()};
    o.dir = dir_.path().string();
    auto p = test::Process::Start(o);
    if (!p) return false;
    proc_ = std::move(*p);
    for (int i = 0; i < 500; ++i) {
      if (test::RedisCli(addr(), {"PING"}) == "PONG") return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void Stop() {
    if (!proc_) return;
    (void)proc_->Signal(SIGTERM);
    (void)proc_->Wait(10s);
    proc_.reset();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  WorkDir dir_;
  int port_;
  std::unique_ptr<test::Process> proc_;
};

std::string Config(int port, const std::string& redis, const std::string& extra) {
  test::TestDatabase* db = test::TestDatabase::Get("portix_e2e_http");
  if (db == nullptr) return {};
  YAML::Node cfg = test::WorkingConfig(port, db->name(), "http-key");
  cfg["redis"]["host"] = redis;
  cfg["redis"]["timeout"] = "1s";
  for (const auto& kv : YAML::Load(extra)) cfg[kv.first.as<std::string>()] = kv.second;
  return test::ToYaml(cfg);
}

// The service binary serving on `port`; stopped with SIGTERM by the destructor.
class Service {
 public:
  Service(int port, const std::string& config) : port_(port) {
    proc_ = StartPortix(dir_, {"-f", dir_.Write("portix.yaml", config)});
    ready_ = proc_ && proc_->WaitForStdout("⇨ http server started on", 20s);
  }
  ~Service() {
    if (!proc_) return;
    (void)proc_->Signal(SIGTERM);
    EXPECT_EQ(proc_->Wait(20s), 0) << proc_->Stderr();
  }
  bool ready() const { return ready_; }
  test::HttpResponse Get(const std::string& path) const {
    return test::HttpGet("http://127.0.0.1:" + std::to_string(port_) + path);
  }
  std::string Output() const { return proc_ ? proc_->Stdout() + proc_->Stderr() : ""; }

 private:
  WorkDir dir_;
  int port_;
  std::unique_ptr<test::Process> proc_;
  bool ready_ = false;
};

TEST(HttpHealthTest, FollowsRedisGoingAwayAndComingBack) {
  PrivateRedis redis;
  ASSERT_TRUE(redis.Start());
  const int port = test::FreeLoopbackPort();
  Service s(port, Config(port, redis.addr(), "health_checker:\n  check_interval: 0s\n"));
  ASSERT_TRUE(s.ready()) << s.Output();

  auto up = s.Get("/health");
  EXPECT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(nlohmann::json::parse(up.body)["status"], "healthy");

  redis.Stop();
  auto down = s.Get("/health");
  EXPECT_EQ(down.status, 500);
  auto body = nlohmann::json::parse(down.body, nullptr, false);
  EXPECT_EQ(body["status"], "unhealthy");
  EXPECT_EQ(body["message"], "some middleware unhealthy");
  // The Redis client's own failure, as the last finished check reported it.
  EXPECT_EQ(body.value("error", ""), "redis: dial " + redis.addr() + ": Connection refused");

  ASSERT_TRUE(redis.Start());
  long status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    status = s.Get("/health").status;
    if (status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 200) << "healthy again once Redis is back";
  redis.Stop();  // before the service stops: its Redis client closes without the server
}

TEST(HttpHealthTest, MetricsStayAtTheRootUnderAPrefix) {
  const int port = test::FreeLoopbackPort();
  Service s(port, Config(port, test::RequireEnv("PORTIX_TEST_REDIS_ADDR"),
                         "url_prefix: /api/\nmetric:\n  prefix: e2e.http\n"
                         "  report_interval: 10ms\n"));
  ASSERT_TRUE(s.ready()) << s.Output();
  struct Case {
    std::string path;
    long status;
  };
  for (const Case& c : {Case{"/api/health", 200}, Case{"/health", 404}, Case{"/metrics", 200},
                        Case{"/api/metrics", 404}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(s.Get(c.path).status, c.status);
  }
  // The health route's counter reaches the metrics route after a report.
  bool counted = false;
  for (int i = 0; i < 100 && !counted; ++i) {
    counted = s.Get("/metrics").body.find("e2e_http_http_handler_health_request_total 1") !=
              std::string::npos;
    if (!counted) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(counted) << s.Get("/metrics").body;
}

}  // namespace
}  // namespace portix::e2e
