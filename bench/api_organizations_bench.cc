// Creating organizations through the HTTP API against replaying the very same SQL statements over
// one connection with no service in between, on a private MariaDB.
//
// A first, untimed API run records the statements of the service's connections with the server's
// general log; the log is then switched off for good. Each round then times, on a fresh copy of
// the schema each, one API run (a freshly started service) and the replay of the recorded
// statements through the command-line client, so both sides run under the same server settings.
// Prints the rates of every round and the ratio API/replay as min/median/max.
//
// The organizations of one batch hang under one parent: the first organization of an earlier
// batch, chosen so that the batches form a tree of fan-out 10. Paths then grow with the
// logarithm of the number of batches and fit the path column at any size and batch size.
//
// The private MariaDB and the service are stopped on every way out: success, failure, and
// SIGINT, SIGTERM or SIGHUP. Needs PORTIX_TEST_REDIS_ADDR (scripts/services start).
// PORTIX_BENCH_BINARY names another build of the service binary to measure instead of this tree's.
//
//   bench/api_organizations_bench [organizations=2000] [batch=100] [rounds=3]

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/keep_alive_client.h"
#include "bench/stats.h"
#include "test/support/http_client.h"
#include "test/support/mariadb_server.h"
#include "test/support/process.h"
#include "test/support/service_config.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFanOut = 10;
const std::string kDatabase = "portix_bench";

// Ends the run with exit code 1 by unwinding through main, so that the service and the private
// MariaDB are stopped and their folder removed on the way out (std::exit would skip that).
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "api_organizations_bench: %s\n", what.c_str());
  throw std::runtime_error(what);
}

// What a signal must stop: the children of this run and the private server's folder.
struct Children {
  std::mutex mu;
  std::set<pid_t> pids;
  std::string dir;
};
Children g_children;

void Track(pid_t pid) {
  std::lock_guard lock(g_children.mu);
  g_children.pids.insert(pid);
}
void Untrack(pid_t pid) {
  std::lock_guard lock(g_children.mu);
  g_children.pids.erase(pid);
}

// SIGINT, SIGTERM and SIGHUP are blocked in every thread and taken by this one, which kills the
// children, removes the server's folder and ends the process with the usual 128 + signal.
void HandleSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    sigwait(&set, &sig);
    std::lock_guard lock(g_children.mu);
    for (pid_t pid : g_children.pids) kill(pid, SIGKILL);
    std::error_code ec;
    if (!g_children.dir.empty()) fs::remove_all(g_children.dir, ec);
    std::fprintf(stderr, "api_organizations_bench: stopped by signal %d\n", sig);
    _exit(128 + sig);
  }).detach();
}

// The service binary on the private MariaDB, stopped when the object goes away.
class Service {
 public:
  Service(const std::string& dir, int db_port, const std::string& redis) {
    port_ = portix::test::FreeLoopbackPort();
    const std::string key = "bench-key";
    const std::string cfg_path = dir + "/portix.yaml";
    std::ofstream(cfg_path) << fmt::format(
        "listen_on: 127.0.0.1:{}\nlog:\n  level: info\n  output: stdout\n  format: json\n"
        "database:\n  driver: mysql\n  host: 127.0.0.1\n  port: {}\n  database: {}\n"
        "  username: portix\n  password: bench-pass\nredis:\n  host: {}\n"
        "application:\n  user:\n    password_key: {}\n    init_password: {}\n",
        port_, db_port, kDatabase, redis, key, portix::test::EncipherPassword("dev-pass", key));
    portix::test::ProcessOptions o;
    const char* other = std::getenv("PORTIX_BENCH_BINARY");
    o.path = other != nullptr && *other != '\0' ? other : PORTIX_BINARY;
    o.args = {"-f", cfg_path};
    o.dir = dir;
    auto p = portix::test::Process::Start(o);
    if (!p) Die("the service did not start: " + p.error().message());
    proc_ = std::move(*p);
    Track(proc_->pid());
    for (int i = 0; i < 300; ++i) {
      if (portix::test::HttpGet(Base() + "/version").status == 200) return;
      if (proc_->Wait(0ms)) break;
      std::this_thread::sleep_for(50ms);
    }
    const std::string log = proc_->Stderr();
    Untrack(proc_->pid());
    Die("the service did not come up:\n" + log);
  }
  ~Service() {
    (void)proc_->Signal(SIGTERM);
    if (!proc_->Wait(20s)) (void)proc_->Signal(SIGKILL);
    proc_->Wait(5s);
    Untrack(proc_->pid());
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::string Base() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  int port_ = 0;
  std::unique_ptr<portix::test::Process> proc_;
};

// The private MariaDB, registered for the signal handler while it runs.
class Database {
 public:
  Database() : server_("256M") {
    {
      std::lock_guard lock(g_children.mu);
      g_children.dir = server_.dir();
    }
    if (!server_.Install()) Die("mariadb-install-db failed:\n" + server_.InstallLog());
    if (!server_.Start()) Die("mariadbd did not start:\n" + server_.Log());
    const std::string pid_file = server_.dir() + "/pid";
    std::ifstream in(pid_file);
    pid_t pid = 0;
    if (in >> pid) Track(pid);
    pid_ = pid;
  }
  ~Database() {
    server_.Kill();
    if (pid_ != 0) Untrack(pid_);
    std::lock_guard lock(g_children.mu);
    g_children.dir.clear();
  }

