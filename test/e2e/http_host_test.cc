// The HTTP host as a client sees it: a test-only service built from the product's server
// library (routes that throw, outlive the request time-out and bind), run as its own process.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test/e2e/e2e.h"
#include "test/support/http_client.h"
#include "test/support/loopback_client.h"
#include "test/support/peak_memory.h"
#include "test/support/process.h"
#include "test/support/threads.h"

namespace portix::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Conn = test::LoopbackClient;

constexpr std::string_view kStarted = "⇨ http server started on ";

// The test server on a free loopback port, stopped with SIGKILL if a test leaves it running.
class TestServer {
 public:
  explicit TestServer(std::vector<std::string> args) {
    test::ProcessOptions o;
    o.path = PORTIX_TEST_SERVER;
    o.args = std::move(args);
    o.dir = dir_.path().string();
    auto p = test::Process::Start(o);
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return;
    proc_ = std::move(*p);
    if (!proc_->WaitForStdout("\n", 10s) || !proc_->WaitForStdout(kStarted, 10s)) return;
    const std::string out = proc_->Stdout();
    const size_t at = out.find(kStarted) + kStarted.size();
    address_ = out.substr(at, out.find('\n', at) - at);
  }

  std::string Url(const std::string& path) const { return "http://" + address_ + path; }
  int Port() const { return std::stoi(address_.substr(address_.rfind(':') + 1)); }
  const std::string& address() const { return address_; }
  test::Process& proc() { return *proc_; }

  // Resident memory of the server process, in kB.
  long RssKb() const {
    const int64_t bytes = test::Resident(proc_->pid());
    return bytes < 0 ? -1 : static_cast<long>(bytes / 1024);
  }
  // Descriptors the server process has open.
  int OpenFds() const { return test::OpenDescriptors(proc_->pid()); }

  // Every line of standard output that parses as a JSON object with a "uri" member: the
  // access log.
  std::vector<nlohmann::ordered_json> AccessLines() const {
    std::vector<nlohmann::ordered_json> out;
    std::istringstream in(proc_->Stdout());
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::ordered_json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("uri") && j.contains("latency_human")) out.push_back(j);
    }
    return out;
  }
  // Service log lines (both streams, "time<TAB>level<TAB>msg<TAB>{fields}") whose message is
  // `msg`, as one object: level, msg and the fields.
  std::vector<nlohmann::json> LogLines(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    for (const std::string& text : {proc_->Stdout(), proc_->Stderr()}) {
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) {
        std::vector<std::string> parts;
        for (size_t start = 0;;) {
          const size_t tab = line.find('\t', start);
          parts.push_back(line.substr(start, tab - start));
          if (tab == std::string::npos || parts.size() == 4) {
            if (tab != std::string::npos) parts.back() = line.substr(start);
            break;
          }
          start = tab + 1;
        }
        if (parts.size() < 3 || parts[2] != msg) continue;
        nlohmann::json j = parts.size() == 4 ? nlohmann::json::parse(parts[3], nullptr, false)
                                             : nlohmann::json::object();
        if (!j.is_object()) continue;
        j["level"] = parts[1];
        j["msg"] = parts[2];
        out.push_back(j);
      }
    }
    return out;
  }

 private:
  WorkDir dir_;
  std::unique_ptr<test::Process> proc_;
  std::string address_;
};

test::HttpResponse Do(std::string method, std::string url,
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      std::optional<std::string> body = std::nullopt) {
  return test::HttpDo(test::HttpRequest{.method = std::move(method),
                                        .url = std::move(url),
                                        .headers = std::move(headers),
                                        .body = std::move(body)});
}

