#pragma once

// Helpers of the black-box tests of the API routes: the service binary on a test database of its
// own, JSON calls to its routes, and direct reads of the store to check what the calls wrote.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core-framework/middleware/database/database.h"
#include "test/e2e/e2e.h"
#include "test/support/http_client.h"
#include "test/support/service_config.h"
#include "test/support/services.h"
#include "test/support/test_database.h"

namespace portix::e2e::api {

namespace db = framework::database;
using namespace std::chrono_literals;

// Where the service finds its database.
struct DatabaseAddress {
  std::string host;
  std::string port;
  std::string name;
  std::string user;
  std::string password;
};

inline DatabaseAddress SharedDatabase(const std::string& name) {
  return {test::RequireEnv("PORTIX_TEST_MYSQL_HOST"), test::RequireEnv("PORTIX_TEST_MYSQL_PORT"),
          name, test::RequireEnv("PORTIX_TEST_MYSQL_USER"),
          test::RequireEnv("PORTIX_TEST_MYSQL_PASSWORD")};
}

// A working configuration: the API under `prefix`, JSON logs at `level` on standard output.
inline std::string ServiceConfig(int port, const DatabaseAddress& d, std::string_view prefix,
                                 std::string_view level = "info", std::string_view timeout = "5m") {
  YAML::Node cfg = test::WorkingConfig(port, d.name, "api-e2e-key");
  cfg["url_prefix"] = std::string(prefix);
  cfg["timeout"] = std::string(timeout);
  cfg["log"]["level"] = std::string(level);
  cfg["log"]["output"] = "stdout";
  cfg["log"]["format"] = "json";
  YAML::Node db = cfg["database"];
  db["host"] = d.host;
  db["port"] = d.port;
  db["username"] = d.user;
  db["password"] = d.password;
  db["timeout"] = "3s";
  return test::ToYaml(cfg);
}

// The service binary on a free loopback port, stopped with the object.
class Service {
 public:
  // Starts the binary with `config_for(port)` and waits until GET <prefix>/version answers.
  template <class ConfigFor>
  void Start(std::string prefix, ConfigFor&& config_for) {
    prefix_ = std::move(prefix);
    port_ = test::FreeLoopbackPort();
    const std::string path = dir_.Write("portix.yaml", config_for(port_));
    proc_ = StartPortix(dir_, {"-f", path});
    ASSERT_NE(proc_, nullptr);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      if (test::HttpGet(Url("/version")).status == 200) return;
      if (proc_->Wait(0ms)) break;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the service did not come up\nstdout:\n"
           << proc_->Stdout() << "\nstderr:\n"
           << proc_->Stderr();
  }
  ~Service() { Stop(); }

  void Stop() {
    if (proc_ == nullptr) return;
    (void)proc_->Signal(SIGTERM);
    if (!proc_->Wait(15s)) (void)proc_->Signal(SIGKILL);
    proc_->Wait(5s);
    proc_.reset();
  }
  bool Running() { return proc_ != nullptr && !proc_->Wait(0ms); }

  std::string Url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}{}", port_, prefix_, path);
  }
  test::Process* process() { return proc_.get(); }
  int port() const { return port_; }

 private:
  WorkDir dir_;
  std::string prefix_;
  int port_ = 0;
  std::unique_ptr<test::Process> proc_;
};

// One answer: the HTTP status and the body as JSON (null when it is not JSON).
struct Answer {
  long status = 0;
  nlohmann::json body;
  std::string raw;
  std::string error;
};

inline Answer Call(const std::string& method, const std::string& url, std::string body,
                   std::string content_type = "application/json",
                   std::chrono::milliseconds timeout = 60s) {
  test::HttpResponse r = test::HttpDo(test::HttpRequest{
      .method = method,
      .url = url,
      .headers = {{"Content-Type", std::move(content_type)}},
      .body = std::move(body),
      .timeout = timeout,
  });
  Answer a{.status = r.status, .body = nullptr, .raw = r.body, .error = r.error};
  a.body = nlohmann::json::parse(r.body, nullptr, /*allow_exceptions=*/false);
  if (a.body.is_discarded()) a.body = nullptr;
  return a;
}

// One item of an organization batch.
struct Item {
  std::string name;
  std::string outer_id;
  std::string parent_outer_id;
};

inline std::string BatchBody(const std::vector<Item>& items) {
  nlohmann::json orgs = nlohmann::json::array();
  for (const Item& i : items) {
    orgs.push_back(
        {{"name", i.name}, {"outer_id", i.outer_id}, {"parent_outer_id", i.parent_outer_id}});
  }
  return nlohmann::json{{"orgs", orgs}}.dump();
}

// One stored organization with its counter row.
struct StoredOrganization {
  std::string id;
  std::string name;
  int64_t path_id = 0;
  std::string path;
  int64_t order = 0;
  std::string pid;
  int64_t is_deleted = 0;
  int64_t children = -1;  // -1: no counter row
  int64_t users = -1;
  int64_t hosts = -1;
};

