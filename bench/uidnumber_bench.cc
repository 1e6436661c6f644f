// Uid numbers through the service binary's API against baselines measured in the same run.
//
// Self-incrementing numbers: allocations per second through POST /calculate/uidnumber against a
// replay of the SQL statements of one allocation (key read, START TRANSACTION, counter read FOR
// UPDATE, INSERT, UPDATE, COMMIT) over one connection, on the same database and counter row.
// The replay runs in two forms: the statements alone, and with the lock's two Redis commands
// around each allocation (SET NX with expiry before, the compare-and-delete script after, through
// the service's Redis client), which every allocation must pay, so that API/(replay with lock)
// is the share the service's own work leaves. Each round runs, side by side and in alternating
// order:
//   - one client sending one new key per request, and the replay with the lock of as many
//     allocations;
//   - the same client again, and the replay without the lock;
//   - one client sending 100 new keys per request, and the replay without the lock;
//   - 32 clients at once sending 100 new keys each (aggregate allocations per second, compared
//     with one client sending one key per request; every answer must carry code 0 within 30 s).
// The ratios are printed as min/median/max over the rounds.
//
// Hash numbers: a batch of 10000 keys per request against the same hashing in a tight loop.
//
// Each round also sends one key per request to an instance of the hash strategy, which answers
// through the same route without the database or Redis: the time of a request to it is what the
// HTTP exchange itself costs (client, connection, routing, JSON, access line), and the
// self-incrementing request's time beyond it is set beside the replay's time per allocation.
//
// PORTIX_BENCH_BASELINE names another build of the service binary (say, of the commit before a
// change): it then runs beside this tree's on the same database, and each round also measures it
// with one key per request, in alternating order with the others, so that the two builds are
// compared in the same run. With the second argument `one-key` only the loads of one key per
// request run (no hash numbers, no 100-key requests, no concurrent clients).
//
// Needs the test MariaDB and Redis: `scripts/services start`, then `set -a;
// . build/test-services.env; set +a` before running build/bin/uidnumber_bench [rounds=5]
// [one-key]. MariaDB's general log stays as the server has it (off) for both sides.
// PORTIX_BENCH_BINARY names another build of the service binary to measure instead of this
// tree's.
#include <curl/curl.h>
#include <fmt/format.h>
#include <mysql.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/keep_alive_client.h"
#include "bench/stats.h"
#include "internal/portix/service/uidnumber_hash.h"
#include "pkg/base/timefmt.h"
#include "pkg/cache/redis_cache.h"
#include "test/support/http_client.h"
#include "test/support/process.h"
#include "test/support/service_config.h"
#include "test/support/test_database.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kHashKeys = 10000;
constexpr int kHashRounds = 20;
constexpr int kSingleRequests = 1000;  // one key each, per round
constexpr int kBatchKeys = 100;
constexpr int kBatchRequests = 10;  // per round
constexpr int kClients = 32;
constexpr auto kAnswerWithin = std::chrono::seconds(30);

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Ends the run with exit code 1 by unwinding through main, so the service instances are stopped
// on the way out (std::exit would leave them running).
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "uidnumber_bench: %s\n", what.c_str());
  throw std::runtime_error(what);
}

// The service binary on the test database and Redis, with its uid-number strategy `uid_type`;
// stopped, and its folder removed, when the object goes away.
class Service {
 public:
  // `binary` empty: this tree's (or PORTIX_BENCH_BINARY's); `name` sets its own lock key apart.
  Service(const std::string& database, int uid_type, std::string binary = {},
          std::string_view name = "api") {
    char tmpl[] = "/tmp/portix-bench-uid-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) Die("mkdtemp failed");
    dir_ = tmpl;
    port_ = portix::test::FreeLoopbackPort();
    YAML::Node cfg = portix::test::WorkingConfig(port_, database, "bench-key");
    cfg["url_prefix"] = "/portix";
    cfg["log"]["level"] = "error";
    cfg["log"]["output"] = "stdout";
    cfg["log"]["format"] = "json";
    cfg["locker"]["redisKeyPrefix"] = fmt::format("bench-uid-{}-{}:", getpid(), name);
    cfg["application"]["user"]["uidnumber_calcute_type"] = uid_type;
    const std::string path = dir_ + "/portix.yaml";
    std::ofstream(path) << portix::test::ToYaml(cfg);
    portix::test::ProcessOptions o;
    const char* other = std::getenv("PORTIX_BENCH_BINARY");
    o.path = !binary.empty() ? binary : other != nullptr && *other != '\0' ? other : PORTIX_BINARY;
    o.args = {"-f", path};
    o.dir = dir_;
    o.env = {{"PATH", "/usr/bin:/bin"}};
    auto p = portix::test::Process::Start(o);
    if (!p) Die("the service did not start: " + p.error().message());
    proc_ = std::move(*p);
    for (int i = 0; i < 600; ++i) {
      if (portix::test::HttpGet(Url("/version")).status == 200) return;
      if (proc_->Wait(0ms)) break;
      std::this_thread::sleep_for(50ms);
    }
    Die("the service did not come up:\n" + proc_->Stderr());
  }
  ~Service() {
    (void)proc_->Signal(SIGTERM);
    if (!proc_->Wait(20s)) (void)proc_->Signal(SIGKILL);
    proc_->Wait(5s);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::string Url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}/portix{}", port_, path);
  }

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<portix::test::Process> proc_;
};

