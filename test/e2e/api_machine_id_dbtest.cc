// The machine id of the service binary's ids while Redis, where it is claimed, fails (a private
// Redis of the test, stopped and restarted empty): creations fail at once instead of waiting for
// Redis, writes that need no new id go on, creations work again once the claim is taken again,
// and two instances never hand out ids under the same machine id.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test/e2e/api_support.h"
#include "test/support/redis_server.h"

namespace portix::e2e::api {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The item errors of a batch answer ("{}" when every item succeeded).
const nlohmann::json& ItemErrors(const Answer& a) {
  static const nlohmann::json kNone = nlohmann::json::object();
  if (!a.body.is_object() || !a.body["data"].is_object() || !a.body["data"].contains("errors")) {
    return kNone;
  }
  return a.body["data"]["errors"];
}

class MachineIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tdb_ = test::TestDatabase::Get("portix_e2e_machine_id");
    ASSERT_NE(tdb_, nullptr);
    ASSERT_TRUE(tdb_->Reset().ok());
    Result<std::shared_ptr<db::DB>> handle = tdb_->Open();
    ASSERT_TRUE(handle) << handle.error().message();
    store_ = std::make_unique<Store>(*handle);
    redis_ = test::RedisProcess::StartServer();
    ASSERT_NE(redis_, nullptr);
  }

  // A configuration on this test's database and Redis, without a machine id, with a request
  // time-out of 10 s.
  YAML::Node Config(int port) const {
    YAML::Node cfg =
        YAML::Load(ServiceConfig(port, SharedDatabase(tdb_->name()), "", "info", "10s"));
    cfg["redis"]["host"] = redis_->addr();
    return cfg;
  }

  // One batch of organizations; the client waits well past the service's request time-out.
  static Answer Upsert(Service& service, const std::vector<Item>& items) {
    return Call("PUT", service.Url("/organizations/batch-upsert"), BatchBody(items),
                "application/json", 30s);
  }

  // Creates organizations under the root (outer ids `stem`0, `stem`1, ...) until one succeeds,
  // at most for `limit`; every answer must be code 0, a failed item only for want of a machine
  // id. True once one succeeded.
  static bool CreateUntilOneSucceeds(Service& service, const std::string& stem,
                                     std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
      const std::string outer_id = fmt::format("{}{}", stem, i);
      Answer a = Upsert(service, {{"Name " + outer_id, outer_id, "1"}});
      EXPECT_EQ(a.status, 200) << a.raw << a.error;
      EXPECT_EQ(a.body["code"], 0) << a.raw;
      if (ItemErrors(a).empty()) return true;
      EXPECT_THAT(a.raw, HasSubstr("machine id")) << "an item fails only for want of a machine id";
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  test::TestDatabase* tdb_ = nullptr;
  std::unique_ptr<Store> store_;
  std::unique_ptr<test::RedisProcess> redis_;
};

