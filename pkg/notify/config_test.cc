// The runtime facilities' sections through the configuration loader: keys, defaults,
// environment and flag names, and the list of notification entries.

#include "pkg/notify/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "pkg/conf/loader.h"
#include "pkg/singleflight/config.h"
#include "pkg/synctask/config.h"
#include "pkg/tasker/config.h"
#include "pkg/timeutil/config.h"

namespace portix {
namespace {

using namespace std::chrono_literals;

// The sections as the service's record holds them.
struct Root {
  // File keys come from .key in Describe, but environment and flag names come from these field
  // names: NOTIFY_MANAGER_CONF_TIMEOUT and -task_manager_conf-timeout in the tests below.
  timeutil::Config time_wheel_conf;
  singleflight::Config single_flight_conf;
  synctask::SyncTaskManagerConfig notify_manager_conf;
  notify::NotifyConfig notify_conf;
  tasker::TaskManagerConfig task_manager_conf;
};

template <class V>
void Describe(V& v, Root& c) {
  v(conf::FieldInfo{.field = "TimeWheelConf", .key = "time_wheel"}, c.time_wheel_conf);
  v(conf::FieldInfo{.field = "SingleFlightConf", .key = "single_flight"}, c.single_flight_conf);
  v(conf::FieldInfo{.field = "NotifyManagerConf", .key = "notifyManager"}, c.notify_manager_conf);
  v(conf::FieldInfo{.field = "NotifyConf", .key = "notify"}, c.notify_conf);
  v(conf::FieldInfo{.field = "TaskManagerConf", .key = "task_manager"}, c.task_manager_conf);
}

// Each test writes its YAML into its own directory. mkdtemp replaces the XXXXXX in place, and
// TearDown removes the directory.
class SectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/portix-sections-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Passes "-f <path>" first, then any extra flags. Variables are looked up in env_, not in the
  // process environment, so tests neither read nor change the real one. Loader output is
  // discarded.
  Result<Root> Load(const std::string& yaml, std::map<std::string, std::string> env = {},
                    std::vector<std::string> flags = {}) {
    const std::string path = dir_ + "/c.yaml";
    std::ofstream(path) << yaml;
    conf::LoadOptions o;
    o.args = {"-f", path};
    o.args.insert(o.args.end(), flags.begin(), flags.end());
    // Stored in the fixture so that the c_str() pointers handed to the loader stay valid for as
    // long as the loader might read them.
    env_ = std::move(env);
    o.getenv = [this](const char* name) -> const char* {
      auto it = env_.find(name);
      return it == env_.end() ? nullptr : it->second.c_str();
    };
    o.output = [](std::string_view) {};
    return conf::Load<Root>(o);
  }

  std::string dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(SectionsTest, Defaults) {
  // An empty file sets no keys, so every field must come out at its Describe default.
  Result<Root> r = Load("");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->time_wheel_conf.maximum_timespan, 6h);
  EXPECT_EQ(r->time_wheel_conf.minimum_quantity, 10ms);
  EXPECT_EQ(r->single_flight_conf.default_timeout, 1s);
  EXPECT_EQ(r->notify_manager_conf.retry, 1);
  EXPECT_EQ(r->notify_manager_conf.timeout, 30s);
  EXPECT_EQ(r->notify_manager_conf.retry_interval, 10ms);
  EXPECT_EQ(r->notify_conf.driver, "url");
  EXPECT_EQ(r->notify_conf.timeout, 10s);
  EXPECT_TRUE(r->notify_conf.entries.empty());
  EXPECT_FALSE(r->notify_conf.mock);
  EXPECT_EQ(r->task_manager_conf.reties, 3);
  EXPECT_EQ(r->task_manager_conf.timeout, 5min);
  EXPECT_EQ(r->task_manager_conf.every_timeout, 2min);
  EXPECT_EQ(r->task_manager_conf.retry_interval, 50ms);
  EXPECT_EQ(r->task_manager_conf.task_name, "");
}

// The file sets time_wheel.minimum_quantity to 100ms and the flag sets it to 20ms. The expected
// 20ms shows that flags win over the file. The two environment variables set keys the file leaves
// out.
TEST_F(SectionsTest, FileEnvironmentAndFlags) {
  Result<Root> r = Load(
      "time_wheel:\n"
      "  maximum_timespan: 1h\n"
      "  minimum_quantity: 100ms\n"
      "single_flight:\n"
      "  default_timeout: 3s\n"
      "notifyManager:\n"
      "  retry: 4\n"
      "  retryInterval: 1s\n"
      "task_manager:\n"
      "  reties: 7\n"
      "  every_timeout: 10s\n"
      "notify:\n"
      "  driver: url\n"
      "  mock: true\n"
      "  entries:\n"
      "    - topics: user.created\n"
      "      targets:\n"
      "        - targets: [http://a/hook, http://b/hook]\n"
      "          method: put\n"
      "          withPayload: false\n"
      "    - topics: user.deleted\n",
      {{"TASK_MANAGER_CONF_RETRY_INTERVAL", "5ms"}, {"NOTIFY_MANAGER_CONF_TIMEOUT", "2s"}},
      {"-task_manager_conf-timeout", "1m", "-time_wheel_conf-minimum_quantity", "20ms"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->time_wheel_conf.maximum_timespan, 1h);
  // The flag's 20ms has replaced the file's 100ms.
  EXPECT_EQ(r->time_wheel_conf.minimum_quantity, 20ms);
  EXPECT_EQ(r->single_flight_conf.default_timeout, 3s);
  EXPECT_EQ(r->notify_manager_conf.retry, 4);
  EXPECT_EQ(r->notify_manager_conf.retry_interval, 1s);
  EXPECT_EQ(r->notify_manager_conf.timeout, 2s);
  EXPECT_EQ(r->task_manager_conf.reties, 7);
  EXPECT_EQ(r->task_manager_conf.every_timeout, 10s);
  EXPECT_EQ(r->task_manager_conf.retry_interval, 5ms);
  EXPECT_EQ(r->task_manager_conf.timeout, 1min);
  EXPECT_TRUE(r->notify_conf.mock);
  ASSERT_EQ(r->notify_conf.entries.size(), 2u);
  const notify::NotifyEntry& created = r->notify_conf.entries[0];
  EXPECT_EQ(created.topic, "user.created");
  ASSERT_EQ(created.targets.size(), 1u);
  EXPECT_EQ(created.targets[0].targets,
            (std::vector<std::string>{"http://a/hook", "http://b/hook"}));
  EXPECT_EQ(created.targets[0].method, "put");
  EXPECT_FALSE(created.targets[0].with_payload);
  // An entry without a targets key loads with an empty group list. This is the case ModifyConfig
  // fills with a single mock group.
  EXPECT_EQ(r->notify_conf.entries[1].topic, "user.deleted");
  EXPECT_TRUE(r->notify_conf.entries[1].targets.empty());
}

// A bare "300" has no unit, so it is not a duration, and "x" is not one either; "many" is not an
// integer. Each of these fails the whole load, with the loader's "load config failed: " prefix.
TEST_F(SectionsTest, ValuesThatDoNotParseFailTheLoad) {
  for (const char* yaml :
       {"task_manager:\n  timeout: 300\n", "time_wheel:\n  minimum_quantity: x\n",
        "notifyManager:\n  retry: many\n"}) {
    SCOPED_TRACE(yaml);
    Result<Root> r = Load(yaml);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("load config failed: ", 0), 0u) << r.error().message();
  }
}

}  // namespace
}  // namespace portix
