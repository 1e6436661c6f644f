// The service binary's runtime facilities at start and stop: the task-detail printer, the broker
// under it and the periodic-job manager log their lines in start-up order, stop in reverse order,
// and the process exits with status 0 after SIGTERM.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/e2e.h"
#include "test/support/service_config.h"
#include "test/support/services.h"
#include "test/support/test_database.h"

namespace portix::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string Config(std::string_view level) {
  test::TestDatabase* db = test::TestDatabase::Get("portix_e2e_runtime");
  if (db == nullptr) return {};
  YAML::Node cfg = test::WorkingConfig(test::FreeLoopbackPort(), db->name(), "runtime-key");
  cfg["log"]["level"] = std::string(level);
  cfg["log"]["output"] = "stdout";
  return test::ToYaml(cfg);
}

// The message of every console log line ("<time>\t<level>\t<message>[\t<fields>]"), in order.
std::vector<std::string> Messages(const std::string& out) {
  std::vector<std::string> msgs;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const size_t a = line.find('\t');
    const size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
    if (b == std::string::npos) continue;
    const size_t c = line.find('\t', b + 1);
    msgs.push_back(line.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1));
  }
  return msgs;
}

ptrdiff_t IndexOf(const std::vector<std::string>& msgs, std::string_view m) {
  auto it = std::find(msgs.begin(), msgs.end(), m);
  return it == msgs.end() ? -1 : it - msgs.begin();
}

// The owners of "[di] HOOK OnStop\t<owner> called" lines, in order.
std::vector<std::string> Stopped(const std::string& events) {
  std::vector<std::string> owners;
  std::istringstream in(events);
  const std::string prefix = "[di] HOOK OnStop\t";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix) && line.ends_with(" called")) {
      owners.push_back(line.substr(prefix.size(), line.size() - prefix.size() - 7));
    }
  }
  return owners;
}

TEST(RuntimeLifecycleTest, PrinterBrokerAndPeriodicJobsStartAndStopInOrder) {
  // Lines whose order is fixed: the start-up actions write theirs while they run, the start hook
  // of the job manager after them; at stop the job manager, then the broker.
  const std::vector<std::string> ordered = {
      "subscribe async task detail ...",
      "subscribe async task detail success",
      "start print async task detail in coroutine ...",
      "start print async task detail in coroutine succeed",
      "start all crontab jobs ...",
      "all crontab is dispatch to coroutine pool",
      "listen stop signal, stop all crontab jobs ...",
      "close broker ...",
      "backend task exit cause broker closed",
      "close broker finish",
  };
  struct Case {
    const char* level;
    bool debug_lines;
  };
  for (const Case& c : {Case{"debug", true}, Case{"info", false}}) {
    SCOPED_TRACE(c.level);
    WorkDir dir;
    const std::string config = Config(c.level);
    ASSERT_FALSE(config.empty());
    dir.Write("portix.yaml", config);
    auto p = StartPortix(dir, {"-f", "portix.yaml"});
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->WaitForStderr("[di] RUNNING", 60s)) << p->Stderr() << p->Stdout();
    ASSERT_TRUE(p->Signal(SIGTERM).ok());
    ASSERT_EQ(p->Wait(30s), 0) << p->Stderr();

    const std::vector<std::string> msgs = Messages(p->Stdout());
    if (!c.debug_lines) {
      for (const std::string& m : ordered) EXPECT_EQ(IndexOf(msgs, m), -1) << m;
      EXPECT_EQ(IndexOf(msgs, "add new subscriber"), -1);
    } else {
      std::vector<std::string> seen;
      for (const std::string& m : msgs) {
        if (std::find(ordered.begin(), ordered.end(), m) != ordered.end()) seen.push_back(m);
      }
      EXPECT_EQ(seen, ordered) << p->Stdout();
      // Written by the broker loop and the printer task, at their own pace.
      EXPECT_GT(IndexOf(msgs, "backend task in coroutine started"), -1);
      EXPECT_GT(IndexOf(msgs, "add new subscriber"), IndexOf(msgs, ordered[0]));
      // The printer's stop hook only signals its task, which may or may not write its last line
      // before the process ends; when it does, that line follows the stop phase's start.
      if (const ptrdiff_t stopped = IndexOf(msgs, "print async task detail in coroutine stopped");
          stopped != -1) {
        EXPECT_GT(stopped, IndexOf(msgs, "listen stop signal, stop all crontab jobs ..."));
      }
      const std::string out = p->Stdout();
      EXPECT_THAT(out,
                  HasSubstr("\tdebug\tadd new subscriber\t{\"component\":\"memoryBroker\"}\n"));
      EXPECT_THAT(out, HasSubstr("\tdebug\tstart all crontab jobs ...\t"
                                 "{\"middleware\":\"CrontabManager\",\"count\":0}\n"));
    }

    // Stop hooks: the job manager first, then the printer, then the broker.
    std::vector<std::string> stopped = Stopped(p->Stderr());
    std::vector<std::string> ours;
    for (const std::string& owner : stopped) {
      if (owner == "startCrontab" || owner == "PrintAsyncTaskDetail" ||
          owner == "NewAsyncVoidTaskManager") {
        ours.push_back(owner);
      }
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"startCrontab", "PrintAsyncTaskDetail",
                                              "NewAsyncVoidTaskManager"}))
        << p->Stderr();
  }
}

}  // namespace
}  // namespace portix::e2e