TEST_F(MachineIdTest, CreationsFailAtOnceWhileRedisIsDownOtherWritesGoOnAndCreationsResume) {
  Service service;
  ASSERT_NO_FATAL_FAILURE(service.Start("", [&](int port) { return test::ToYaml(Config(port)); }));
  Answer first = Upsert(service, {{"A", "a", "1"}, {"P", "p", "1"}});
  ASSERT_EQ(ItemErrors(first), nlohmann::json::object()) << first.raw;

  redis_->Stop();
  // Creations go on while the claim is still known to be held; once it is not, a creation's
  // item fails in its answer (never a request that waits for Redis until its time-out).
  const auto stopped = std::chrono::steady_clock::now();
  Answer failed;
  for (int i = 0; std::chrono::steady_clock::now() < stopped + 30s; ++i) {
    const std::string outer_id = fmt::format("d{}", i);
    failed = Upsert(service, {{"Name " + outer_id, outer_id, "1"}});
    ASSERT_EQ(failed.status, 200) << failed.raw << failed.error;
    ASSERT_EQ(failed.body["code"], 0) << failed.raw;
    if (!ItemErrors(failed).empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(ItemErrors(failed).empty()) << "creations still succeed 30 s after Redis stopped";
  EXPECT_THAT(failed.raw, HasSubstr("machine id")) << "the error says why";
  RecordProperty("creations_failed_after_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - stopped)
                                    .count()));
  EXPECT_TRUE(service.process()->WaitForStdout("machine id", 0ms)) << "the reason is logged";

  // A rename and a move need no new id and succeed; in the same batch a creation fails.
  for (const Item& item : {Item{"A renamed", "a", "1"}, Item{"A renamed", "a", "p"}}) {
    SCOPED_TRACE(item.parent_outer_id);
    Answer a = Upsert(service, {item, {"New", "new", "1"}});
    ASSERT_EQ(a.status, 200) << a.raw << a.error;
    EXPECT_EQ(a.body["code"], 0) << a.raw;
    EXPECT_EQ(a.body["data"]["success"], 1) << a.raw;
    EXPECT_TRUE(ItemErrors(a).contains("new")) << a.raw;
  }
  const StoredOrganization a = store_->ByOuterId("a").value_or(StoredOrganization{});
  EXPECT_EQ(a.name, "A renamed");
  EXPECT_EQ(a.pid, store_->ByOuterId("p").value_or(StoredOrganization{}).id);

  // Redis is back (empty): the claim is taken again in the background and creations succeed.
  ASSERT_TRUE(redis_->Restart());
  EXPECT_TRUE(CreateUntilOneSucceeds(service, "r", 30s)) << service.process()->Stdout();
  EXPECT_THAT(store_->TreeFaults(), IsEmpty());
}

TEST_F(MachineIdTest, StartsWithoutRedisWhenThePingOnConnectIsDisabled) {
  redis_->Stop();
  Service service;
  ASSERT_NO_FATAL_FAILURE(service.Start("", [&](int port) {
    YAML::Node cfg = Config(port);
    cfg["redis"]["disable_ping_on_connect"] = true;
    return test::ToYaml(cfg);
  }));
  Answer a = Upsert(service, {{"A", "a", "1"}});
  ASSERT_EQ(a.status, 200) << a.raw << a.error;
  EXPECT_EQ(a.body["code"], 0) << a.raw;
  EXPECT_THAT(a.raw, HasSubstr("machine id"));

  ASSERT_TRUE(redis_->Restart());
  EXPECT_TRUE(CreateUntilOneSucceeds(service, "r", 30s)) << service.process()->Stdout();
  EXPECT_TRUE(service.process()->WaitForStdout("this application will use uuid machine id: ", 0ms));
  EXPECT_THAT(store_->TreeFaults(), IsEmpty());
}

TEST_F(MachineIdTest, RedisRestartedEmptyNeverLetsTwoInstancesShareAMachineId) {
  // Both instances run on this host: both start their claim from the same number.
  auto config = [&](int port) { return test::ToYaml(Config(port)); };
  Service first;
  ASSERT_NO_FATAL_FAILURE(first.Start("", config));
  ASSERT_TRUE(CreateUntilOneSucceeds(first, "before", 30s));

  // Redis loses every claim; a second instance starts at once and claims a number while the
  // first one still holds it in its memory.
  ASSERT_TRUE(redis_->Restart());
  const auto restarted = std::chrono::steady_clock::now();
  Service second;
  ASSERT_NO_FATAL_FAILURE(second.Start("", config));

  // Each step, every client of one instance sends a creation together with its twin client of
  // the other instance, so that both hand out ids in the same moments, for longer than the
  // first instance used to trust a claim it had not renewed.
  constexpr int kClientsPerInstance = 4;
  std::barrier step(2 * kClientsPerInstance);
  std::atomic<bool> go_on{true};
  std::mutex mu;
  std::vector<std::string> failures;  // guarded by mu
  int created[2] = {0, 0};            // guarded by mu
  std::vector<std::thread> clients;
  for (int c = 0; c < 2 * kClientsPerInstance; ++c) {
    clients.emplace_back([&, c] {
      const int instance = c < kClientsPerInstance ? 0 : 1;
      Service& service = instance == 0 ? first : second;
      for (int s = 0;; ++s) {
        // The first client decides for all whether another step runs.
        step.arrive_and_wait();
        if (c == 0) go_on = std::chrono::steady_clock::now() < restarted + 12s;
        step.arrive_and_wait();
        if (!go_on) return;
        const std::string outer_id = fmt::format("c{}-{}", c, s);
        Answer a = Upsert(service, {{"Name " + outer_id, outer_id, "1"}});
        std::lock_guard lock(mu);
        if (a.status != 200 || a.body["code"] != 0) {
          failures.push_back(outer_id + ": " + a.raw + a.error);
        } else if (ItemErrors(a).empty()) {
          ++created[instance];
        } else if (a.raw.find("machine id") == std::string::npos) {
          // Only the want of a machine id may fail an item (never a duplicate key).
          failures.push_back(outer_id + ": " + a.raw);
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_THAT(failures, IsEmpty());
  RecordProperty("created_first", created[0]);
  RecordProperty("created_second", created[1]);
  EXPECT_EQ(store_->Int("SELECT COUNT(*) FROM area WHERE ipa_unique_id LIKE 'c%'"),
            created[0] + created[1]);

  // Both create again, and every creation that succeeded is stored.
  EXPECT_TRUE(CreateUntilOneSucceeds(first, "after", 30s)) << first.process()->Stdout();
  EXPECT_TRUE(CreateUntilOneSucceeds(second, "after2-", 30s)) << second.process()->Stdout();
  EXPECT_THAT(store_->TreeFaults(), IsEmpty());
}

}  // namespace
}  // namespace portix::e2e::api