// Direct access to a test database.
class Store {
 public:
  explicit Store(std::shared_ptr<db::DB> handle) : db_(std::move(handle)) {}
  db::DB& handle() { return *db_; }

  void Exec(std::string_view sql, std::initializer_list<db::Value> args = {}) {
    Result<db::ExecResult> r = db_->ExecContext(ctx_, sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  int64_t Int(std::string_view sql, std::initializer_list<db::Value> args = {}) {
    int64_t n = -1;
    db::Dest d[] = {&n};
    db::Row row = db_->QueryRowxContext(ctx_, sql, args);
    Error err = row.Scan(d);
    EXPECT_TRUE(err.ok()) << sql << ": " << err.message();
    return n;
  }

  // The organization with that outer id; nullopt when there is none.
  std::optional<StoredOrganization> ByOuterId(std::string_view outer_id) {
    std::vector<StoredOrganization> all =
        Query("WHERE a.ipa_unique_id = ?", {std::string(outer_id)});
    EXPECT_LE(all.size(), 1u) << "outer id " << outer_id << " stored more than once";
    if (all.empty()) return std::nullopt;
    return all.front();
  }
  std::vector<StoredOrganization> All() { return Query("", {}); }

  // Every organization whose path, depth, counter row or child count is inconsistent with the
  // tree, and every outer id stored twice, as readable lines.
  std::vector<std::string> TreeFaults() {
    std::vector<std::string> faults;
    std::vector<StoredOrganization> all = All();
    std::map<std::string, const StoredOrganization*> by_id;
    for (const StoredOrganization& o : all) by_id[o.id] = &o;
    for (const StoredOrganization& o : all) {
      const std::string own = fmt::format(",{}", o.path_id);
      std::string want_path = own;
      if (!o.pid.empty()) {
        auto parent = by_id.find(o.pid);
        if (parent == by_id.end()) {
          faults.push_back(fmt::format("{}: parent {} missing", o.id, o.pid));
          continue;
        }
        want_path = parent->second->path + own;
      }
      if (o.path != want_path) {
        faults.push_back(fmt::format("{}: path {} != {}", o.id, o.path, want_path));
      }
      const auto depth = static_cast<int64_t>(std::count(o.path.begin(), o.path.end(), ','));
      if (o.order != depth)
        faults.push_back(fmt::format("{}: order {} != {}", o.id, o.order, depth));
      int64_t below = 0;
      for (const StoredOrganization& d : all) below += d.path.starts_with(o.path + ",") ? 1 : 0;
      if (o.children != below) {
        faults.push_back(fmt::format("{}: children_exists {} != {}", o.id, o.children, below));
      }
    }
    if (int64_t rows = Int("SELECT COUNT(*) FROM area_sum_relationships");
        rows != (int64_t)all.size()) {
      faults.push_back(fmt::format("{} counter rows for {} organizations", rows, all.size()));
    }
    if (int64_t dup =
            Int("SELECT COUNT(*) FROM (SELECT ipa_unique_id FROM area WHERE ipa_unique_id "
                "IS NOT NULL GROUP BY ipa_unique_id HAVING COUNT(*) > 1) d");
        dup != 0) {
      faults.push_back(fmt::format("{} outer ids stored more than once", dup));
    }
    return faults;
  }

 private:
  std::vector<StoredOrganization> Query(std::string_view where,
                                        std::initializer_list<db::Value> args) {
    const std::string sql = fmt::format(
        "SELECT a.id, a.name, a.path_id, a.path, a.`order`, IFNULL(a.pid, ''), a.is_deleted, "
        "IFNULL(s.children_exists, -1), IFNULL(s.terminal_user_sum, -1), "
        "IFNULL(s.terminal_host_sum, -1) FROM area a LEFT JOIN area_sum_relationships s ON "
        "s.area_id = a.id {} ORDER BY a.path_id",
        where);
    std::vector<StoredOrganization> out;
    Result<std::unique_ptr<db::Rows>> rows = db_->QueryxContext(ctx_, sql, args);
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows) return out;
    while ((*rows)->Next()) {
      StoredOrganization o;
      db::Dest d[] = {&o.id,  &o.name,       &o.path_id,  &o.path,  &o.order,
                      &o.pid, &o.is_deleted, &o.children, &o.users, &o.hosts};
      Error err = (*rows)->Scan(d);
      EXPECT_TRUE(err.ok()) << err.message();
      out.push_back(std::move(o));
    }
    EXPECT_TRUE((*rows)->Err().ok());
    (void)(*rows)->Close();
    return out;
  }

  Context ctx_;
  std::shared_ptr<db::DB> db_;
};

}  // namespace portix::e2e::api