  portix::test::MariaDbServer& server() { return server_; }

  // A fresh copy of the schema with its fixtures.
  void LoadSchema() {
    if (!server_.LoadSchema(kDatabase, PORTIX_SOURCE_DIR "/scripts/schema")) {
      Die("loading the schema into " + kDatabase + " failed");
    }
  }

 private:
  portix::test::MariaDbServer server_;
  pid_t pid_ = 0;
};

// Creates `total` organizations in batches of `batch` through the API, over one connection kept
// open; returns the seconds taken.
double RunApi(const Service& service, int total, int batch) {
  portix::bench::KeepAliveClient client;
  const std::string url = service.Base() + "/organizations/batch-upsert";
  const Clock::time_point start = Clock::now();
  std::vector<std::string> first_of_batch;
  for (int done = 0; done < total; done += batch) {
    const size_t b = first_of_batch.size();
    const std::string parent = b == 0 ? "1" : first_of_batch[(b - 1) / kFanOut];
    nlohmann::json orgs = nlohmann::json::array();
    for (int i = done; i < std::min(total, done + batch); ++i) {
      orgs.push_back({{"name", fmt::format("org {}", i)},
                      {"outer_id", fmt::format("o{}", i)},
                      {"parent_outer_id", parent}});
    }
    const long status = client.Send("PUT", url, nlohmann::json{{"orgs", orgs}}.dump());
    if (status != 200 || client.body().find("\"data\":{}") == std::string::npos) {
      Die(fmt::format("batch failed: {} {}", status,
                      status == 0 ? client.error() : client.body().substr(0, 300)));
    }
    first_of_batch.push_back(fmt::format("o{}", done));
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

using portix::bench::Stats;
using portix::bench::Summarise;

int Run(int total, int batch, int rounds) {
  const char* redis = std::getenv("PORTIX_TEST_REDIS_ADDR");
  if (redis == nullptr) Die("PORTIX_TEST_REDIS_ADDR is not set: run scripts/services start");

  Database db;
  portix::test::MariaDbServer& mariadb = db.server();
  db.LoadSchema();
  if (!mariadb.Sql("CREATE USER 'portix'@'%' IDENTIFIED BY 'bench-pass'; GRANT ALL ON *.* TO "
                   "'portix'@'%'; SET GLOBAL log_output = 'TABLE';")) {
    Die("create user failed");
  }

  // The recording run. The service connects before the log is on, so the only connections the
  // log sees open are the command-line clients of this program.
  {
    Service service(mariadb.dir(), mariadb.port(), redis);
    if (!mariadb.Sql("TRUNCATE mysql.general_log; SET GLOBAL general_log = 1")) Die("general log");
    RunApi(service, total, batch);
    if (!mariadb.Sql("SET GLOBAL general_log = 0")) Die("general log");
  }
  const std::string dump = mariadb.dir() + "/log.tsv";
  // --raw keeps the statements' text as the server logged it; line breaks inside a statement
  // become blanks so that each row is one line.
  if (!mariadb.Sql("SELECT thread_id, command_type, REPLACE(CONVERT(argument USING utf8mb4), "
                   "'\\n', ' ') FROM mysql.general_log",
                   "--batch --raw --skip-column-names", "", dump)) {
    Die("reading the general log failed");
  }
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
  if (!mariadb.Sql("TRUNCATE mysql.general_log")) Die("general log");

  std::printf("organizations: %d in batches of %d, %zu statements replayed, general log off\n",
              total, batch, statements);
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    // Alternate which side goes first, so drift during a round favours neither.
    double api_seconds = 0, sql_seconds = 0;
    for (int side = 0; side < 2; ++side) {
      db.LoadSchema();
      if ((side == 0) == (r % 2 == 0)) {
        Service service(mariadb.dir(), mariadb.port(), redis);
        api_seconds = RunApi(service, total, batch);
      } else {
        const Clock::time_point start = Clock::now();
        if (!mariadb.Sql("", kDatabase, replay, mariadb.dir() + "/replay.out")) {
          Die("replay failed; see " + mariadb.dir() + "/replay.out");
        }
        sql_seconds = std::chrono::duration<double>(Clock::now() - start).count();
      }
    }
    const double api_rate = total / api_seconds;
    const double sql_rate = total / sql_seconds;
    ratios.push_back(api_rate / sql_rate);
    std::printf(
        "round %d: HTTP API %8.1f organizations/s, SQL replay %8.1f organizations/s, "
        "ratio %.3f\n",
        r + 1, api_rate, sql_rate, api_rate / sql_rate);
  }
  const Stats s = Summarise(ratios);
  std::printf("ratio API/replay:  min %.3f  median %.3f  max %.3f (goal >= 0.8)\n", s.min, s.median,
              s.max);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int batch = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  HandleSignals();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  try {
    return Run(total, batch, rounds);
  } catch (const std::exception&) {
    return 1;
  }
}
