#pragma once

// Helpers of the black-box tests of the uid-number and user routes: a running service binary on
// the test database and Redis, JSON calls to its API, and direct reads and writes of the store.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core-framework/middleware/database/database.h"
#include "core-framework/middleware/database/scan.h"
#include "test/e2e/api2_store.h"
#include "test/e2e/e2e.h"
#include "test/support/http_client.h"
#include "test/support/redis_server.h"
#include "test/support/service_config.h"
#include "test/support/services.h"
#include "test/support/test_database.h"

namespace portix::e2e::api2 {

namespace db = framework::database;
using namespace std::chrono_literals;

inline constexpr std::string_view kPrefix = "/portix";

// How one service instance is configured.
struct InstanceOptions {
  std::string database = {};     // name of the test database
  std::string redis_addr = {};   // "host:port"
  int uid_type = 0;              // application.user.uidnumber_calcute_type
  std::string sdk_address = {};  // application.portix_sdk.address
  std::string lock_prefix = {};  // locker.redisKeyPrefix: keeps concurrent test binaries apart
  std::string log_level = "info";
  // When not empty, every line is also written as JSON to this file of the working directory.
  std::string log_file = {};
  int64_t start_uid = 200000;
  int64_t max_uid = 2147483647;
  std::string request_timeout = "5m";  // timeout
  std::string db_timeout = {};         // database.timeout; empty: the default
  // The database server; empty: the shared test MariaDB.
  std::string db_host = {};
  std::string db_port = {};
  std::string db_user = {};
  std::string db_password = {};
  // When not 0: the binary runs as this user (and group) id, without root's capabilities, so
  // that the user's limits (RLIMIT_NPROC) bind it.
  uid_t run_as = 0;
  // With run_as: when not 0, the most processes and threads the user may have (RLIMIT_NPROC),
  // set by the binary's own launch.
  int nproc_limit = 0;
  // When set, adjusts the configuration tree last, before it is written out.
  std::function<void(YAML::Node&)> configure = {};
};

// A service binary listening on a free loopback port, stopped with the object.
class Instance {
 public:
  explicit Instance(InstanceOptions o) : opts_(std::move(o)) {}
  ~Instance() { Stop(); }

  // Starts the binary and waits until its version route answers; fails the test otherwise. The
  // answer counts once the binary has said that it serves: until then another process that took
  // the free port first (another test's) may be what answers.
  void Start() {
    ASSERT_NO_FATAL_FAILURE(Launch());
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      test::HttpResponse r = test::HttpGet(Url("/version"));
      if (r.status == 200 && proc_->Stdout().find("http server started") != std::string::npos) {
        return;
      }
      if (proc_->Wait(0ms)) break;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the service did not come up\nstdout:\n"
           << proc_->Stdout() << "\nstderr:\n"
           << proc_->Stderr();
  }

  // Starts the binary without waiting for it to serve.
  void Launch() {
    port_ = test::FreeLoopbackPort();
    YAML::Node cfg = test::WorkingConfig(port_, opts_.database, "api2-key");
    cfg["url_prefix"] = std::string(kPrefix);
    cfg["timeout"] = opts_.request_timeout;
    cfg["log"]["level"] = opts_.log_level;
    cfg["log"]["output"] = "stdout";
    cfg["log"]["format"] = "json";
    if (!opts_.log_file.empty()) {
      cfg["log"]["output"] = std::vector<std::string>{"stdout", "file"};
      cfg["log"]["filename"] = (dir_.path() / opts_.log_file).string();
      cfg["log"]["mixture"] = true;
    }
    YAML::Node db = cfg["database"];
    db["host"] = Or(opts_.db_host, "PORTIX_TEST_MYSQL_HOST");
    db["port"] = Or(opts_.db_port, "PORTIX_TEST_MYSQL_PORT");
    db["username"] = Or(opts_.db_user, "PORTIX_TEST_MYSQL_USER");
    db["password"] = Or(opts_.db_password, "PORTIX_TEST_MYSQL_PASSWORD");
    if (!opts_.db_timeout.empty()) db["timeout"] = opts_.db_timeout;
    if (!opts_.redis_addr.empty()) cfg["redis"]["host"] = opts_.redis_addr;
    cfg["locker"]["redisKeyPrefix"] = opts_.lock_prefix;
    cfg["application"]["portix_sdk"]["address"] = opts_.sdk_address;
    YAML::Node user = cfg["application"]["user"];
    user["uidnumber_calcute_type"] = opts_.uid_type;
    user["start_uid_number"] = opts_.start_uid;
    user["max_uid_number"] = opts_.max_uid;
    if (opts_.configure) opts_.configure(cfg);
    const std::string path = dir_.Write("portix.yaml", test::ToYaml(cfg));
    if (opts_.run_as != 0) {
      namespace fs = std::filesystem;
      fs::permissions(dir_.path(),
                      fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                          fs::perms::others_exec,
                      fs::perm_options::add);
      test::ProcessOptions o;
      o.path = "/usr/bin/setpriv";
      o.args = {fmt::format("--reuid={}", opts_.run_as), fmt::format("--regid={}", opts_.run_as),
                "--clear-groups", "--"};
      if (opts_.nproc_limit > 0) {
        o.args.insert(o.args.end(), {"/usr/bin/prlimit",
                                     fmt::format("--nproc={0}:{0}", opts_.nproc_limit), "--"});
      }
      o.args.insert(o.args.end(), {PORTIX_BINARY, "-f", path});
      o.dir = dir_.path().string();
      o.env.emplace("PATH", "/usr/bin:/bin");
      Result<std::unique_ptr<test::Process>> p = test::Process::Start(o);
      ASSERT_TRUE(p) << p.error().message();
      proc_ = std::move(*p);
    } else {
      proc_ = StartPortix(dir_, {"-f", path});
    }
    ASSERT_NE(proc_, nullptr);
  }

