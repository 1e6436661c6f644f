// Many clients upsert, move and rename organizations of one tree at the same time through the
// service binary; afterwards the stored tree is exactly consistent: every path is its parent's
// path plus its own path id, depths match, each organization has one counter row whose child
// count equals its subtree size, and no outer id is stored twice.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "test/e2e/api_support.h"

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

}  // namespace
}  // namespace portix::e2e::api
