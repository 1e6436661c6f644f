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
#include "test/support/mariadb_server.h"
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

// A private MariaDB (the general log is switched on and off during the run), started at once.
void StartMariaDb(portix::test::MariaDbServer& mariadb) {
  if (!mariadb.Install()) Die("mariadb-install-db failed:\n" + mariadb.InstallLog());
  if (!mariadb.Start()) Die("mariadbd did not start:\n" + mariadb.Log());
}

void LoadSchema(const portix::test::MariaDbServer& mariadb, const std::string& database) {
  if (!mariadb.LoadSchema(database, PORTIX_SOURCE_DIR "/scripts/schema")) {
    Die("loading the schema into " + database + " failed");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int batch = argc > 2 ? std::atoi(argv[2]) : 100;
  const char* redis = std::getenv("PORTIX_TEST_REDIS_ADDR");
  if (redis == nullptr) Die("PORTIX_TEST_REDIS_ADDR is not set: run scripts/services start");

  portix::test::MariaDbServer mariadb("256M");
  StartMariaDb(mariadb);
  const std::string database = "portix_bench";
  LoadSchema(mariadb, database);
  if (!mariadb.Sql("CREATE USER 'portix'@'%' IDENTIFIED BY 'bench-pass'; GRANT ALL ON *.* TO "
                   "'portix'@'%'; SET GLOBAL log_output = 'TABLE';")) {
    Die("create user failed");
  }

  // The service.
  const int port = portix::test::FreeLoopbackPort();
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
  LoadSchema(mariadb, database);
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