  void Stop() {
    if (proc_ == nullptr) return;
    (void)proc_->Signal(SIGTERM);
    if (!proc_->Wait(15s)) (void)proc_->Signal(SIGKILL);
    proc_->Wait(5s);
  }

  std::string Base() const { return fmt::format("http://127.0.0.1:{}{}", port_, kPrefix); }
  std::string Url(std::string_view path) const { return Base() + std::string(path); }
  int port() const { return port_; }
  test::Process& process() { return *proc_; }
  // The working directory the binary runs in (its log files, if any, land there).
  const WorkDir& dir() const { return dir_; }

 private:
  static std::string Or(const std::string& given, const char* env) {
    return given.empty() ? test::RequireEnv(env) : given;
  }

  InstanceOptions opts_;
  WorkDir dir_;
  int port_ = 0;
  std::unique_ptr<test::Process> proc_;
};

// One answer of an API route: the HTTP status and the JSON body (null when it did not parse).
struct Answer {
  long status = 0;
  nlohmann::json body;
  std::string raw;
};

// Calls a route; a `request_id` goes as X-Request-Id, which the service's lines about the
// request's statements name.
inline Answer Call(const std::string& method, const std::string& url, const std::string& body,
                   const std::string& request_id = {}) {
  test::HttpRequest request{
      .method = method,
      .url = url,
      .headers = {{"Content-Type", "application/json"}},
      .body = body,
      .timeout = std::chrono::seconds(60),
  };
  if (!request_id.empty()) request.headers.emplace_back("X-Request-Id", request_id);
  test::HttpResponse r = test::HttpDo(request);
  Answer a{.status = r.status, .body = nullptr, .raw = r.body};
  a.body = nlohmann::json::parse(r.body, nullptr, /*allow_exceptions=*/false);
  if (a.body.is_discarded()) a.body = nullptr;
  return a;
}

// A transaction of `handle` that holds the lock of the row of user `account` until it ends (null,
// with a test failure, when the row could not be locked).
inline std::shared_ptr<db::Tx> LockUserRow(db::DB& handle, std::string_view account) {
  Result<std::shared_ptr<db::Tx>> tx = handle.BeginTxx(Context());
  EXPECT_TRUE(tx) << tx.error().message();
  if (!tx) return nullptr;
  int64_t enabled = -1;
  db::Dest into[] = {&enabled};
  const Error err = (*tx)
                        ->QueryRowxContext(Context(),
                                           "SELECT is_enabled FROM terminal_user WHERE uid = ? "
                                           "FOR UPDATE",
                                           {std::string(account)})
                        .Scan(into);
  EXPECT_TRUE(err.ok()) << err.message();
  return err.ok() ? *tx : nullptr;
}

// Ann's is_enabled once it is `want`, or after 10 s; read under the row's lock, so a change queued
// for that lock is applied (or rolled back) first.
inline int64_t AnnEnabledOnceItIs(db::DB& handle, int64_t want) {
  int64_t enabled = -1;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       enabled != want && std::chrono::steady_clock::now() < until;) {
    if (enabled != -1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::shared_ptr<db::Tx> tx = LockUserRow(handle, "ann");
    if (tx == nullptr) return -1;
    db::Dest d[] = {&enabled};
    EXPECT_TRUE(
        tx->QueryRowxContext(Context(), "SELECT is_enabled FROM terminal_user WHERE uid = 'ann'")
            .Scan(d)
            .ok());
    EXPECT_TRUE(tx->Commit().ok());
  }
  return enabled;
}

// The statement of the enable and disable routes.
inline constexpr std::string_view kUserStatusStatement = "UPDATE terminal_user SET is_enabled";

// Disables ann while a transaction of `store` (on the service's database `database`) holds her
// row past the service's database read time-out: the answer is a failure. Returns the answer once
// the disable is given up on, with the lock still held by `*locker` (null, with a test failure,
// when the row could not be locked).
inline Answer DisableHeldPastTheReadTimeOut(const Instance& service, db::DB& store,
                                            const std::string& database,
                                            std::shared_ptr<db::Tx>* locker) {
  *locker = LockUserRow(store, "ann");
  if (*locker == nullptr) return {};
  std::future<Answer> answer =
      std::async(std::launch::async, [url = service.Url("/users/disable")] {
        return Call("POST", url, R"({"user_accounts": ["ann"]})");
      });
  bool waiting = false;
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       !waiting && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    waiting = test::RunningStatements(**locker, database, kUserStatusStatement) == 1;
  }
  EXPECT_TRUE(waiting) << "the disable never reached the server";
  return answer.get();
}

}  // namespace portix::e2e::api2
