#pragma once

// Helpers of the black-box tests of the uid-number and user routes: a running service binary on
// the test database and Redis, JSON calls to its API, and direct reads and writes of the store.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core-framework/middleware/database/database.h"
#include "test/e2e/e2e.h"
#include "test/support/http_client.h"
#include "test/support/redis_server.h"
#include "test/support/services.h"
#include "test/support/test_database.h"

namespace portix::e2e::api2 {

namespace db = framework::database;
using namespace std::chrono_literals;

inline constexpr std::string_view kPrefix = "/portix";

// Base64 of the hex text of AES-128-ECB (PKCS #7) under the key zero-padded to 16 bytes: the
// form of `application.user.init_password`.
inline std::string EncipherPassword(std::string_view plain, std::string_view key) {
  unsigned char k[16] = {};
  std::copy_n(key.data(), std::min<size_t>(key.size(), 16), k);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, k, nullptr);
  std::vector<unsigned char> out(plain.size() + 16);
  int n1 = 0;
  int n2 = 0;
  EVP_EncryptUpdate(ctx, out.data(), &n1, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  std::string hex;
  for (int i = 0; i < n1 + n2; ++i) hex += fmt::format("{:02x}", out[i]);
  std::string b64(4 * ((hex.size() + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                  reinterpret_cast<const unsigned char*>(hex.data()),
                                  static_cast<int>(hex.size()));
  b64.resize(static_cast<size_t>(len));
  return b64;
}

// How one service instance is configured.
struct InstanceOptions {
  std::string database;     // name of the test database
  std::string redis_addr;   // "host:port"
  int uid_type = 0;         // application.user.uidnumber_calcute_type
  std::string sdk_address;  // application.portix_sdk.address
  std::string lock_prefix;  // locker.redisKeyPrefix: keeps concurrent test binaries apart
  std::string log_level = "info";
  int64_t start_uid = 200000;
  int64_t max_uid = 2147483647;
  std::string request_timeout = "5m";  // timeout
};

// A service binary listening on a free loopback port, stopped with the object.
class Instance {
 public:
  explicit Instance(InstanceOptions o) : opts_(std::move(o)) {}
  ~Instance() { Stop(); }

  // Starts the binary and waits until its version route answers; fails the test otherwise.
  void Start() {
    port_ = test::FreeLoopbackPort();
    const std::string key = "api2-key";
    const std::string cfg = fmt::format(
        "listen_on: 127.0.0.1:{}\n"
        "url_prefix: {}\n"
        "timeout: {}\n"
        "log:\n"
        "  level: {}\n"
        "  output: stdout\n"
        "  format: json\n"
        "database:\n"
        "  driver: mysql\n"
        "  host: {}\n"
        "  port: {}\n"
        "  database: {}\n"
        "  username: {}\n"
        "  password: \"{}\"\n"
        "redis:\n"
        "  host: {}\n"
        "locker:\n"
        "  redisKeyPrefix: \"{}\"\n"
        "application:\n"
        "  portix_sdk:\n"
        "    address: \"{}\"\n"
        "  user:\n"
        "    password_key: {}\n"
        "    init_password: {}\n"
        "    uidnumber_calcute_type: {}\n"
        "    start_uid_number: {}\n"
        "    max_uid_number: {}\n",
        port_, kPrefix, opts_.request_timeout, opts_.log_level,
        test::RequireEnv("PORTIX_TEST_MYSQL_HOST"), test::RequireEnv("PORTIX_TEST_MYSQL_PORT"),
        opts_.database, test::RequireEnv("PORTIX_TEST_MYSQL_USER"),
        test::RequireEnv("PORTIX_TEST_MYSQL_PASSWORD"), opts_.redis_addr, opts_.lock_prefix,
        opts_.sdk_address, key, EncipherPassword("dev-pass", key), opts_.uid_type, opts_.start_uid,
        opts_.max_uid);
    const std::string path = dir_.Write("portix.yaml", cfg);
    proc_ = StartPortix(dir_, {"-f", path});
    ASSERT_NE(proc_, nullptr);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      test::HttpResponse r = test::HttpGet(Url("/version"));
      if (r.status == 200) return;
      if (proc_->Wait(0ms)) break;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the service did not come up\nstdout:\n"
           << proc_->Stdout() << "\nstderr:\n"
           << proc_->Stderr();
  }

  void Stop() {
    if (proc_ == nullptr) return;
    (void)proc_->Signal(SIGTERM);
    if (!proc_->Wait(15s)) (void)proc_->Signal(SIGKILL);
    proc_->Wait(5s);
  }

  std::string Base() const { return fmt::format("http://127.0.0.1:{}{}", port_, kPrefix); }
  std::string Url(std::string_view path) const { return Base() + std::string(path); }
  test::Process& process() { return *proc_; }

 private:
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

inline Answer Call(const std::string& method, const std::string& url, const std::string& body) {
  test::HttpResponse r = test::HttpDo(test::HttpRequest{
      .method = method,
      .url = url,
      .headers = {{"Content-Type", "application/json"}},
      .body = body,
      .timeout = std::chrono::seconds(60),
  });
  Answer a{.status = r.status, .body = nullptr, .raw = r.body};
  a.body = nlohmann::json::parse(r.body, nullptr, /*allow_exceptions=*/false);
  if (a.body.is_discarded()) a.body = nullptr;
  return a;
}

// Direct access to the test database of this binary.
class Store {
 public:
  explicit Store(std::string_view prefix) {
    tdb_ = test::TestDatabase::Get(prefix);
    if (tdb_ == nullptr) return;
    Result<std::shared_ptr<db::DB>> opened = tdb_->Open("mysql");
    EXPECT_TRUE(opened) << opened.error().message();
    if (opened) db_ = *opened;
  }
  bool ok() const { return db_ != nullptr; }
  const std::string& name() const { return tdb_->name(); }
  Error Reset() const { return tdb_->Reset(); }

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
  std::string Text(std::string_view sql, std::initializer_list<db::Value> args = {}) {
    std::string s;
    db::Dest d[] = {&s};
    db::Row row = db_->QueryRowxContext(ctx_, sql, args);
    Error err = row.Scan(d);
    EXPECT_TRUE(err.ok()) << sql << ": " << err.message();
    return s;
  }

  // An organization with its counter row; `parent_path` is the parent's path (",1" for the root).
  void AddOrganization(std::string_view id, int64_t path_id, std::string_view parent_id,
                       std::string_view parent_path) {
    const std::string path = fmt::format("{},{}", parent_path, path_id);
    Exec(
        "INSERT INTO area (id, ipa_unique_id, name, path_id, path, pid, is_deleted) VALUES "
        "(?, ?, ?, ?, ?, ?, 0)",
        {std::string(id), "outer-" + std::string(id), "org-" + std::string(id), path_id, path,
         std::string(parent_id)});
    Exec(
        "INSERT INTO area_sum_relationships (id, area_id, children_exists, terminal_user_sum, "
        "terminal_host_sum) VALUES (?, ?, 0, 0, 0)",
        {"sum-" + std::string(id), std::string(id)});
  }

  // A user with a stored password, `groups` group links and, unless `org` is empty, an
  // organization link whose count is added along `org_path` (the organization's stored path).
  void AddUser(std::string_view id, std::string_view account, std::string_view outer_id,
               std::string_view org, std::string_view org_path, int groups = 2) {
    Exec(
        "INSERT INTO terminal_user (id, uid, xrt_ipa_unique_id, display_name, is_enabled) VALUES "
        "(?, ?, ?, ?, 1)",
        {std::string(id), std::string(account), std::string(outer_id), std::string(account)});
    Exec(
        "INSERT INTO terminal_user_authorization (uid, auth_source, passwd, encrypt_type) "
        "VALUES (?, '', 'digest', 1)",
        {std::string(account)});
    for (int g = 0; g < groups; ++g) {
      Exec(
          "INSERT INTO terminal_user_group_relationships (id, terminal_user_id, group_id) "
          "VALUES (?, ?, ?)",
          {fmt::format("gl-{}-{}", id, g), std::string(id), fmt::format("g{}", g)});
    }
    Exec(
        "INSERT INTO terminal_user_role_relations (subject_type, subject_id, object_id) VALUES "
        "(1, ?, 'role-1')",
        {std::string(id)});
    if (org.empty()) return;
    Exec(
        "INSERT INTO terminal_user_area_relationships (id, terminal_user_id, area_id) VALUES "
        "(?, ?, ?)",
        {"ol-" + std::string(id), std::string(id), std::string(org)});
    Exec(
        "UPDATE area_sum_relationships SET terminal_user_sum = terminal_user_sum + 1 WHERE "
        "area_id IN (SELECT id FROM area WHERE ? LIKE CONCAT(path, ',%') OR path = ?)",
        {std::string(org_path), std::string(org_path)});
  }

  int64_t UserSum(std::string_view org) {
    return Int("SELECT terminal_user_sum FROM area_sum_relationships WHERE area_id = ?",
               {std::string(org)});
  }

  // Every organization whose terminal_user_sum differs from the number of user links in its
  // subtree, as "id: stored != counted".
  std::vector<std::string> CounterMismatches() {
    std::vector<std::string> out;
    Result<std::unique_ptr<db::Rows>> rows = db_->QueryxContext(
        ctx_,
        "SELECT a.id, s.terminal_user_sum, (SELECT COUNT(*) FROM terminal_user_area_relationships "
        "r JOIN area o ON o.id = r.area_id WHERE o.path = a.path OR o.path LIKE CONCAT(a.path, "
        "',%')) FROM area a JOIN area_sum_relationships s ON s.area_id = a.id ORDER BY a.id");
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows) return {"query failed"};
    while ((*rows)->Next()) {
      std::string id;
      int64_t stored = 0;
      int64_t counted = 0;
      db::Dest d[] = {&id, &stored, &counted};
      Error err = (*rows)->Scan(d);
      EXPECT_TRUE(err.ok()) << err.message();
      if (stored != counted) out.push_back(fmt::format("{}: {} != {}", id, stored, counted));
    }
    EXPECT_TRUE((*rows)->Err().ok());
    (void)(*rows)->Close();
    return out;
  }

 private:
  Context ctx_;
  test::TestDatabase* tdb_ = nullptr;
  std::shared_ptr<db::DB> db_;
};

}  // namespace portix::e2e::api2
