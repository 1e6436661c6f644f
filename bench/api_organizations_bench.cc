// Creating organizations through the HTTP API against replaying the very same SQL statements over
// one connection with no service in between. Both run in the same process run against one private
// MariaDB: the API run with the server's general log on, whose statements of the service's
// connections are then replayed on a fresh copy of the schema through the command-line client.
// Prints both rates and their ratio. Needs PORTIX_TEST_REDIS_ADDR (scripts/services start).
//
//   bench/api_organizations_bench [organizations=2000] [batch=100]

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core-framework/middleware/database/database.h"
#include "test/support/http_client.h"
#include "test/support/process.h"
#include "test/support/service_config.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace db = portix::framework::database;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "api_organizations_bench: %s\n", what.c_str());
  std::exit(1);
}

// A private MariaDB in a temporary directory.
class MariaDb {
 public:
  MariaDb() {
    char tmpl[] = "/tmp/portix-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) Die("mkdtemp failed");
    dir_ = tmpl;
    port_ = portix::test::FreePort();
    if (std::system(fmt::format("mariadb-install-db --no-defaults --user=root --datadir={}/data "
                                "--auth-root-authentication-method=normal --skip-test-db "
                                ">{}/install.log 2>&1",
                                dir_, dir_)
                        .c_str()) != 0) {
      Die("mariadb-install-db failed");
    }
    portix::test::ProcessOptions o;
    o.path = fs::exists("/usr/sbin/mariadbd") ? "/usr/sbin/mariadbd" : "/usr/bin/mariadbd";
    o.args = {"--no-defaults",
              "--user=root",
              "--datadir=" + dir_ + "/data",
              "--socket=" + dir_ + "/sock",
              fmt::format("--port={}", port_),
              "--bind-address=127.0.0.1",
              "--pid-file=" + dir_ + "/pid",
              "--skip-name-resolve",
              "--skip-log-bin",
              "--innodb-buffer-pool-size=256M",
              "--character-set-server=utf8mb4"};
    auto p = portix::test::Process::Start(o);
    if (!p) Die("mariadbd did not start");
    proc_ = std::move(*p);
    for (int i = 0; i < 300 && !Sql("SELECT 1"); ++i) std::this_thread::sleep_for(100ms);
  }
  ~MariaDb() {
    (void)proc_->Signal(SIGTERM);
    proc_->Wait(30s);
    if (std::getenv("PORTIX_BENCH_KEEP") == nullptr) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }
  // Runs statements (or a file) as root through the socket; output to `out` when given.
  bool Sql(std::string_view statements, std::string_view database = "", std::string_view input = "",
           std::string_view out = "/dev/null") const {
    std::string cmd =
        fmt::format("mariadb --no-defaults --socket={}/sock -uroot {} ", dir_, database);
    if (!statements.empty()) cmd += fmt::format("-e \"{}\" ", statements);
    if (!input.empty()) cmd += fmt::format("< '{}' ", input);
    cmd += fmt::format(">{} 2>&1", out);
    return std::system(cmd.c_str()) == 0;
  }
  void LoadSchema(const std::string& database) const {
    if (!Sql(fmt::format("DROP DATABASE IF EXISTS {0}; CREATE DATABASE {0} CHARACTER SET utf8mb4",
                         database))) {
      Die("create database failed");
    }
    std::vector<fs::path> files;
    for (const auto& f : fs::directory_iterator(PORTIX_SOURCE_DIR "/scripts/schema")) {
      if (f.path().extension() == ".sql") files.push_back(f.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
      if (!Sql("", database, f.string())) Die("loading " + f.string() + " failed");
    }
  }
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<portix::test::Process> proc_;
};

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int batch = argc > 2 ? std::atoi(argv[2]) : 100;
  const char* redis = std::getenv("PORTIX_TEST_REDIS_ADDR");
  if (redis == nullptr) Die("PORTIX_TEST_REDIS_ADDR is not set: run scripts/services start");

  MariaDb mariadb;
  const std::string database = "portix_bench";
  mariadb.LoadSchema(database);
  if (!mariadb.Sql("CREATE USER 'portix'@'%' IDENTIFIED BY 'bench-pass'; GRANT ALL ON *.* TO "
                   "'portix'@'%'; SET GLOBAL log_output = 'TABLE';")) {
    Die("create user failed");
  }

