// Uid numbers through the service binary's API, in the same run as their baselines:
//  - hash numbers: a batch of 10000 keys per request against the same hashing in a tight loop
//    (prints keys per second of both and the ratio loop/API);
//  - self-incrementing numbers: allocations per second (one row and one counter step each,
//    under the Redis lock), printed also as a ratio to the hash route's keys per second.
//
// Needs the test MariaDB and Redis: `scripts/services start`, then `set -a; .
// build/test-services.env; set +a` before running build-*/bin/uidnumber_bench.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/portix/service/uidnumber_hash.h"
#include "test/e2e/api2_support.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace api2 = portix::e2e::api2;

constexpr int kKeys = 10000;
constexpr int kRounds = 20;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  api2::Store store("portix_bench_uid");
  if (!store.ok() || !store.Reset().ok()) {
    std::fprintf(stderr, "no test database: start the test servers first\n");
    return 1;
  }
  auto options = [&](int type) {
    return api2::InstanceOptions{
        .database = store.name(),
        .redis_addr = portix::test::EnvOr("PORTIX_TEST_REDIS_ADDR", "127.0.0.1:6379"),
        .uid_type = type,
        .lock_prefix = fmt::format("bench-uid-{}:", getpid()),
        .log_level = "error",
    };
  };

  std::vector<std::string> keys;
  keys.reserve(kKeys);
  for (int i = 0; i < kKeys; ++i) keys.push_back(fmt::format("user-{:06}@example.org", i));

  // Hash numbers through the API.
  double api_rate = 0;
  {
    api2::Instance hash(options(2));
    hash.Start();
    const std::string body = nlohmann::json{{"keys", keys}}.dump();
    (void)api2::Call("POST", hash.Url("/calculate/uidnumber"), body);  // warm-up
    const auto start = Clock::now();
    for (int r = 0; r < kRounds; ++r) {
      api2::Answer a = api2::Call("POST", hash.Url("/calculate/uidnumber"), body);
      if (a.status != 200 || a.body["code"] != 0) {
        std::fprintf(stderr, "hash request failed: %s\n", a.raw.c_str());
        return 1;
      }
    }
    api_rate = kKeys * kRounds / Seconds(Clock::now() - start);
  }

  // The same hashing in a tight loop.
  uint64_t sink = 0;
  const auto start = Clock::now();
  for (int r = 0; r < kRounds; ++r) {
    for (const std::string& k : keys) {
      portix::Result<uint32_t> v = portix::service::HashUidNumber(k, 200000, 2147483647);
      sink += v ? *v : 0;
    }
  }
  const double loop_rate = kKeys * kRounds / Seconds(Clock::now() - start);

  // Self-incrementing allocations: batches of new keys.
  double alloc_rate = 0;
  {
    api2::Instance inc(options(0));
    inc.Start();
    constexpr int kBatches = 20;
    constexpr int kBatch = 100;
    const auto s = Clock::now();
    for (int b = 0; b < kBatches; ++b) {
      std::vector<std::string> fresh;
      for (int i = 0; i < kBatch; ++i) fresh.push_back(fmt::format("new-{}-{}", b, i));
      api2::Answer a = api2::Call("POST", inc.Url("/calculate/uidnumber"),
                                  nlohmann::json{{"keys", fresh}}.dump());
      if (a.status != 200 || a.body["code"] != 0) {
        std::fprintf(stderr, "self-increment request failed: %s\n", a.raw.c_str());
        return 1;
      }
    }
    alloc_rate = kBatches * kBatch / Seconds(Clock::now() - s);
  }

  std::printf("hash via API:          %12.0f keys/s\n", api_rate);
  std::printf("hash in a tight loop:  %12.0f keys/s (checksum %llu)\n", loop_rate,
              static_cast<unsigned long long>(sink));
  std::printf("ratio loop/API:        %12.1f\n", loop_rate / api_rate);
  std::printf("self-increment:        %12.0f allocations/s\n", alloc_rate);
  std::printf("ratio hash API/alloc:  %12.1f\n", api_rate / alloc_rate);
  return 0;
}
