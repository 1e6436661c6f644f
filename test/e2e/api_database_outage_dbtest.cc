// The database stops under the running service binary (a private MariaDB started by the test):
// organization requests get error answers within the request time-out and the process keeps
// serving; once the database is back, every request succeeds at its first try, although the
// pool still held connections to the stopped server, and the tree is consistent.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "test/e2e/api_support.h"
#include "test/support/mariadb_server.h"

namespace portix::e2e::api {
namespace {

using ::testing::IsEmpty;

TEST(DatabaseOutageTest, ErrorsWhileTheDatabaseIsDownAndRecoveryAfter) {
  test::MariaDbServer mariadb;
  ASSERT_TRUE(mariadb.Install()) << "mariadb-install-db failed:\n" << mariadb.InstallLog();
  ASSERT_TRUE(mariadb.Start()) << mariadb.Log();
  ASSERT_TRUE(mariadb.LoadSchema("portix_outage", PORTIX_SOURCE_DIR "/scripts/schema"));
  ASSERT_TRUE(
      mariadb.Sql("CREATE USER 'portix'@'%' IDENTIFIED BY 'outage-pass'; GRANT ALL ON *.* TO "
                  "'portix'@'%';"));

  const DatabaseAddress address{"127.0.0.1", std::to_string(mariadb.port()), "portix_outage",
                                "portix", "outage-pass"};
  Service service;
  ASSERT_NO_FATAL_FAILURE(service.Start("", [&](int port) {
    std::string cfg = ServiceConfig(port, address, "", "info", /*timeout=*/"5s");
    // The health route asks the database at every request.
    return cfg + "health_checker:\n  check_interval: 0s\n";
  }));
  auto upsert = [&](const std::vector<Item>& items) {
    // The client waits well past the service's request time-out: an answer must come before.
    return Call("PUT", service.Url("/organizations/batch-upsert"), BatchBody(items),
                "application/json", 30s);
  };
  Answer first = upsert({{"A", "a", "1"}, {"B", "b", "a"}});
  ASSERT_EQ(first.body["data"], nlohmann::json::object()) << first.raw;
  // Concurrent batches (each waits for the tree's lock on a connection of its own) leave the
  // pool with idle connections, which the stop below leaves dead.
  constexpr int kWarm = 8;
  {
    std::vector<std::thread> threads;
    std::vector<Answer> answers(kWarm);
    for (int i = 0; i < kWarm; ++i) {
      threads.emplace_back([&, i] {
        const std::string id = fmt::format("w{}", i);
        answers[static_cast<size_t>(i)] = upsert({{"W" + id, id, "a"}});
      });
    }
    for (auto& t : threads) t.join();
    for (const Answer& a : answers) ASSERT_EQ(a.body["data"], nlohmann::json::object()) << a.raw;
  }

  mariadb.Stop();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Answer down = upsert({{"C", "c", "b"}, {"D", "d", "1"}});
    ASSERT_NE(down.status, 0) << "no answer: " << down.error;
    if (down.status == 200) {
      EXPECT_EQ(down.body["code"], 0) << down.raw;
      EXPECT_EQ(down.body["data"]["success"], 0) << down.raw;
      EXPECT_EQ(down.body["data"]["total"], 2) << down.raw;
    } else {
      EXPECT_EQ(down.status, 503) << down.raw;
    }
    ASSERT_TRUE(service.Running()) << "the service ended";
  }
  EXPECT_EQ(test::HttpGet(service.Url("/version")).status, 200);

  ASSERT_TRUE(mariadb.Start()) << mariadb.Log();
  // The server answers again: from now on no request fails.
  Answer health = Call("GET", service.Url("/health"), "");
  EXPECT_EQ(health.status, 200) << health.raw;
  for (int i = 0; i < 2 * kWarm; ++i) {
    SCOPED_TRACE(fmt::format("request {} after the restart", i + 1));
    const std::string id = fmt::format("r{}", i);
    Answer back = upsert({{"C", "c", "b"}, {"D", "d", "1"}, {"R" + id, id, "d"}});
    EXPECT_EQ(back.body["data"], nlohmann::json::object()) << back.raw;
  }

  db::Config cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = static_cast<uint16_t>(mariadb.port());
  cfg.Database = "portix_outage";
  cfg.Username = "portix";
  cfg.Password = "outage-pass";
  Result<std::shared_ptr<db::DB>> handle = db::DB::Open("mysql", cfg);
  ASSERT_TRUE(handle) << handle.error().message();
  Store store(*handle);
  EXPECT_TRUE(store.ByOuterId("c").has_value());
  EXPECT_THAT(store.TreeFaults(), IsEmpty());
}

}  // namespace
}  // namespace portix::e2e::api
