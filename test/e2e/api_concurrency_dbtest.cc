// Many clients upsert, move and rename organizations of one tree at the same time through the
// service binary; afterwards the stored tree is exactly consistent: every path is its parent's
// path plus its own path id, depths match, each organization has one counter row whose child
// count equals its subtree size, and no outer id is stored twice.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test/e2e/api_support.h"
#include "test/support/redis_server.h"

namespace portix::e2e::api {
namespace {

using ::testing::IsEmpty;

TEST(OrganizationConcurrencyTest, ConcurrentBatchesKeepTheTreeConsistent) {
  test::TestDatabase* tdb = test::TestDatabase::Get("portix_e2e_api_conc");
  ASSERT_NE(tdb, nullptr);
  Result<std::shared_ptr<db::DB>> handle = tdb->Open();
  ASSERT_TRUE(handle) << handle.error().message();
  Store store(*handle);
  Service service;
  const DatabaseAddress address = SharedDatabase(tdb->name());
  ASSERT_NO_FATAL_FAILURE(
      service.Start("", [&](int port) { return ServiceConfig(port, address, ""); }));

  constexpr int kClients = 8;
  constexpr int kOuterIds = 40;
  const auto until = std::chrono::steady_clock::now() + 4s;
  std::atomic<int> requests{0};
  std::atomic<int> items_ok{0};
  std::atomic<int> bad_answers{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 rng(1000 + c);
      auto outer = [&] { return fmt::format("o{}", rng() % kOuterIds); };
      auto parent = [&] { return rng() % 5 == 0 ? std::string("1") : outer(); };
      while (std::chrono::steady_clock::now() < until) {
        std::vector<Item> batch;
        const int kind = static_cast<int>(rng() % 3);
        const int size = kind == 2 ? 1 + static_cast<int>(rng() % 6) : 1;
        for (int i = 0; i < size; ++i) {
          const std::string id = outer();
          // Renames keep the parent an id already had less often than moves change it.
          batch.push_back({fmt::format("{}-{}", id, kind == 1 ? rng() % 3 : 0), id, parent()});
        }
        Answer a = Call("PUT", service.Url("/organizations/batch-upsert"), BatchBody(batch));
        ++requests;
        if (a.status != 200 || !a.body.is_object() || a.body["code"] != 0) {
          ++bad_answers;
          continue;
        }
        const nlohmann::json& data = a.body["data"];
        items_ok += data.contains("success") ? data["success"].get<int>() : size;
      }
    });
  }
  for (std::thread& t : clients) t.join();

  EXPECT_EQ(bad_answers.load(), 0);
  EXPECT_GT(items_ok.load(), kOuterIds) << "the run did some work";
  EXPECT_THAT(store.TreeFaults(), IsEmpty());
  RecordProperty("requests", requests.load());
}

TEST(OrganizationConcurrencyTest, TwoInstancesOnOneHostKeepEveryCreation) {
  test::TestDatabase* tdb = test::TestDatabase::Get("portix_e2e_api_conc");
  ASSERT_NE(tdb, nullptr);
  ASSERT_TRUE(tdb->Reset().ok());
  Result<std::shared_ptr<db::DB>> handle = tdb->Open();
  ASSERT_TRUE(handle) << handle.error().message();
  Store store(*handle);
  // Two instances on this host without a configured machine id, sharing Redis under a key
  // prefix of this test: both start from the machine id of the host's address.
  const DatabaseAddress address = SharedDatabase(tdb->name());
  const std::string lock_prefix = fmt::format("e2e-two-instances-{}:", getpid());
  auto config_for = [&](int port) {
    YAML::Node cfg = YAML::Load(ServiceConfig(port, address, ""));
    cfg["locker"]["redisKeyPrefix"] = lock_prefix;
    return test::ToYaml(cfg);
  };
  Service first;
  Service second;
  ASSERT_NO_FATAL_FAILURE(first.Start("", config_for));
  ASSERT_NO_FATAL_FAILURE(second.Start("", config_for));

  // Each step, every client of one instance sends a creation together with its twin client of
  // the other instance, so that both instances hand out ids in the same moments.
  constexpr int kClientsPerInstance = 4;
  constexpr int kSteps = 50;
  std::barrier step(2 * kClientsPerInstance);
  std::mutex failures_mu;
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  for (int c = 0; c < 2 * kClientsPerInstance; ++c) {
    clients.emplace_back([&, c] {
      Service& service = c < kClientsPerInstance ? first : second;
      for (int s = 0; s < kSteps; ++s) {
        step.arrive_and_wait();
        const std::string outer_id = fmt::format("c{}-{}", c, s);
        Answer a = Call("PUT", service.Url("/organizations/batch-upsert"),
                        BatchBody({{"Name " + outer_id, outer_id, "1"}}));
        if (a.status != 200 || !a.body.is_object() || a.body["code"] != 0 ||
            (a.body["data"].is_object() && a.body["data"].contains("errors"))) {
          std::lock_guard lock(failures_mu);
          failures.push_back(outer_id + ": " + a.raw);
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();

  constexpr int64_t kCreations = 2 * kClientsPerInstance * kSteps;
  EXPECT_THAT(failures, IsEmpty());
  EXPECT_EQ(store.Int("SELECT COUNT(*) FROM area WHERE ipa_unique_id LIKE 'c%'"), kCreations);
  EXPECT_EQ(store.Int("SELECT COUNT(*) FROM area WHERE name = CONCAT('Name ', ipa_unique_id)"),
            kCreations)
      << "every organization keeps the name it was created with";
  EXPECT_EQ(store.Int("SELECT children_exists FROM area_sum_relationships WHERE area_id = '1'"),
            kCreations);
  EXPECT_THAT(store.TreeFaults(), IsEmpty());

  // Each instance logged the machine id it claimed: two different ones.
  auto machine_id_of = [](Service& service) {
    constexpr std::string_view kClaimed = "this application will use uuid machine id: ";
    const std::string out = service.process()->Stdout();
    const size_t at = out.find(kClaimed);
    if (at == std::string::npos) return std::string();
    const size_t start = at + kClaimed.size();
    return out.substr(start, out.find(' ', start) - start);
  };
  const std::string first_id = machine_id_of(first);
  const std::string second_id = machine_id_of(second);
  EXPECT_FALSE(first_id.empty()) << first.process()->Stdout().substr(0, 3000);
  EXPECT_FALSE(second_id.empty()) << second.process()->Stdout().substr(0, 3000);
  EXPECT_NE(first_id, second_id);
  // The claims are released at stop.
  first.Stop();
  second.Stop();
  EXPECT_EQ(test::RedisCli(test::RequireEnv("PORTIX_TEST_REDIS_ADDR"), {"KEYS", lock_prefix + "*"}),
            "");
}

}  // namespace
}  // namespace portix::e2e::api