// POSTs `body`; true when the answer is 200 with code 0. `failure` gets the answer otherwise.
bool Post(portix::bench::KeepAliveClient& client, const std::string& url, const std::string& body,
          std::string* failure) {
  const long status = client.Send("POST", url, body);
  if (status == 200 && client.body().starts_with("{\"code\":0,")) return true;
  *failure = status == 0 ? client.error() : fmt::format("{} {}", status, client.body());
  return false;
}

// The statements of one self-incrementing allocation, as the service runs them, with their
// values written inline, over one connection of the mariadb client library.
class Replay {
 public:
  explicit Replay(const portix::framework::database::Config& cfg) : m_(mysql_init(nullptr)) {
    mysql_optionsv(m_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    ok_ = mysql_real_connect(m_, cfg.Host.c_str(), cfg.Username.c_str(), cfg.Password.c_str(),
                             cfg.Database.c_str(), cfg.Port, nullptr, 0) != nullptr;
  }
  ~Replay() { mysql_close(m_); }
  Replay(const Replay&) = delete;
  Replay& operator=(const Replay&) = delete;

  bool ok() const { return ok_; }
  std::string error() const { return mysql_error(m_); }

  // Takes and frees a lock key of Redis around each allocation, with the commands the service's
  // lock sends.
  void LockThrough(std::shared_ptr<portix::cache::RedisCache> redis, std::string lock_key) {
    redis_ = std::move(redis);
    lock_key_ = std::move(lock_key);
  }
  bool locked() const { return redis_ != nullptr; }

  // Allocates the next number for `key` (which has no number yet); false on any failure.
  bool Allocate(const std::string& key) {
    if (redis_ == nullptr) return AllocateUnlocked(key);
    const portix::Context ctx = portix::Context::Background();
    const std::string value = portix::FormatRFC3339Nano(std::chrono::system_clock::now());
    portix::Result<bool> taken = redis_->SetNX(ctx, lock_key_, value, std::chrono::seconds(5));
    if (!taken || !*taken) return false;
    const bool ok = AllocateUnlocked(key);
    return redis_->Eval(ctx, kCompareAndDelete, {lock_key_}, {value}).has_value() && ok;
  }

 private:
  // The lock's compare-and-delete, as the service sends it.
  static constexpr std::string_view kCompareAndDelete = R"(local v = redis.call('GET', KEYS[1])
if v == ARGV[1] then redis.call('DEL', KEYS[1]) end
return v)";

  bool AllocateUnlocked(const std::string& key) {
    const std::string k = Quote(key);
    std::string own;
    if (!Run(fmt::format("SELECT uid_number ,next_uid_number FROM uid_number_recorder WHERE uid "
                         "= {}",
                         k),
             nullptr)) {
      return false;
    }
    std::string next;
    if (!Run("START TRANSACTION", nullptr) ||
        !Run("SELECT uid_number ,next_uid_number FROM uid_number_recorder WHERE uid = '0' FOR "
             "UPDATE",
             &next) ||
        next.empty()) {
      return false;
    }
    const long long n = std::stoll(next);
    return Run(fmt::format("INSERT INTO uid_number_recorder(uid, uid_number) VALUES ({}, {})", k,
                           Quote(next)),
               nullptr) &&
           Run(fmt::format("UPDATE uid_number_recorder SET next_uid_number = {} WHERE uid = '0'",
                           Quote(std::to_string(n + 1))),
               nullptr) &&
           Run("COMMIT", nullptr);
  }