TEST(HttpHostTest, RefusalsAnswerJsonMessages) {
  TestServer s({"-listen", "127.0.0.1:0", "-max-body", "1Ki", "-prefix", "/api/"});
  ASSERT_FALSE(s.address().empty());
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    long status;
    std::string answer;
  };
  const Case cases[] = {
      {"no route", "GET", "/ping", {}, {}, 404, "{\"message\":\"Not Found\"}\n"},
      {"wrong method",
       "DELETE",
       "/api/ping",
       {},
       {},
       405,
       "{\"message\":\"Method Not Allowed\"}\n"},
      {"pretty", "GET", "/api/ping?pretty", {}, {}, 200, "{\n  \"pong\": true\n}\n"},
      {"pretty refusal",
       "GET",
       "/none?pretty=1",
       {},
       {},
       404,
       "{\n  \"message\": \"Not Found\"\n}\n"},
      {"text body",
       "POST",
       "/api/bind",
       {{"Content-Type", "text/plain"}},
       "{\"name\":\"n\"}",
       200,
       "{\"error\":\"code=415, message=Unsupported Media Type\",\"name\":\"\"}\n"},
      {"json body",
       "POST",
       "/api/bind",
       {{"Content-Type", "application/json"}},
       "{\"Name\":\"<n>\"}",
       200,
       "{\"error\":\"\",\"name\":\"\\u003cn\\u003e\"}\n"},
      {"body over limit",
       "POST",
       "/api/bind",
       {{"Content-Type", "application/json"}},
       std::string(1025, ' '),
       413,
       "{\"message\":\"Request Entity Too Large\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do(c.method, s.Url(c.path), c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=UTF-8");
  }
  // The refused body never reached the handler: its access line shows 413 and no bytes out of
  // a handler answer.
  ASSERT_TRUE(s.proc().WaitForStdout("\"status\":413", 5s));
  bool seen = false;
  for (const auto& line : s.AccessLines()) {
    if (line["status"] == 413) {
      seen = true;
      EXPECT_EQ(line["bytes_in"], 1025);
    }
  }
  EXPECT_TRUE(seen);
}

TEST(HttpHostTest, AccessLogLineIsValidJsonInFixedOrder) {
  TestServer s({"-listen", "127.0.0.1:0"});
  ASSERT_FALSE(s.address().empty());
  const std::string hostile = R"(evil", "status": 999, "x": "<script>&)";
  auto r = Do("GET", s.Url("/ping?q=%22x%22"),
              {{"User-Agent", hostile},
               {"X-Request-Id", "req-1"},
               {"X-Forwarded-For", "10.1.2.3, 10.0.0.1"}});
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(s.proc().WaitForStdout("req-1", 5s));
  auto lines = s.AccessLines();
  ASSERT_EQ(lines.size(), 1u) << s.proc().Stdout();
  const auto& line = lines[0];
  std::vector<std::string> keys;
  for (auto it = line.begin(); it != line.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "id", "remote_ip", "host", "method", "uri",
                                            "user_agent", "status", "error", "latency",
                                            "latency_human", "bytes_in", "bytes_out"}));
  EXPECT_EQ(line["user_agent"], hostile);
  EXPECT_EQ(line["status"], 200);
  EXPECT_EQ(line["id"], "req-1");
  EXPECT_EQ(line["remote_ip"], "10.1.2.3");
  EXPECT_EQ(line["host"], s.address());
  EXPECT_EQ(line["method"], "GET");
  EXPECT_EQ(line["uri"], "/ping?q=%22x%22");
  EXPECT_EQ(line["error"], "");
  EXPECT_TRUE(line["latency"].is_number_integer());
  EXPECT_EQ(line["bytes_in"], 0);
  EXPECT_EQ(line["bytes_out"], r.body.size());
  EXPECT_THAT(s.proc().Stdout(), ::testing::Not(HasSubstr("<script>")))
      << "markup characters are escaped in the log";
}

