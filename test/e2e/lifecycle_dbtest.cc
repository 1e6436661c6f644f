// The service binary with a working configuration (the test MariaDB and Redis): it starts,
// runs until SIGTERM or SIGINT, stops its hooks in reverse order and exits with status 0; a
// signal while start-up waits for a database server that never answers ends it at once; with
// standard output stalled, a signal still ends it, within the stop bound and with status 1.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "test/e2e/e2e.h"
#include "test/support/free_port.h"
#include "test/support/http_client.h"
#include "test/support/loopback_peers.h"
#include "test/support/service_config.h"
#include "test/support/services.h"
#include "test/support/test_database.h"

namespace portix::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::string_view kPasswordKey = "k3y-0f-e2e-run";
constexpr std::string_view kInitPassword = "e2e-init-pass";

// Secrets of the configuration never appear in the output, whatever happens.
void ExpectNoSecrets(const test::Process& p) {
  const std::string output = p.Stdout() + p.Stderr();
  for (const std::string& secret :
       {test::RequireEnv("PORTIX_TEST_MYSQL_PASSWORD"), std::string(kPasswordKey),
        std::string(kInitPassword), test::EncipherPassword(kInitPassword, kPasswordKey)}) {
    EXPECT_THAT(output, ::testing::Not(HasSubstr(secret)));
  }
}

// A configuration with which start-up succeeds against the test servers; without the initial
// password it is the shipped default for that key.
std::string WorkingConfig(int port, bool with_init_password = true) {
  test::TestDatabase* db = test::TestDatabase::Get("portix_e2e_lifecycle");
  if (db == nullptr) return {};
  YAML::Node cfg = test::WorkingConfig(port, db->name(), kPasswordKey);
  cfg["log"]["level"] = "info";
  cfg["log"]["output"] = "stdout";
  cfg["application"]["user"]["init_password"] =
      with_init_password ? test::EncipherPassword(kInitPassword, kPasswordKey) : std::string();
  return test::ToYaml(cfg);
}

// The owners named by event lines that start with `prefix`, in order.
std::vector<std::string> Owners(const std::string& events, std::string_view prefix,
                                std::string_view suffix = {}) {
  std::vector<std::string> owners;
  std::istringstream in(events);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(prefix)) continue;
    std::string owner = line.substr(prefix.size());
    if (!suffix.empty()) {
      if (!owner.ends_with(suffix)) continue;
      owner.resize(owner.size() - suffix.size());
    }
    owners.push_back(owner);
  }
  return owners;
}

TEST(LifecycleTest, SignalStopsHooksInReverseOrderAndExitsZero) {
  struct Case {
    std::string name;
    int sig;
    std::string event;
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, "[di] Terminated"},
      {"SIGINT", SIGINT, "[di] Interrupt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir dir;
    const std::string config = WorkingConfig(test::FreeLoopbackPort());
    ASSERT_FALSE(config.empty());
    dir.Write("portix.yaml", config);
    auto p = StartPortix(dir, {"-f", "portix.yaml"});
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->WaitForStderr("[di] RUNNING", 60s)) << p->Stderr() << p->Stdout();
    ASSERT_TRUE(p->Signal(c.sig).ok());
    ASSERT_EQ(p->Wait(30s), 0) << p->Stderr();
    const std::string events = p->Stderr();
    EXPECT_THAT(events, HasSubstr(c.event));

    // Every stop operation runs, in the reverse of the order its hook was appended. A component
    // may append several hooks (adjacent in append order), so compare runs of one owner.
    const auto runs = [](std::vector<std::string> owners) {
      owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
      return owners;
    };
    const std::vector<std::string> appended = Owners(events, "[di] HOOK Append\t");
    const std::vector<std::string> stopped = runs(Owners(events, "[di] HOOK OnStop\t", " called"));
    std::vector<std::string> want;
    for (auto it = appended.rbegin(); it != appended.rend(); ++it) {
      if (std::find(stopped.begin(), stopped.end(), *it) != stopped.end()) want.push_back(*it);
    }
    want = runs(want);
    EXPECT_EQ(stopped, want);
    EXPECT_THAT(events, ::testing::Not(HasSubstr("[di] ERROR")));
    EXPECT_THAT(p->Stdout(), HasSubstr("HTTP server is stopped"));
    ExpectNoSecrets(*p);

    // Registered but needed by no start-up action: never built.
    for (const std::string_view never :
         {"NewTimeWheel", "NewSingleFlightFactory", "SyncTaskMgrProvider", "GetXrtUserClientConfig",
          "NewKerberosUserClient"}) {
      EXPECT_THAT(events, ::testing::Not(HasSubstr(fmt::format("provide: {}", never))));
    }
  }
}

