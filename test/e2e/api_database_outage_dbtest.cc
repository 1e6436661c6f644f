// The database stops under the running service binary (a private MariaDB started by the test):
// organization requests get error answers within the request time-out and the process keeps
// serving; once the database is back, requests succeed again and the tree is consistent.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "test/e2e/api_support.h"

namespace portix::e2e::api {
namespace {

using ::testing::IsEmpty;

// A MariaDB server of this test's own in a temporary directory, on a free loopback port.
class PrivateMariaDb {
 public:
  ~PrivateMariaDb() { Stop(); }

  // Creates the data directory; false when the server binaries are missing.
  bool Install() {
    port_ = test::FreePort();
    const std::string cmd = fmt::format(
        "mariadb-install-db --no-defaults --user=root --datadir={}/data "
        "--auth-root-authentication-method=normal --skip-test-db >{}/install.log 2>&1",
        dir_.path().string(), dir_.path().string());
    return std::system(cmd.c_str()) == 0;
  }

  // Starts the server on the same data directory and port and waits until it answers.
  bool Start() {
    test::ProcessOptions o;
    o.path = "/usr/sbin/mariadbd";
    if (!std::filesystem::exists(o.path)) o.path = "/usr/bin/mariadbd";
    const std::string d = dir_.path().string();
    o.args = {"--no-defaults",
              "--user=root",
              "--datadir=" + d + "/data",
              "--socket=" + d + "/sock",
              fmt::format("--port={}", port_),
              "--bind-address=127.0.0.1",
              "--pid-file=" + d + "/pid",
              "--skip-name-resolve",
              "--skip-log-bin",
              "--innodb-buffer-pool-size=64M",
              "--character-set-server=utf8mb4"};
    o.env = {{"PATH", "/usr/sbin:/usr/bin:/bin"}};
    Result<std::unique_ptr<test::Process>> p = test::Process::Start(o);
    if (!p) return false;
    proc_ = std::move(*p);
    for (int i = 0; i < 300; ++i) {
      if (Sql("SELECT 1")) return true;
      if (proc_->Wait(0ms)) return false;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  void Stop() {
    if (proc_ == nullptr) return;
    (void)proc_->Signal(SIGTERM);
    if (!proc_->Wait(30s)) (void)proc_->Signal(SIGKILL);
    proc_->Wait(10s);
    proc_.reset();
  }

  // Runs statements as root through the socket; `input` names a file fed to the client.
  bool Sql(std::string_view statements, std::string_view database = "",
           std::string_view input = "") const {
    std::string cmd = fmt::format("mariadb --no-defaults --socket={}/sock -uroot {} ",
                                  dir_.path().string(), database);
    if (!statements.empty()) cmd += fmt::format("-e \"{}\" ", statements);
    if (!input.empty()) cmd += fmt::format("< '{}' ", input);
    cmd += ">/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }

  int port() const { return port_; }
  std::string InstallLog() const {
    std::ifstream in(dir_.path() / "install.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string Log() const { return proc_ ? proc_->Stderr() : std::string(); }

 private:
  WorkDir dir_;
  int port_ = 0;
  std::unique_ptr<test::Process> proc_;
};

TEST(DatabaseOutageTest, ErrorsWhileTheDatabaseIsDownAndRecoveryAfter) {
  PrivateMariaDb mariadb;
  ASSERT_TRUE(mariadb.Install()) << "mariadb-install-db failed:\n" << mariadb.InstallLog();
  ASSERT_TRUE(mariadb.Start()) << mariadb.Log();
  ASSERT_TRUE(
      mariadb.Sql("CREATE DATABASE portix_outage CHARACTER SET utf8mb4; CREATE USER "
                  "'portix'@'%' IDENTIFIED BY 'outage-pass'; GRANT ALL ON *.* TO "
                  "'portix'@'%';"));
  std::vector<std::filesystem::path> schema;
  for (const auto& f : std::filesystem::directory_iterator(PORTIX_SOURCE_DIR "/scripts/schema")) {
    if (f.path().extension() == ".sql") schema.push_back(f.path());
  }
  std::sort(schema.begin(), schema.end());
  for (const auto& f : schema) ASSERT_TRUE(mariadb.Sql("", "portix_outage", f.string())) << f;

  const DatabaseAddress address{"127.0.0.1", std::to_string(mariadb.port()), "portix_outage",
                                "portix", "outage-pass"};
  Service service;
  ASSERT_NO_FATAL_FAILURE(service.Start(
      "", [&](int port) { return ServiceConfig(port, address, "", "info", /*timeout=*/"5s"); }));
  auto upsert = [&](const std::vector<Item>& items) {
    // The client waits well past the service's request time-out: an answer must come before.
    return Call("PUT", service.Url("/organizations/batch-upsert"), BatchBody(items),
                "application/json", 30s);
  };
  Answer first = upsert({{"A", "a", "1"}, {"B", "b", "a"}});
  ASSERT_EQ(first.body["data"], nlohmann::json::object()) << first.raw;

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
  Answer back;
  for (int i = 0; i < 50; ++i) {
    back = upsert({{"C", "c", "b"}, {"D", "d", "1"}});
    if (back.body.is_object() && back.body["data"] == nlohmann::json::object()) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(back.body["data"], nlohmann::json::object()) << back.raw;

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