TEST(HttpHostTest, AccessLogLineQuotesLongRequestValuesByTheirExcerpt) {
  // Every member that holds a value the client chose is long: the request id, the forwarded
  // address, the Host field, the method, the target and the user agent.
  TestServer s({"-listen", "127.0.0.1:0"});
  ASSERT_FALSE(s.address().empty());
  const std::string big(100000, 'v');
  const std::string answer = test::SendRaw(
      s.Port(), "GET" + std::string(100000, 'M') + " /ping?q=" + big + " HTTP/1.1\r\nHost: " + big +
                    "\r\nUser-Agent: " + big + "\r\nX-Request-Id: req-" + big +
                    "\r\nX-Forwarded-For: " + big + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 405 Method Not Allowed") << answer;
  ASSERT_TRUE(s.proc().WaitForStdout("\"bytes_out\"", 5s));  // the line's last member
  auto lines = s.AccessLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LT(s.proc().Stdout().size(), 2048u) << "the line quotes whole values";
  const auto& line = lines[0];
  for (const char* key : {"id", "remote_ip", "host", "method", "uri", "user_agent"}) {
    SCOPED_TRACE(key);
    const std::string value = line[key];
    EXPECT_THAT(value, ::testing::EndsWith("bytes, cut)"));
    EXPECT_LT(value.size(), 128u);
  }
}

TEST(HttpHostTest, AnAbsoluteTargetIsRoutedByItsPathAndLoggedWithItsHost) {
  // The host a target in absolute form names stands for the Host field; the line keeps the
  // target as sent.
  TestServer s({"-listen", "127.0.0.1:0"});
  ASSERT_FALSE(s.address().empty());
  const std::string answer =
      test::SendRaw(s.Port(),
                    "GET http://example.test:81/ping?abs=1 HTTP/1.1\r\nHost: other\r\n"
                    "Connection: close\r\n\r\n");
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK") << answer;
  ASSERT_TRUE(s.proc().WaitForStdout("abs=1", 5s));
  const auto lines = s.AccessLines();
  ASSERT_EQ(lines.size(), 1u) << s.proc().Stdout();
  EXPECT_EQ(lines[0]["host"], "example.test:81");
  EXPECT_EQ(lines[0]["uri"], "http://example.test:81/ping?abs=1");
  EXPECT_EQ(lines[0]["status"], 200);
}

TEST(HttpHostTest, ThrowingHandlerIsRecoveredAndLogged) {
  // Under the request time-out and without it: 500, the "[PANIC RECOVER]" text with the stack
  // of the throw, and exactly one access line with that status and the exception's text.
  for (const std::string timeout : {"5m", "0"}) {
    SCOPED_TRACE("timeout " + timeout);
    TestServer s({"-listen", "127.0.0.1:0", "-timeout", timeout});
    ASSERT_FALSE(s.address().empty());
    auto r = Do("GET", s.Url("/throw"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"message\":\"Internal Server Error\"}\n");
    // The stack of the throw, symbolized: the throwing function by name, with its source line.
    // The text follows the answer once the frames are named, which takes long the first time.
    ASSERT_TRUE(s.proc().WaitForStdout("[PANIC RECOVER] test server handler failed", 60s));
    EXPECT_TRUE(s.proc().WaitForStdout("FailInsideTheTestHandler()", 60s)) << s.proc().Stdout();
    EXPECT_TRUE(s.proc().WaitForStdout("test_server.cc:", 60s)) << s.proc().Stdout();
    EXPECT_TRUE(s.proc().WaitForStdout("\"uri\":\"/throw\"", 5s)) << s.proc().Stdout();
    EXPECT_EQ(Do("GET", s.Url("/ping")).status, 200) << "the process keeps serving";
    // Once the later request's line is out, a second line of the first would be too.
    ASSERT_TRUE(s.proc().WaitForStdout("\"uri\":\"/ping\"", 5s));
    std::vector<nlohmann::ordered_json> lines;
    for (const auto& line : s.AccessLines()) {
      if (line["uri"] == "/throw") lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 1u) << s.proc().Stdout();
    EXPECT_EQ(lines[0]["status"], 500);
    EXPECT_EQ(lines[0]["error"], "test server handler failed");
    EXPECT_EQ(lines[0]["bytes_out"], r.body.size());
  }
}

TEST(HttpHostTest, ARequestBehindAThrowingOneIsAnsweredWithinItsTime) {
  // The stack of a throw is named from the debugging information (which takes long the first
  // time) after the answer and on a thread of its own: a request sent behind the throwing one on
  // its connection is served within its time-out, and the text still names the frames.
  TestServer s({"-listen", "127.0.0.1:0", "-timeout", "2s"});
  ASSERT_FALSE(s.address().empty());
  Conn conn(s.Port());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(
      conn.Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\nGET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(conn.ReadAnswer(20s), "{\"message\":\"Internal Server Error\"}\n") << conn.got();
  EXPECT_EQ(conn.ReadAnswer(20s), "{\"pong\":true}\n") << conn.got();
  EXPECT_TRUE(s.proc().WaitForStdout("[PANIC RECOVER] test server handler failed", 60s));
  EXPECT_TRUE(s.proc().WaitForStdout("FailInsideTheTestHandler()", 60s)) << s.proc().Stdout();
}

TEST(HttpHostTest, SlowHandlerGets503AndItsLateFailureIsLoggedOnce) {
  TestServer s({"-listen", "127.0.0.1:0", "-timeout", "300ms"});
  ASSERT_FALSE(s.address().empty());
  auto r = Do("GET", s.Url("/slow?ms=800"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body,
            "<html><head><title>Timeout</title></head><body><h1>Timeout</h1></body></html>");
  EXPECT_EQ(Do("GET", s.Url("/slow?ms=10")).status, 200) << "a handler within the time-out";
  std::vector<nlohmann::json> lines;
  for (int i = 0; i < 300 && lines.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    lines = s.LogLines("handling request timeout");
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["path"], "/slow");
  EXPECT_EQ(lines[0]["uri"], "/slow?ms=800");
  EXPECT_EQ(lines[0]["error"], "http: Handler timeout");
}

TEST(HttpHostTest, ARequestSentWhileTheOneBeforeItRunsIsTimedFromItsOwnArrival) {
  // `-timeout 1s`. On one connection a handler that takes 700 ms, and while it runs a second
  // request in a packet of its own whose handler would take 700 ms too. The second's time runs
  // from when it was sent: it is answered 503 one time-out after that, some 300 ms into its
  // handler, not 200 after the whole 700 ms; its access line counts its latency from then too.
  using Clock = std::chrono::steady_clock;
  TestServer s({"-listen", "127.0.0.1:0", "-timeout", "1s"});
  ASSERT_FALSE(s.address().empty());
  Conn conn(s.Port());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.Send("GET /wait?ms=700&id=first HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(s.proc().WaitForStdout("wait first started", 5s));
  const Clock::time_point sent = Clock::now();
  ASSERT_TRUE(conn.Send("GET /wait?ms=700&id=second HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(conn.ReadAnswer(), "{\"ended\":false}\n") << conn.got();
  ASSERT_TRUE(conn.ReadUntil("\r\n\r\n")) << conn.got();
  EXPECT_TRUE(conn.got().starts_with("HTTP/1.1 503 ")) << conn.got();
  ASSERT_TRUE(conn.ReadAnswer().has_value()) << conn.got();
  const Clock::duration took = Clock::now() - sent;
  EXPECT_TRUE(took >= 1s) << "answered " << (1s - took) / 1ms << " ms before its time";
  EXPECT_TRUE(took < 1250ms) << "answered " << took / 1ms << " ms after it was sent";
  ASSERT_TRUE(s.proc().WaitForStdout("id=second\",\"user_agent\"", 5s));
  int lines = 0;
  for (const auto& line : s.AccessLines()) {
    if (line["uri"] != "/wait?ms=700&id=second") continue;
    ++lines;
    EXPECT_EQ(line["status"], 503);
    EXPECT_GE(line["latency"].get<int64_t>(), 1'000'000'000) << line.dump();
    EXPECT_LE(line["latency"].get<int64_t>(), took / 1ns) << line.dump();
  }
  EXPECT_EQ(lines, 1) << s.proc().Stdout();
}

TEST(HttpHostTest, ATimeOutNeverAnswersBeforeItsTime) {
  // `-timeout 100ms`, handlers that wait for their request's context to end, one request after
  // another on a connection: each 503 comes no sooner than 100 ms after the request's first byte
  // was sent, and its access line's latency is no shorter.
  using Clock = std::chrono::steady_clock;
  constexpr int kRequests = 20;
  TestServer s({"-listen", "127.0.0.1:0", "-timeout", "100ms"});
  ASSERT_FALSE(s.address().empty());
  Conn conn(s.Port());
  ASSERT_TRUE(conn.ok());
  std::map<std::string, Clock::duration> took;  // by target
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    const std::string target = fmt::format("/wait?ms=10000&id={}", i);
    const Clock::time_point sent = Clock::now();
    ASSERT_TRUE(conn.Send(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", target)));
    ASSERT_TRUE(conn.ReadUntil("\r\n\r\n")) << conn.got();
    EXPECT_TRUE(conn.got().starts_with("HTTP/1.1 503 ")) << conn.got();
    ASSERT_TRUE(conn.ReadAnswer().has_value()) << conn.got();
    took[target] = Clock::now() - sent;
    EXPECT_TRUE(took[target] >= 100ms)
        << "answered " << (100ms - took[target]) / 1us << " us before its time";
  }
  ASSERT_TRUE(s.proc().WaitForStdout(fmt::format("id={}\",\"user_agent\"", kRequests - 1), 5s));
  int lines = 0;
  for (const auto& line : s.AccessLines()) {
    const auto at = took.find(line["uri"].get<std::string>());
    if (at == took.end()) continue;
    SCOPED_TRACE(line.dump());
    ++lines;
    EXPECT_EQ(line["status"], 503);
    EXPECT_GE(line["latency"].get<int64_t>(), 100'000'000);
    EXPECT_LE(line["latency"].get<int64_t>(), at->second / 1ns);
  }
  EXPECT_EQ(lines, kRequests) << s.proc().Stdout();
}

TEST(HttpHostTest, BusyListenAddressEndsStartUp) {
  TestServer first({"-listen", "127.0.0.1:0"});
  ASSERT_FALSE(first.address().empty());
  WorkDir dir;
  test::ProcessOptions o;
  o.path = PORTIX_TEST_SERVER;
  o.args = {"-listen", first.address()};
  o.dir = dir.path().string();
  auto second = test::Process::Start(o);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->Wait(15s), 1);
  const std::string all = (*second)->Stdout() + (*second)->Stderr();
  EXPECT_THAT(all, HasSubstr("listen http address failed"));
  EXPECT_THAT(all, HasSubstr("listen address " + first.address() + " failed: "));
}

TEST(HttpHostTest, SigtermStopsTheServerBeforeThePool) {
  TestServer s({"-listen", "127.0.0.1:0"});
  ASSERT_FALSE(s.address().empty());
  EXPECT_EQ(Do("GET", s.Url("/ping")).status, 200);
  ASSERT_FALSE(s.proc().Signal(SIGTERM));
  EXPECT_EQ(s.proc().Wait(15s), 0);
  const std::string all = s.proc().Stdout();
  const size_t stopped = all.find("HTTP server is stopped");
  const size_t released = all.find("worker pool released");
  ASSERT_NE(stopped, std::string::npos) << all;
  ASSERT_NE(released, std::string::npos) << all;
  EXPECT_LT(stopped, released);
  EXPECT_NE(Do("GET", s.Url("/ping")).error, "");
}

TEST(HttpHostTest, ConcurrentLongLinesReachAPipedStandardOutputWhole) {
  // Access lines far longer than what a pipe takes in one piece, from many threads at once:
  // every line arrives whole, and at the stop every line has been written.
  TestServer s({"-listen", "127.0.0.1:0"});
  ASSERT_FALSE(s.address().empty());
  constexpr int kThreads = 16;
  constexpr int kRequests = 40;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        const std::string pad(20000, static_cast<char>('a' + t % 26));
        const auto r = Do("GET", s.Url(fmt::format("/ping?t={}&i={}&pad={}", t, i, pad)));
        if (r.status == 200) ++answered;
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(answered.load(), kThreads * kRequests);
  ASSERT_FALSE(s.proc().Signal(SIGTERM));
  ASSERT_EQ(s.proc().Wait(15s), 0);
  std::istringstream out(s.proc().Stdout());
  std::set<std::string> seen;
  for (std::string line; std::getline(out, line);) {
    if (line.find("\"uri\":") == std::string::npos && line.find("pad=") == std::string::npos) {
      continue;  // the serving message and the service log
    }
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << "a broken line: " << line.substr(0, 200);
    const std::string uri = j["uri"];
    EXPECT_TRUE(seen.insert(uri.substr(0, uri.find("&pad="))).second)
        << "twice: " << uri.substr(0, 40);
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRequests; ++i) {
      EXPECT_TRUE(seen.contains(fmt::format("/ping?t={}&i={}", t, i))) << t << " " << i;
    }
  }
}

TEST(HttpHostTest, ServingThreadsFollowTheProcessorsTheProcessMayUse) {
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &mine)) cpus.push_back(i);
  }
  for (size_t allowed : {size_t{1}, size_t{2}}) {
    if (allowed > cpus.size()) continue;
    SCOPED_TRACE(allowed);
    cpu_set_t some;
    CPU_ZERO(&some);
    for (size_t i = 0; i < allowed; ++i) CPU_SET(cpus[i], &some);
    // The server inherits the mask of the thread that starts it.
    ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
    TestServer s({"-listen", "127.0.0.1:0"});
    ASSERT_EQ(::sched_setaffinity(0, sizeof mine, &mine), 0);
    ASSERT_FALSE(s.address().empty());
    EXPECT_EQ(Do("GET", s.Url("/ping")).status, 200);
    int serving = 0;
    for (int i = 0; i < 100; ++i) {
      serving = test::ThreadsNamed(s.proc().pid(), "http-serve");
      if (serving == static_cast<int>(allowed)) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(serving, static_cast<int>(allowed));
  }
}

TEST(HttpHostTest, ClientLeavingEndsTheContextOfItsRequest) {
  // The handler waits on its request's context; the client goes away meanwhile, with an orderly
  // close or a reset. The context ends then, with and without the request time-out's own
  // deadline. The access line says what of the answer reached the socket: after a close all of
  // it (the socket takes it; the client's end refuses it later), after a reset nothing: status 0
  // and no bytes out.
  for (const std::string timeout : {"0", "5m"}) {
    SCOPED_TRACE("timeout " + timeout);
    TestServer s({"-listen", "127.0.0.1:0", "-timeout", timeout});
    ASSERT_FALSE(s.address().empty());
    for (const bool reset : {false, true}) {
      const std::string id = reset ? "reset" : "gone";
      SCOPED_TRACE(id);
      const std::string uri = "/wait?ms=20000&id=" + id;
      auto client = std::make_unique<Conn>(s.Port());
      ASSERT_TRUE(client->ok());
      ASSERT_TRUE(client->Send("GET " + uri + " HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_TRUE(s.proc().WaitForStdout("wait " + id + " started", 5s));
      if (reset) client->Reset();
      client.reset();
      EXPECT_TRUE(s.proc().WaitForStdout("wait " + id + " ended after", 5s));
      ASSERT_TRUE(s.proc().WaitForStdout("id=" + id + "\",\"user_agent\"", 5s));  // its line
      std::vector<nlohmann::ordered_json> lines;
      for (const auto& line : s.AccessLines()) {
        if (line["uri"] == uri) lines.push_back(line);
      }
      ASSERT_EQ(lines.size(), 1u) << s.proc().Stdout();
      EXPECT_EQ(lines[0]["status"], reset ? 0 : 200);
      EXPECT_EQ(lines[0]["bytes_out"], reset ? 0 : 15);
    }
    const std::string out = s.proc().Stdout();
    int canceled = 0;
    for (size_t at = 0; (at = out.find(": context canceled\n", at)) != std::string::npos; ++at) {
      ++canceled;
    }
    EXPECT_EQ(canceled, 2) << out;
    // A client that stays gets its answer.
    auto r = Do("GET", s.Url("/wait?ms=200&id=stays"));
    EXPECT_EQ(r.body, "{\"ended\":false}\n");
    EXPECT_TRUE(s.proc().WaitForStdout("wait stays ended after", 5s));
  }
}

TEST(HttpHostTest, WaitingConnectionsHoldNoBuffers) {
  // A thousand kept-alive connections between requests cost the server little memory.
  TestServer s({"-listen", "127.0.0.1:0"});
  ASSERT_FALSE(s.address().empty());
  ASSERT_EQ(Do("GET", s.Url("/ping")).status, 200);
  const long before = s.RssKb();
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 1000; ++i) {
    conns.push_back(std::make_unique<Conn>(s.Port()));
    ASSERT_TRUE(conns.back()->ok());
    ASSERT_TRUE(conns.back()->Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (auto& c : conns) ASSERT_TRUE(c->ReadUntil("}\n", 10s));
  const long after = s.RssKb();
  EXPECT_LT(after - before, 6 * 1024) << "kB more resident for 1000 waiting connections";
}

TEST(HttpHostTest, RunningOutOfDescriptorsIsReportedAndOutlived) {
  // With every descriptor it may open in use, the server says so (at most once a second) and
  // serves the clients that waited meanwhile once descriptors are free again.
  TestServer s({"-listen", "127.0.0.1:0"});
  ASSERT_FALSE(s.address().empty());
  const rlimit limit{.rlim_cur = static_cast<rlim_t>(s.OpenFds() + 10),
                     .rlim_max = static_cast<rlim_t>(s.OpenFds() + 10)};
  ASSERT_EQ(::prlimit(s.proc().pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 20; ++i) {
    held.push_back(std::make_unique<Conn>(s.Port()));
    ASSERT_TRUE(held.back()->ok());
  }
  Conn waiting(s.Port());
  ASSERT_TRUE(waiting.ok());
  ASSERT_TRUE(waiting.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_FALSE(waiting.ReadUntil("}\n", 2500ms)) << "served although no descriptor was free";
  const std::string reports = s.proc().Stderr();
  int lines = 0;
  for (size_t at = reports.find("http: Accept error: "); at != std::string::npos;
       at = reports.find("http: Accept error: ", at + 1)) {
    ++lines;
  }
  EXPECT_GE(lines, 1) << reports;
  EXPECT_LE(lines, 3) << reports;
  EXPECT_THAT(reports, HasSubstr("accept4: Too many open files"));
  held.clear();
  EXPECT_TRUE(waiting.ReadUntil("}\n", 5s));
  EXPECT_EQ(waiting.got().substr(0, 15), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace portix::e2e