  // The service.
  const int port = portix::test::FreePort();
  const std::string key = "bench-key";
  const std::string cfg_path = mariadb.dir() + "/portix.yaml";
  std::ofstream(cfg_path) << fmt::format(
      "listen_on: 127.0.0.1:{}\nlog:\n  level: info\n  output: stdout\n  format: json\n"
      "database:\n  driver: mysql\n  host: 127.0.0.1\n  port: {}\n  database: {}\n"
      "  username: portix\n  password: bench-pass\nredis:\n  host: {}\n"
      "application:\n  user:\n    password_key: {}\n    init_password: {}\n",
      port, mariadb.port(), database, redis, key, portix::test::EncipherPassword("dev-pass", key));
  portix::test::ProcessOptions o;
  o.path = PORTIX_BINARY;
  o.args = {"-f", cfg_path};
  o.dir = mariadb.dir();
  auto service = portix::test::Process::Start(o);
  if (!service) Die("the service did not start");
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  for (int i = 0; i < 300 && portix::test::HttpGet(base + "/version").status != 200; ++i) {
    std::this_thread::sleep_for(50ms);
  }

  // The API run, with the general log on. A chain of batches: each batch's organizations hang
  // under the previous batch's first one, so paths grow like a real tree's.
  if (!mariadb.Sql("TRUNCATE mysql.general_log; SET GLOBAL general_log = 1")) Die("general log");
  const Clock::time_point api_start = Clock::now();
  std::string parent = "1";
  for (int done = 0; done < total; done += batch) {
    nlohmann::json orgs = nlohmann::json::array();
    for (int i = done; i < std::min(total, done + batch); ++i) {
      orgs.push_back({{"name", fmt::format("org {}", i)},
                      {"outer_id", fmt::format("o{}", i)},
                      {"parent_outer_id", parent}});
    }
    portix::test::HttpResponse r = portix::test::HttpDo(
        portix::test::HttpRequest{.method = "PUT",
                                  .url = base + "/organizations/batch-upsert",
                                  .headers = {{"Content-Type", "application/json"}},
                                  .body = nlohmann::json{{"orgs", orgs}}.dump(),
                                  .timeout = 120s});
    if (r.status != 200 || r.body.find("\"data\":{}") == std::string::npos) {
      Die("batch failed: " + r.body.substr(0, 300));
    }
    parent = fmt::format("o{}", done);
  }
  const double api_seconds = std::chrono::duration<double>(Clock::now() - api_start).count();
  if (!mariadb.Sql("SET GLOBAL general_log = 0")) Die("general log");
  (void)(*service)->Signal(SIGTERM);
  (*service)->Wait(20s);

  // The statements of the service's connections, in the order the server ran them.
  const std::string dump = mariadb.dir() + "/log.tsv";
  // --raw keeps the statements' text as the server logged it; line breaks inside a statement
  // become blanks so that each row is one line.
  if (!mariadb.Sql("SELECT thread_id, command_type, REPLACE(CONVERT(argument USING utf8mb4), "
                   "'\\n', ' ') FROM mysql.general_log",
                   "--batch --raw --skip-column-names", "", dump)) {
    Die("reading the general log failed");
  }
  // The service connected before the log was on; the only connections the log saw open are
  // the command-line clients of this program.
  std::set<std::string> clients;
  std::vector<std::pair<std::string, std::string>> rows;  // thread, statement
  {
    std::ifstream in(dump);
    for (std::string line; std::getline(in, line);) {
      const size_t a = line.find('\t');
      const size_t b = line.find('\t', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      const std::string thread = line.substr(0, a);
      const std::string type = line.substr(a + 1, b - a - 1);
      const std::string arg = line.substr(b + 1);
      if (type == "Connect") clients.insert(thread);
      if (type == "Query" || type == "Execute") rows.emplace_back(thread, arg);
    }
  }
  const std::string replay = mariadb.dir() + "/replay.sql";
  size_t statements = 0;
  {
    std::ofstream out(replay);
    for (const auto& [thread, sql] : rows) {
      if (clients.contains(thread)) continue;
      out << sql << ";\n";
      ++statements;
    }
  }

  // The same statements over one connection, on a fresh copy of the schema.
  mariadb.LoadSchema(database);
  const Clock::time_point sql_start = Clock::now();
  if (!mariadb.Sql("", database, replay, mariadb.dir() + "/replay.out")) {
    Die("replay failed; see " + mariadb.dir() + "/replay.out");
  }
  const double sql_seconds = std::chrono::duration<double>(Clock::now() - sql_start).count();

  const double api_rate = total / api_seconds;
  const double sql_rate = total / sql_seconds;
  std::printf("organizations: %d in batches of %d, %zu statements replayed\n", total, batch,
              statements);
  std::printf("HTTP API:          %10.1f organizations/s (%.3f s)\n", api_rate, api_seconds);
  std::printf("SQL replay:        %10.1f organizations/s (%.3f s)\n", sql_rate, sql_seconds);
  std::printf("ratio API/replay:  %10.3f (goal >= 0.8)\n", api_rate / sql_rate);
  return 0;
}