  std::string Quote(const std::string& s) {
    std::string out(s.size() * 2 + 3, '\0');
    out[0] = '\'';
    const unsigned long n = mysql_real_escape_string(m_, out.data() + 1, s.data(), s.size());
    out.resize(n + 1);
    out.push_back('\'');
    return out;
  }

  // Runs one statement and reads its whole answer; `second_column` gets the first row's second
  // column when given.
  bool Run(const std::string& sql, std::string* second_column) {
    if (mysql_real_query(m_, sql.data(), sql.size()) != 0) return false;
    MYSQL_RES* res = mysql_store_result(m_);
    if (res == nullptr) return mysql_field_count(m_) == 0;
    if (MYSQL_ROW row = mysql_fetch_row(res); row != nullptr && second_column != nullptr) {
      const unsigned long* lengths = mysql_fetch_lengths(res);
      if (row[1] != nullptr) second_column->assign(row[1], lengths[1]);
    }
    mysql_free_result(res);
    return true;
  }

  MYSQL* m_;
  bool ok_ = false;
  std::shared_ptr<portix::cache::RedisCache> redis_;
  std::string lock_key_;
};

using portix::bench::Stats;
using portix::bench::Summarise;

std::string KeysBody(const std::string& prefix, int count) {
  nlohmann::json keys = nlohmann::json::array();
  for (int i = 0; i < count; ++i) keys.push_back(fmt::format("{}-{}", prefix, i));
  return nlohmann::json{{"keys", keys}}.dump();
}

// Hash numbers: the API against the same hashing in a tight loop.
void HashNumbers(const std::string& database) {
  std::vector<std::string> keys;
  keys.reserve(kHashKeys);
  for (int i = 0; i < kHashKeys; ++i) keys.push_back(fmt::format("user-{:06}@example.org", i));
  Service hash(database, 2);
  const std::string url = hash.Url("/calculate/uidnumber");
  const std::string body = nlohmann::json{{"keys", keys}}.dump();
  portix::bench::KeepAliveClient client;
  std::string failure;
  if (!Post(client, url, body, &failure)) Die("hash request failed: " + failure);  // warm-up
  Clock::time_point start = Clock::now();
  for (int r = 0; r < kHashRounds; ++r) {
    if (!Post(client, url, body, &failure)) Die("hash request failed: " + failure);
  }
  const double api_rate = kHashKeys * kHashRounds / Seconds(Clock::now() - start);

  uint64_t sink = 0;
  start = Clock::now();
  for (int r = 0; r < kHashRounds; ++r) {
    for (const std::string& k : keys) {
      portix::Result<uint32_t> v = portix::service::HashUidNumber(k, 200000, 2147483647);
      sink += v ? *v : 0;
    }
  }
  const double loop_rate = kHashKeys * kHashRounds / Seconds(Clock::now() - start);
  std::printf("hash numbers, %d keys per request (checksum %llu)\n", kHashKeys,
              static_cast<unsigned long long>(sink));
  std::printf("  API %.0f keys/s, tight loop %.0f keys/s, loop/API %.1f\n\n", api_rate, loop_rate,
              loop_rate / api_rate);
}

}  // namespace

