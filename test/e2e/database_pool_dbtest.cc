// The service binary's connection pool on the test MariaDB: the connections a burst of requests
// leaves idle close on the server once their idle time has passed, with no request in between.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core-framework/middleware/database/scan.h"
#include "test/e2e/api_support.h"

namespace portix::e2e::api {
namespace {

TEST(DatabasePoolTest, IdleConnectionsCloseByTimeWithNoRequestInBetween) {
  test::TestDatabase* tdb = test::TestDatabase::Get("portix_e2e_pool");
  ASSERT_NE(tdb, nullptr);
  Result<std::shared_ptr<db::DB>> observer = tdb->Open();
  ASSERT_TRUE(observer.has_value()) << observer.error().message();
  // The service's connections: those on this test's database, the observer's own excepted.
  auto service_connections = [&] {
    int64_t n = -1;
    db::Dest d[] = {&n};
    Error err = (*observer)
                    ->QueryRowxContext(Context(),
                                       "SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                                       "WHERE DB = ? AND ID <> CONNECTION_ID()",
                                       {tdb->name()})
                    .Scan(d);
    EXPECT_TRUE(err.ok()) << err.message();
    return n;
  };

  Service service;
  ASSERT_NO_FATAL_FAILURE(service.Start("", [&](int port) {
    YAML::Node cfg = test::WorkingConfig(port, tdb->name());
    cfg["database"]["max_idle_time"] = "1s";
    cfg["database"]["max_life_time"] = "1h";
    return test::ToYaml(cfg);
  }));
  nlohmann::json accounts = nlohmann::json::array();
  for (int i = 0; i < 1000; ++i) accounts.push_back(fmt::format("nobody{}", i));
  const std::string body = nlohmann::json{{"user_accounts", accounts}}.dump();
  auto enable = [&] { return Call("POST", service.Url("/users/enable"), body); };
  {
    constexpr int kClients = 8;
    std::vector<Answer> answers(kClients);
    std::vector<std::thread> burst;
    for (int i = 0; i < kClients; ++i) {
      burst.emplace_back([&, i] { answers[static_cast<size_t>(i)] = enable(); });
    }
    for (auto& t : burst) t.join();
    for (const Answer& a : answers) ASSERT_EQ(a.body["code"], 0) << a.raw;
  }

  // No request comes; the idle time passes.
  int64_t open = -1;
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until;) {
    open = service_connections();
    if (open == 0) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(open, 0) << "connections of the service still open on the server";
  // The pool serves the next request on a new connection.
  Answer after = enable();
  EXPECT_EQ(after.body["code"], 0) << after.raw;
  EXPECT_TRUE(service.Running());
}

}  // namespace
}  // namespace portix::e2e::api