// True when something accepts connections on the loopback port.
bool Listening(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

TEST(LifecycleTest, StartUpFailuresExitOneWithTheReportOnStandardError) {
  {
    SCOPED_TRACE("no initial password");
    WorkDir dir;
    const int port = test::FreeLoopbackPort();
    dir.Write("portix.yaml", WorkingConfig(port, /*with_init_password=*/false));
    auto p = StartPortix(dir, {"-f", "portix.yaml"});
    ASSERT_TRUE(p);
    ASSERT_EQ(p->Wait(60s), 1) << p->Stderr();
    EXPECT_THAT(p->Stderr(), HasSubstr("decrypt init-password failed"));
    EXPECT_THAT(p->Stderr(), ::testing::Not(HasSubstr("[di] RUNNING")));
    EXPECT_THAT(p->Stderr(), ::testing::Not(HasSubstr("OnStart")));
    EXPECT_THAT(p->Stdout(), ::testing::Not(HasSubstr(fmt::format(":{}", port))))
        << "the listener must not have been opened";
    ExpectNoSecrets(*p);
  }
  {
    SCOPED_TRACE("busy listen address");
    int port = 0;
    const int busy = test::ListenOnLoopback(&port);
    ASSERT_GE(busy, 0);
    ASSERT_TRUE(Listening(port));

    WorkDir dir;
    dir.Write("portix.yaml", WorkingConfig(port));
    auto p = StartPortix(dir, {"-f", "portix.yaml"});
    ASSERT_TRUE(p);
    ASSERT_EQ(p->Wait(60s), 1) << p->Stderr();
    close(busy);
    EXPECT_THAT(p->Stderr(), HasSubstr(fmt::format("listen address 127.0.0.1:{} failed", port)));
    // Log lines on standard output are all written before the process ends.
    EXPECT_THAT(p->Stdout(), HasSubstr("listen http address failed"));
    // The database and Redis were reached and the three route registrars built first.
    for (const std::string_view built :
         {"provide: NewDatabase", "provide: NewRedisCache", "provide: NewDefaultHttpHandler",
          "provide: NewHealthHttpHandler", "provide: NewPrometheusMetricsHttpHandler"}) {
      EXPECT_THAT(p->Stderr(), HasSubstr(built));
    }
    EXPECT_THAT(p->Stderr(), ::testing::Not(HasSubstr("OnStart")));
    ExpectNoSecrets(*p);
  }
}

TEST(LifecycleTest, SignalDuringAStartUpStuckOnASilentDatabaseEndsItAtOnce) {
  // A database server that accepts the connection and never greets: the connection attempt waits
  // for its own time-out (10 s by default).
  test::SilentListener silent;
  ASSERT_GT(silent.port(), 0);
  struct Case {
    std::string name;
    int signal;
    std::string reported;
  };
  for (const Case& c :
       {Case{"SIGTERM", SIGTERM, "Terminated"}, Case{"SIGINT", SIGINT, "Interrupt"}}) {
    SCOPED_TRACE(c.name);
    WorkDir dir;
    YAML::Node cfg = YAML::Load(WorkingConfig(test::FreeLoopbackPort()));
    cfg["database"]["host"] = "127.0.0.1";
    cfg["database"]["port"] = silent.port();
    dir.Write("portix.yaml", test::ToYaml(cfg));
    auto p = StartPortix(dir, {"-f", "portix.yaml"});
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->WaitForStderr("[di] RUN\tprovide: NewDatabase", 20s)) << p->Stderr();
    std::this_thread::sleep_for(100ms);  // well inside the connection attempt
    ASSERT_TRUE(p->Signal(c.signal).ok());
    const auto signalled = std::chrono::steady_clock::now();
    const std::optional<int> status = p->Wait(20s);
    const auto took = std::chrono::steady_clock::now() - signalled;
    ASSERT_EQ(status, 1) << p->Stderr();
    EXPECT_LT(took, 1s);
    EXPECT_THAT(p->Stderr(), HasSubstr("[di] ERROR\t\tFailed to start: start-up interrupted by "
                                       "signal " +
                                       c.reported + "\n"));
    // The stop operation of what was built ran (the service logger is flushed); nothing started.
    EXPECT_THAT(p->Stderr(), HasSubstr("[di] HOOK OnStop\tNewServiceLogger called"));
    EXPECT_THAT(p->Stderr(), ::testing::Not(HasSubstr("OnStart")));
    ExpectNoSecrets(*p);
  }
}