int main(int argc, char** argv) try {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const bool one_key_only = argc > 2 && std::string_view(argv[2]) == "one-key";
  const char* baseline_env = std::getenv("PORTIX_BENCH_BASELINE");
  const std::string baseline_binary = baseline_env != nullptr ? baseline_env : "";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  portix::test::TestDatabase* tdb = portix::test::TestDatabase::Get("portix_bench_uid");
  if (tdb == nullptr || !tdb->Reset().ok()) Die("no test database: start the test servers first");
  const portix::framework::database::Config db = tdb->Config();

  if (!one_key_only) HashNumbers(tdb->name());

  Service service(tdb->name(), 0);
  const std::string url = service.Url("/calculate/uidnumber");
  Service hash_service(tdb->name(), 2, {}, "hash");
  const std::string hash_url = hash_service.Url("/calculate/uidnumber");
  std::unique_ptr<Service> baseline;
  std::string baseline_url;
  if (!baseline_binary.empty()) {
    baseline = std::make_unique<Service>(tdb->name(), 0, baseline_binary, "baseline");
    baseline_url = baseline->Url("/calculate/uidnumber");
  }
  Replay replay(db);
  if (!replay.ok()) Die("replay connection: " + replay.error());
  Replay locked_replay(db);
  if (!locked_replay.ok()) Die("replay connection: " + locked_replay.error());
  {
    portix::cache::Config rc;
    if (const char* addr = std::getenv("PORTIX_TEST_REDIS_ADDR"); addr != nullptr) rc.host = addr;
    portix::Result<std::shared_ptr<portix::cache::RedisCache>> redis =
        portix::cache::NewRedisClient(rc);
    if (!redis) Die("redis client: " + redis.error().message());
    locked_replay.LockThrough(*redis, fmt::format("bench-uid-replay-{}:lock", getpid()));
  }
  portix::bench::KeepAliveClient client;
  portix::bench::KeepAliveClient baseline_client;
  portix::bench::KeepAliveClient hash_client;
  int serial = 0;  // keeps every key of the run new

  // The three API loads and the replay; each returns allocations per second.
  auto single_on = [&](portix::bench::KeepAliveClient& on, const std::string& to) {
    std::vector<std::string> bodies;
    for (int i = 0; i < kSingleRequests; ++i)
      bodies.push_back(KeysBody(fmt::format("s{}", serial++), 1));
    std::string failure;
    const Clock::time_point start = Clock::now();
    for (const std::string& b : bodies) {
      if (!Post(on, to, b, &failure)) Die("one-key request failed: " + failure);
    }
    return kSingleRequests / Seconds(Clock::now() - start);
  };
  auto api_single = [&] { return single_on(client, url); };
  auto baseline_single = [&] { return single_on(baseline_client, baseline_url); };
  auto hash_single = [&] { return single_on(hash_client, hash_url); };
  auto api_batch = [&] {
    std::vector<std::string> bodies;
    for (int i = 0; i < kBatchRequests; ++i) {
      bodies.push_back(KeysBody(fmt::format("b{}", serial++), kBatchKeys));
    }
    std::string failure;
    const Clock::time_point start = Clock::now();
    for (const std::string& b : bodies) {
      if (!Post(client, url, b, &failure)) Die("100-key request failed: " + failure);
    }
    return kBatchRequests * kBatchKeys / Seconds(Clock::now() - start);
  };
  double slowest_answer = 0;
  auto api_clients = [&] {
    std::vector<std::string> bodies;
    for (int i = 0; i < kClients; ++i) {
      bodies.push_back(KeysBody(fmt::format("c{}", serial++), kBatchKeys));
    }
    std::vector<std::unique_ptr<portix::bench::KeepAliveClient>> clients;
    for (int i = 0; i < kClients; ++i)
      clients.push_back(std::make_unique<portix::bench::KeepAliveClient>());
    std::vector<std::string> failures(kClients);
    std::vector<double> took(kClients);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        const Clock::time_point s = Clock::now();
        if (!Post(*clients[i], url, bodies[i], &failures[i]) && failures[i].empty()) {
          failures[i] = "failed";
        }
        took[i] = Seconds(Clock::now() - s);
      });
    }
    const Clock::time_point start = Clock::now();
    go = true;
    for (std::thread& t : threads) t.join();
    const double seconds = Seconds(Clock::now() - start);
    for (int i = 0; i < kClients; ++i) {
      if (!failures[i].empty()) Die("a concurrent request failed: " + failures[i]);
      slowest_answer = std::max(slowest_answer, took[i]);
    }
    if (slowest_answer > std::chrono::duration<double>(kAnswerWithin).count()) {
      Die(fmt::format("a concurrent request took {:.1f} s", slowest_answer));
    }
    return kClients * kBatchKeys / seconds;
  };
  auto replay_on = [&](Replay& on, int n) {
    std::vector<std::string> keys;
    for (int i = 0; i < n; ++i) keys.push_back(fmt::format("r{}", serial++));
    const Clock::time_point start = Clock::now();
    for (const std::string& k : keys) {
      if (!on.Allocate(k)) {
        Die(fmt::format("{} failed: {}", on.locked() ? "replay with lock" : "replay", on.error()));
      }
    }
    return n / Seconds(Clock::now() - start);
  };
  auto replay_n = [&](int n) { return replay_on(replay, n); };
  auto locked_n = [&](int n) { return replay_on(locked_replay, n); };

  // Warm-up: connections, prepared statements and the server's caches on both sides.
  api_single();
  if (baseline) baseline_single();
  hash_single();
  if (!one_key_only) api_batch();
  replay_n(kSingleRequests);
  locked_n(kSingleRequests);

  std::vector<double> single, single_replay, batch, batch_replay, many, locked, single_locked;
  std::vector<double> single_ratio, batch_ratio, many_ratio, single_locked_ratio,
      batch_locked_ratio;
  std::vector<double> base_single, base_locked_ratio, api_base_ratio;
  // Microseconds per allocation: the API's beyond the HTTP exchange, the replay's with the lock,
  // and the difference.
  std::vector<double> floor_us, beyond_us, replay_us, extra_us;
  for (int r = 0; r < rounds; ++r) {
    // Alternate which side goes first, so drift during a round favours neither.
    const bool api_first = r % 2 == 0;
    double a, b;
    // One key per request against the replay with the lock's commands: the pair the goal is on.
    // The baseline build, when there is one, runs between them, so that each build follows the
    // replay in every other round.
    double base = 0;
    double floor = 0;
    if (api_first) {
      a = api_single();
      if (baseline) base = baseline_single();
      floor = hash_single();
      b = locked_n(kSingleRequests);
    } else {
      b = locked_n(kSingleRequests);
      floor = hash_single();
      if (baseline) base = baseline_single();
      a = api_single();
    }
    floor_us.push_back(1e6 / floor);
    beyond_us.push_back(1e6 / a - 1e6 / floor);
    replay_us.push_back(1e6 / b);
    extra_us.push_back(1e6 / a - 1e6 / floor - 1e6 / b);
    single_locked.push_back(a);
    locked.push_back(b);
    single_locked_ratio.push_back(a / b);
    if (baseline) {
      base_single.push_back(base);
      base_locked_ratio.push_back(base / b);
      api_base_ratio.push_back(a / base);
    }
    if (api_first) {
      a = api_single();
      b = replay_n(kSingleRequests);
    } else {
      b = replay_n(kSingleRequests);
      a = api_single();
    }
    single.push_back(a);
    single_replay.push_back(b);
    single_ratio.push_back(a / b);
    if (one_key_only) continue;
    if (api_first) {
      a = api_batch();
      b = replay_n(kBatchRequests * kBatchKeys);
    } else {
      b = replay_n(kBatchRequests * kBatchKeys);
      a = api_batch();
    }
    batch.push_back(a);
    batch_replay.push_back(b);
    batch_ratio.push_back(a / b);
    batch_locked_ratio.push_back(a / locked.back());
    const double m = api_clients();
    many.push_back(m);
    many_ratio.push_back(m / single.back());
  }

  auto line = [](const char* what, const std::vector<double>& v, const char* unit) {
    const Stats s = Summarise(v);
    std::printf("  %-42s min %9.3f  median %9.3f  max %9.3f %s\n", what, s.min, s.median, s.max,
                unit);
  };
  std::printf("self-incrementing numbers, %d rounds\n", rounds);
  line("API, 1 client, 1 key per request", single_locked, "allocations/s");
  if (baseline) line("baseline API, 1 client, 1 key per request", base_single, "allocations/s");
  line("replay with the lock's Redis commands", locked, "allocations/s");
  line("API, 1 client, 1 key per request", single, "allocations/s");
  line("replay without the lock beside it", single_replay, "allocations/s");
  if (!one_key_only) line("API, 1 client, 100 keys per request", batch, "allocations/s");
  if (!one_key_only) {
    line("replay without the lock beside it", batch_replay, "allocations/s");
    line("API, 32 clients, 100 keys each", many, "allocations/s");
  }
  std::printf("ratios to the replay with the lock's Redis commands (goal >= 0.8)\n");
  line("API/(replay with lock), 1 key per request", single_locked_ratio, "");
  if (baseline) line("baseline API/(replay with lock), 1 key per request", base_locked_ratio, "");
  if (!one_key_only) line("API/(replay with lock), 100 keys per request", batch_locked_ratio, "");
  if (baseline) {
    std::printf("this build against the baseline build, 1 key per request\n");
    line("API/(baseline API)", api_base_ratio, "");
  }
  std::printf("where a request's time goes, 1 key per request\n");
  line("HTTP exchange (hash strategy, same route)", floor_us, "us");
  line("self-incrementing request beyond it", beyond_us, "us");
  line("replay with the lock, per allocation", replay_us, "us");
  line("the service's own beyond the replay", extra_us, "us");
  std::printf("ratios to the replay without the lock (its round trips count against the API)\n");
  line("API/replay, 1 key per request", single_ratio, "");
  if (one_key_only) return 0;
  line("API/replay, 100 keys per request", batch_ratio, "");
  std::printf("concurrent clients (goal >= 1.0)\n");
  line("32 clients / 1 client with 1 key per request", many_ratio, "");
  std::printf("slowest answer of the concurrent requests: %.2f s (all code 0)\n", slowest_answer);
  return 0;
} catch (const std::exception&) {
  return 1;
}
