// The database dies under a running batch user removal (a private MariaDB started by the test):
// every outer id the answer does not list as failed is removed for good, every user left is
// whole, and every subtree counter still matches the user links below it.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "test/e2e/api2_support.h"
#include "test/support/mariadb_server.h"

namespace portix::e2e::api2 {
namespace {

using ::testing::IsEmpty;

constexpr std::string_view kUser = "portix";
constexpr std::string_view kPassword = "outage-pass";
constexpr std::string_view kDatabase = "portix_api2_outage";

// The test database on `server`, as the service's user.
std::shared_ptr<db::DB> Open(const test::MariaDbServer& server) {
  db::Config c;
  c.Host = "127.0.0.1";
  c.Port = static_cast<uint16_t>(server.port());
  c.Database = std::string(kDatabase);
  c.Username = std::string(kUser);
  c.Password = std::string(kPassword);
  Result<std::shared_ptr<db::DB>> opened = db::DB::Open("mysql", c);
  EXPECT_TRUE(opened) << opened.error().message();
  return opened ? *opened : nullptr;
}

TEST(RemovalOutageTest, NothingAnsweredAsRemovedIsLost) {
  test::MariaDbServer mariadb;
  ASSERT_TRUE(mariadb.Install()) << "mariadb-install-db failed:\n" << mariadb.InstallLog();
  ASSERT_TRUE(mariadb.Start()) << mariadb.Log();
  ASSERT_TRUE(mariadb.LoadSchema(kDatabase, PORTIX_SOURCE_DIR "/scripts/schema"));
  ASSERT_TRUE(mariadb.Sql(
      fmt::format("CREATE USER '{1}'@'%' IDENTIFIED BY '{2}'; GRANT ALL ON {0}.* TO '{1}'@'%';",
                  kDatabase, kUser, kPassword)));

  constexpr int kUsers = 400;
  nlohmann::json ids = nlohmann::json::array();
  {
    Store store(Open(mariadb));
    ASSERT_TRUE(store.ok());
    store.AddOrganization("a", 2, "1", ",1");
    store.AddOrganization("b", 3, "a", ",1,2");
    for (int i = 0; i < kUsers; ++i) {
      store.AddUser(fmt::format("u{}", i), fmt::format("acc{}", i), fmt::format("o{}", i),
                    i % 2 ? "a" : "b", i % 2 ? ",1,2" : ",1,2,3", 1);
      ids.push_back(fmt::format("o{}", i));
    }
  }

  Instance in(InstanceOptions{
      .database = std::string(kDatabase),
      .redis_addr = test::RequireEnv("PORTIX_TEST_REDIS_ADDR"),
      .lock_prefix = fmt::format("api2-outage-{}:", getpid()),
      .log_level = "error",
      .db_host = "127.0.0.1",
      .db_port = std::to_string(mariadb.port()),
      .db_user = std::string(kUser),
      .db_password = std::string(kPassword),
  });
  ASSERT_NO_FATAL_FAILURE(in.Start());

  std::future<Answer> answer = std::async(std::launch::async, [&] {
    return Call("DELETE", in.Url("/users/batch"), nlohmann::json{{"outer_ids", ids}}.dump());
  });
  {
    // Kill the server once some removals have been committed.
    Store watch(Open(mariadb));
    for (int i = 0; i < 500; ++i) {
      if (watch.Int("SELECT COUNT(*) FROM terminal_user") < kUsers - 20) break;
      std::this_thread::sleep_for(5ms);
    }
  }
  mariadb.Kill();
  Answer a = answer.get();
  ASSERT_EQ(a.status, 200) << a.raw;
  ASSERT_EQ(a.body["code"], 0) << a.raw;
  std::set<std::string> failed;
  if (a.body["data"].is_object()) {
    EXPECT_EQ(a.body["data"]["total"], kUsers) << a.raw;
    for (const auto& [id, _] : a.body["data"]["errors"].items()) failed.insert(id);
  }
  // A test that ends before the kill shows nothing: the removal must have been cut.
  EXPECT_FALSE(failed.empty()) << "every removal finished before the database was killed";

  ASSERT_TRUE(mariadb.Start());
  Store store(Open(mariadb));
  ASSERT_TRUE(store.ok());
  int64_t left = 0;
  for (int i = 0; i < kUsers; ++i) {
    const std::string id = fmt::format("u{}", i);
    SCOPED_TRACE(id);
    const int64_t user = store.Int("SELECT COUNT(*) FROM terminal_user WHERE id = ?", {id});
    left += user;
    if (!failed.contains(fmt::format("o{}", i))) {
      EXPECT_EQ(user, 0);
    }
    // A user is either gone with all its rows or still whole.
    EXPECT_EQ(store.Int("SELECT COUNT(*) FROM terminal_user_authorization WHERE uid = ?",
                        {fmt::format("acc{}", i)}),
              user);
    EXPECT_EQ(store.Int("SELECT COUNT(*) FROM terminal_user_group_relationships WHERE "
                        "terminal_user_id = ?",
                        {id}),
              user);
    EXPECT_EQ(store.Int("SELECT COUNT(*) FROM terminal_user_area_relationships WHERE "
                        "terminal_user_id = ?",
                        {id}),
              user);
  }
  EXPECT_LE(left, static_cast<int64_t>(failed.size()));
  EXPECT_THAT(store.CounterMismatches(), IsEmpty());
}

}  // namespace
}  // namespace portix::e2e::api2