TEST(LifecycleTest, SignalEndsTheProcessWithinTheStopBoundWhileStandardOutputIsStalled) {
  // Standard output is a FIFO that nobody reads. Once more has been logged than the FIFO holds,
  // the process's writer stays in its write; once more than that and the writer's own buffer of
  // 1 MiB, every further line waits for room.
  WorkDir dir;
  const std::string fifo = (dir.path() / "stdout").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
  // Open for reading too, so that opening it waits for no peer; this end is never read.
  const int fd = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  const int capacity = fcntl(fd, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);

  const int port = test::FreeLoopbackPort();
  dir.Write("portix.yaml", WorkingConfig(port));
  auto p = StartPortix(dir, {"-f", "portix.yaml"}, {}, fd);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForStderr("[di] RUNNING", 60s)) << p->Stderr();
  // Each answered request logs an access line that holds its whole URI.
  const std::string uri = "/version?" + std::string(4000, 'x');
  const size_t enough = 2 * static_cast<size_t>(capacity) + (size_t{1} << 20);
  size_t logged = 0;
  while (logged < enough) {
    test::HttpResponse r = test::HttpDo(test::HttpRequest{
        .url = fmt::format("http://127.0.0.1:{}{}", port, uri), .timeout = 3s});
    // No answer: the line of an earlier request waits for room, and this one behind it.
    if (r.status != 200) break;
    logged += uri.size();
  }
  ASSERT_GT(logged, 2 * static_cast<size_t>(capacity)) << p->Stderr();

  ASSERT_TRUE(p->Signal(SIGTERM).ok());
  const auto signalled = std::chrono::steady_clock::now();
  const std::optional<int> status = p->Wait(60s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  close(fd);
  ASSERT_TRUE(status.has_value()) << "still running a minute after SIGTERM\n" << p->Stderr();
  EXPECT_EQ(*status, 1) << p->Stderr();
  // The stop phase's bound of 15 s, plus the time it takes to end the process.
  EXPECT_LT(took, 25s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                       << " ms";
  EXPECT_THAT(p->Stderr(), HasSubstr("[di] ERROR\t\tFailed to stop cleanly"));
}

TEST(LifecycleTest, StandardDescriptorsClosedAtStartNeverCarryLogLinesToClients) {
  // Closed, the lowest descriptor numbers go to whatever the process opens first: a database
  // connection, an accepted client. Everything logged would then go there.
  struct Case {
    std::string name;
    std::vector<int> closed;
  };
  const Case cases[] = {
      {"output and error closed", {STDOUT_FILENO, STDERR_FILENO}},
      {"input, output and error closed", {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}},
  };
  constexpr int kClients = 8;
  constexpr int kRequests = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir dir;
    const int port = test::FreeLoopbackPort();
    dir.Write("portix.yaml", WorkingConfig(port));
    auto p = StartPortix(dir, {"-f", "portix.yaml"}, {}, -1, c.closed);
    ASSERT_TRUE(p);
    const std::string base = fmt::format("http://127.0.0.1:{}", port);
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (test::HttpGet(base + "/version").status != 200) {
      ASSERT_FALSE(p->Wait(0ms).has_value()) << "the service ended during start-up";
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the service did not come up";
      std::this_thread::sleep_for(50ms);
    }

    // Each request logs an access line, and a warning for the account that does not exist.
    std::atomic<int> bad{0};
    std::mutex mu;
    std::string first_bad;
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        for (int j = 0; j < kRequests; ++j) {
          test::HttpResponse r = test::HttpDo(test::HttpRequest{
              .method = "POST",
              .url = base + "/users/enable",
              .headers = {{"Content-Type", "application/json"}},
              .body = fmt::format(R"({{"user_accounts":["nobody-{}-{}"]}})", i, j)});
          const nlohmann::json answer = nlohmann::json::parse(r.body, nullptr, false);
          if (r.status == 200 && answer.is_object() && answer.value("code", -1) == 0) continue;
          ++bad;
          std::lock_guard lock(mu);
          if (first_bad.empty()) first_bad = r.error.empty() ? r.body : r.error;
        }
      });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(bad.load(), 0) << "the first: " << first_bad;
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      std::error_code ec;
      const std::filesystem::path target =
          std::filesystem::read_symlink(fmt::format("/proc/{}/fd/{}", p->pid(), fd), ec);
      EXPECT_EQ(target.string(), "/dev/null") << "descriptor " << fd;
    }
    ASSERT_TRUE(p->Signal(SIGTERM).ok());
    EXPECT_EQ(p->Wait(30s), 0);
  }
}

}  // namespace
}  // namespace portix::e2e
