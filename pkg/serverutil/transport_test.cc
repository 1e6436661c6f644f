// Connection handling of the HTTP host as clients on the wire see it: malformed and refused
// requests, slow and idle clients, clients that go away.

#include "pkg/serverutil/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/logger/output.h"
#include "pkg/serverutil/cpus.h"
#include "pkg/serverutil/server.h"
#include "test/support/captured_stdout.h"
#include "test/support/http_server_fixture.h"
#include "test/support/loopback_client.h"
#include "test/support/threads.h"

namespace portix::serverutil {
namespace {

using namespace std::chrono_literals;
using constants::HttpContext;
using constants::HttpHandlerConfig;
using constants::HttpServer;
using Client = test::LoopbackClient;

// Holds requests until the test lets them go: waiting for it (a handler blocked on something
// outside) or spinning on a processor (a handler busy computing).
class Gate {
 public:
  ~Gate() { Open(); }
  void Hold(bool spin) {
    ++entered_;
    const auto until = std::chrono::steady_clock::now() + 30s;  // a failing test still ends
    if (spin) {
      while (!open_.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      return;
    }
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, until, [this] { return open_.load(); });
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool open() const { return open_.load(); }
  int entered() const { return entered_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> open_{false};
  std::atomic<int> entered_{0};
};

// Records which form of a body the server bound, and nothing else.
class BoundForm final : public constants::BodyTarget {
 public:
  Error FromJson(std::string_view) override { return Set("json"); }
  Error FromXml(std::string_view) override { return Set("xml"); }
  Error FromUrlEncoded(std::string_view) override { return Set("form"); }
  Error FromMultipart(std::string_view, std::string_view) override { return Set("form"); }
  std::string form;

 private:
  Error Set(std::string f) {
    form = std::move(f);
    return {};
  }
};

// Routes the cases below use: a small answer, a large one, a slow one, one that binds, one that
// digests the body, one that tells what the handler saw, one that waits for its request to end, one
// held by the gate. The counter and the gate are shared with the handlers: a serving thread may
// still run one once its host has gone (a thread that was waiting to log, say).
constants::RouteRegistrar Routes(std::shared_ptr<std::atomic<int>> calls,
                                 std::shared_ptr<Gate> gate) {
  return [calls, gate](HttpServer& s, const HttpHandlerConfig&) {
    s.GET("/ping", [calls](HttpContext& c) -> Error {
      ++*calls;
      return c.JSON(200, std::map<std::string, bool>{{"pong", true}});
    });
    s.GET("/big", [calls](HttpContext& c) -> Error {  // ?mib=N, 8 when not given
      ++*calls;
      const size_t mib = c.HasQueryParam("mib") ? std::stoul(c.QueryParam("mib")) : 8;
      return c.Blob(200, "text/plain", std::string(mib << 20, 'b'));
    });
    s.GET("/slow", [calls](HttpContext& c) -> Error {
      ++*calls;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(c.QueryParam("ms"))));
      return c.JSON(200, std::map<std::string, bool>{{"slept", true}});
    });
    s.POST("/bind", [calls](HttpContext& c) -> Error {
      ++*calls;
      return c.JSON(200, std::map<std::string, size_t>{{"bytes", c.Body().size()}});
    });
    s.POST("/digest", [calls](HttpContext& c) -> Error {  // of the body's bytes (FNV-1a)
      ++*calls;
      uint64_t digest = 14695981039346656037u;
      for (char ch : c.Body()) digest = (digest ^ static_cast<unsigned char>(ch)) * 1099511628211u;
      return c.JSON(200, std::map<std::string, uint64_t>{{"bytes", c.Body().size()},
                                                         {"digest", digest}});
    });
    s.POST("/seen", [calls](HttpContext& c) -> Error {
      ++*calls;
      BoundForm bound;
      if (c.BindBody(bound)) bound.form = "refused";
      std::map<std::string, std::string> seen{{"bytes", std::to_string(c.Body().size())},
                                              {"bound", bound.form}};
      for (const char* name : {"Content-Type", "Connection", "X-Request-Id", "X-Real-IP"}) {
        seen[name] = std::string(c.Header(name).value_or("-"));
      }
      return c.JSON(200, seen);
    });
    s.GET("/ended", [calls](HttpContext& c) -> Error {
      ++*calls;
      const bool ended = c.RequestContext().WaitFor(10s);
      return c.JSON(200, std::map<std::string, bool>{{"ended", ended}});
    });
    // ?how=wait, spin, or starve: spin at the lowest priority there is, so that the thread
    // hardly gets a processor while anything else wants one.
    s.GET("/hold", [calls, gate](HttpContext& c) -> Error {
      ++*calls;
      const std::string how = c.QueryParam("how");
      if (how == "starve") {
        const sched_param lowest{};
        if (::sched_setscheduler(0, SCHED_IDLE, &lowest) != 0) {
          return c.JSON(500, std::map<std::string, bool>{{"starved", false}});
        }
      }
      gate->Hold(how != "wait");
      return c.JSON(200, std::map<std::string, bool>{{"held", true}});
    });
  };
}

// The server on a free loopback port with the routes above, served from a pool of its own that
// is released once the server has stopped.
class Host {
 public:
  explicit Host(HttpHandlerConfig cfg, std::optional<ConnLimits> limits = std::nullopt)
      : pool_(std::make_shared<pool::WorkerPool>(2, pool::Options{})),
        server_(std::make_unique<test::HttpServerFixture>(
            std::move(cfg), std::vector<constants::RouteRegistrar>{Routes(calls_, gate_)}, pool_,
            limits)),
        port_(server_->Port()) {}
  ~Host() {
    gate_->Open();
    server_.reset();
    pool_->Release();
  }
  int port() const { return port_; }
  int calls() const { return calls_->load(); }
  Gate& gate() { return *gate_; }
  std::vector<std::string> Lines() const { return server_->Lines(); }

 private:
  std::shared_ptr<std::atomic<int>> calls_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<pool::WorkerPool> pool_;
  std::unique_ptr<test::HttpServerFixture> server_;
  int port_ = 0;
};

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// How many answers (status lines at the start of a line) `got` holds.
int Answers(const std::string& got) {
  int n = 0;
  for (size_t at = 0; (at = got.find("HTTP/1.", at)) != std::string::npos; ++at) {
    if (at == 0 || got.compare(at - 2, 2, "\r\n") == 0) ++n;
  }
  return n;
}

// The client's receive buffer for cases whose answers must not fit in the sockets.
constexpr int kSmallReceiveBuffer = 64 << 10;

// An answer size, in MiB, larger than any the kernel can hold between a server socket and a
// client with kSmallReceiveBuffer: twice the most a socket's send buffer may grow to, at least 8.
size_t MibBeyondSocketBuffers() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
  size_t low = 0, initial = 0, most = 0;
  in >> low >> initial >> most;
  return std::max<size_t>(8, 2 * (most >> 20) + 2);
}

// The server's end of the loopback connection between `server_port` and `client_port` as
// /proc/net/tcp shows it: its TCP state ("01": established) and the bytes it has received but
// not read yet; nullopt once it is gone.
struct ServerEnd {
  std::string state;
  unsigned long unread = 0;
};
std::optional<ServerEnd> FindServerEnd(int server_port, int client_port) {
  char local[32];
  char remote[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", server_port);
  std::snprintf(remote, sizeof remote, "0100007F:%04X", client_port);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, l, r, state, queues;
    fields >> slot >> l >> r >> state >> queues;
    if (l != local || r != remote) continue;
    return ServerEnd{state, std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16)};
  }
  return std::nullopt;
}

// The TCP state of the server's end of the connection ("01": established), or "" once it is gone.
std::string ServerEndState(int server_port, int client_port) {
  const std::optional<ServerEnd> end = FindServerEnd(server_port, client_port);
  return end ? end->state : "";
}

// Sends `pieces` one by one, each once the server has read everything before it, so that the
// server sees them apart (as far as the client can tell); false when a send failed or the
// server did not read within 10 s.
bool SendApart(Client& client, int server_port, const std::vector<std::string>& pieces) {
  for (const std::string& piece : pieces) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (true) {
      const std::optional<ServerEnd> end = FindServerEnd(server_port, client.LocalPort());
      if (end && end->unread == 0) break;
      if (!end || std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    if (!client.Send(piece)) return false;
  }
  return true;
}

// Uses up every descriptor the process may open (under a lowered soft limit) while it lives.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 4096);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) held_.push_back(fd);
    exhausted_ = errno == EMFILE;
  }
  ~DescriptorsUsedUp() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool exhausted() const { return exhausted_; }

 private:
  rlimit saved_{};
  std::vector<int> held_;
  bool exhausted_ = false;
};

TEST(ArrivalStampTest, StepsOfTheWallClockNeverTimeBytesFromBeforeTheyArrived) {
  // Bytes stamped on the wall clock 700 ms of real time before now, on a connection whose socket
  // was last empty 1 s before now. The wall clock's distance from the steady clock was `empty`
  // then; `offset` is what it is now, after whatever steps the row makes.
  using std::chrono::nanoseconds;
  constexpr int64_t empty = 5'000'000'000;
  const nanoseconds now = 100s;
  struct Row {
    const char* what;
    nanoseconds stamped;   // the kernel's stamp, on the wall clock of the moment it arrived
    nanoseconds wall_now;  // the wall clock now
    int64_t step;          // the distance's growth since the socket was empty
    std::optional<nanoseconds> age;
  };
  const Row rows[] = {
      {"no step", now - 700ms, now, 0, 700ms},
      {"forward steps of 3.5 ms while the bytes waited", now - 700ms, now + 3500us, 3'500'000,
       700ms},
      {"a forward step of 2 ms before they came: timed later, never earlier", now - 700ms, now,
       2'000'000, 698ms},
      {"1 ms of steps before they came, 0.5 ms while they waited: 1 ms later", now - 699ms,
       now + 1500us, 1'500'000, 699ms},
      {"a backward step of 2 ms while they waited: timed later", now - 700ms, now - 2ms, -2'000'000,
       698ms},
      {"a forward step of 1 s before they came, longer than their wait: timed from now",
       now + 300ms, now + 1s, 1'000'000'000, std::nullopt},
      {"a stamp after now (a large backward step): timed from now", now + 1s, now, 0, std::nullopt},
      {"a stamp an hour or more ago: timed from now", now - 1h, now, 0, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto age = transport_detail::StampAge(row.stamped, row.wall_now, empty + row.step, empty);
    EXPECT_EQ(age.has_value(), row.age.has_value());
    if (age && row.age) EXPECT_EQ(age->count(), row.age->count());
  }
}

TEST(ConnectionTest, MalformedRequestsAreAnsweredBeforeTheClose) {
  Host host(HttpHandlerConfig{});
  struct Case {
    std::string name;
    std::string bytes;
    std::string status_line;
  };
  const std::string huge_header =
      "GET /ping HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100 * 1024, 'h') + "\r\n\r\n";
  const std::string chunked =
      "POST /bind HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"garbage request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"space in a header name", "GET /ping HTTP/1.1\r\nHo st: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"control byte in a header value", "GET /ping HTTP/1.1\r\nHost: x\x01y\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"length that is no number", "POST /bind HTTP/1.1\r\nHost: x\r\nContent-Length: ten\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"malformed chunk",
       "POST /bind HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"header over the limit", huge_header, "HTTP/1.1 431 Request Header Fields Too Large"},
      // A peer that takes a lone LF for a line's end would frame these chunks differently.
      {"line feed in a chunk extension", chunked + "2;a=\"\nx\"\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"control byte in a chunk extension", chunked + "2;a=\"\x01\"\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"delete in a chunk extension", chunked + "2;a=\"\x7f\"\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"escaped control byte in a chunk extension", chunked + "2;a=\"\\\x1f\"\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"control byte in the last chunk's extension", chunked + "2\r\n{}\r\n0;a=\"\x0b\"\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"lone line feed ending a chunk's size", chunked + "2\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"lone line feed after a chunk's data", chunked + "2\r\n{}\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"carriage return and another byte after a chunk's data", chunked + "2\r\n{}\rx0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"white space ending a chunk extension", chunked + "2;a=b \r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"chunk size beyond 64 bits", chunked + "10000000000000000\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"control byte in a trailer field", chunked + "2\r\n{}\r\n0\r\nX-T: a\x01\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"folded trailer field", chunked + "2\r\n{}\r\n0\r\nX-T: a\r\n b\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      // A chunk line, and the trailer section, are bound like a header section.
      {"chunk line of 2 MiB", chunked + "2;a=" + std::string(2 << 20, 'e') + "\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"trailer section of 2 MiB",
       chunked + "2\r\n{}\r\n0\r\nX-T: " + std::string(2 << 20, 't') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"trailer section of 2 MiB in short fields",
       chunked + "2\r\n{}\r\n0\r\n" +
           [] {
             std::string fields;
             while (fields.size() < (2u << 20)) fields += "X-T: " + std::string(1000, 't') + "\r\n";
             return fields;
           }() +
           "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      // RFC 9112 3.2: exactly one valid Host field.
      {"no Host field", "GET /ping HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two Host fields", "GET /ping HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"two Host fields in HTTP/1.0", "GET /ping HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"space in the Host", "GET /ping HTTP/1.1\r\nHost: a b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"userinfo in the Host", "GET /ping HTTP/1.1\r\nHost: u@x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"a port that is no number", "GET /ping HTTP/1.1\r\nHost: x:http\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"an IP literal that is none", "GET /ping HTTP/1.1\r\nHost: [::1:x]\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"a slash in the Host", "GET /ping HTTP/1.1\r\nHost: x/y\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      // RFC 9110 4.2.1: a port without a host names nothing.
      {"a port without a host", "GET /ping HTTP/1.1\r\nHost: :80\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"a colon without a host", "GET /ping HTTP/1.1\r\nHost: :\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      // RFC 9110 4.2.4, 4.2.1; no request target holds a fragment.
      {"userinfo in an absolute target",
       "GET http://good.example@evil.example/ping HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"userinfo with a password in an absolute target",
       "GET http://user:secret@x/ping HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"a fragment in an absolute target", "GET http://evil#frag/ping HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"a fragment in an origin target", "GET /ping#frag HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"an absolute target without a host", "GET http:///ping HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"a broken escape in an absolute target's host",
       "GET http://a%2/ping HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      // A target of the form scheme "://" is in absolute form whatever the scheme; only http and
      // https are served.
      {"an ftp target", "GET ftp://x/ping HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"a ws target with userinfo", "GET ws://u:secret@x/ping HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"a target of a scheme with digits and signs",
       "GET a1+b-c.d://x/ping HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"userinfo before an invalid host",
       "GET http://u:secret@exa^mple/ping HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool after_answer : {false, true}) {
      SCOPED_TRACE(after_answer ? "after an answer on the same connection" : "first request");
      Client client(host.port());
      ASSERT_TRUE(client.ok());
      if (after_answer) {
        ASSERT_TRUE(client.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(client.ReadUntil("}\n"));
        EXPECT_EQ(StatusLine(client.Take()), "HTTP/1.1 200 OK");
      }
      EXPECT_TRUE(client.Send(c.bytes));
      EXPECT_EQ(client.ReadToEnd(), Client::End::kEof);
      const std::string answer = client.got();
      EXPECT_EQ(StatusLine(answer), c.status_line) << answer.substr(0, 200);
      EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
      const std::string text = c.status_line.substr(9);
      EXPECT_TRUE(answer.ends_with("\r\n\r\n" + text)) << answer;
    }
  }
}

TEST(ConnectionTest, EveryAnswerOnceARequestLineHasEndedHasOneAccessLine) {
  // A request line ends in CRLF, or in a bare LF, which the server takes for the line's end only
  // to refuse the request (400). A line of a version the server does not speak is refused alike.
  // Every answer to a line that has ended has exactly one access line, which shows the id, host
  // and agent the request's header fields name, whether the header comes with the line or in a
  // later packet. A version followed by anything but a line's end (a bare CR, a space) makes no
  // request line: 400 and no access line.
  Host host(HttpHandlerConfig{});
  struct Case {
    std::string name;
    std::string after_target;  // the version and what ends the line
    std::string eol;           // what ends each header line
    std::string status_line;
    bool logged;
  };
  const Case cases[] = {
      {"CRLF", " HTTP/1.1\r\n", "\r\n", "HTTP/1.1 200 OK", true},
      {"CRLF in HTTP/1.0", " HTTP/1.0\r\n", "\r\n", "HTTP/1.0 200 OK", true},
      {"bare LF, header lines ended alike", " HTTP/1.1\n", "\n", "HTTP/1.1 400 Bad Request", true},
      {"bare LF, header lines ended in CRLF", " HTTP/1.1\n", "\r\n", "HTTP/1.1 400 Bad Request",
       true},
      {"bare LF in HTTP/1.0", " HTTP/1.0\n", "\n", "HTTP/1.1 400 Bad Request", true},
      {"CRLF after a version not spoken", " HTTP/1.7\r\n", "\r\n", "HTTP/1.1 400 Bad Request",
       true},
      {"bare LF after a version not spoken", " HTTP/2.0\n", "\n", "HTTP/1.1 400 Bad Request", true},
      {"bare CR", " HTTP/1.1\r", "\r\n", "HTTP/1.1 400 Bad Request", false},
      {"bare CR, header lines ended in a bare LF", " HTTP/1.1\r", "\n", "HTTP/1.1 400 Bad Request",
       false},
      {"CR CR LF", " HTTP/1.1\r\r\n", "\r\n", "HTTP/1.1 400 Bad Request", false},
      {"a space before CRLF", " HTTP/1.1 \r\n", "\r\n", "HTTP/1.1 400 Bad Request", false},
      {"a version with a letter after it", " HTTP/1.1x\r\n", "\r\n", "HTTP/1.1 400 Bad Request",
       false},
  };
  // What each request got; checked once standard output is back, where failures are printed.
  struct Sent {
    const Case* c;
    bool apart;
    std::string id;
    bool sent;
    Client::End end;
    std::string got;
  };
  std::vector<Sent> sent;
  std::vector<nlohmann::json> lines;
  {
    test::CapturedStdout out;
    for (const Case& c : cases) {
      for (const bool apart : {false, true}) {
        const std::string id = fmt::format("line-{}-{}", &c - cases, apart);
        const std::string line = "GET /ping?" + id + c.after_target;
        const std::string fields = "Host: lines.test" + c.eol + "X-Request-Id: " + id + c.eol +
                                   "User-Agent: probe/1.0" + c.eol + "Connection: close" + c.eol +
                                   c.eol;
        Client client(host.port());
        const bool ok = client.ok() && (apart ? SendApart(client, host.port(), {line, fields})
                                              : client.Send(line + fields));
        const Client::End end = client.ReadToEnd(10s);
        sent.push_back({&c, apart, id, ok, end, client.got()});
      }
    }
    // The line of an answer is written before its connection ends.
    lines = out.Release();
  }
  for (const Sent& s : sent) {
    SCOPED_TRACE(s.c->name);
    SCOPED_TRACE(s.apart ? "header fields in a later packet" : "header fields with the line");
    EXPECT_TRUE(s.sent);
    EXPECT_EQ(s.end, Client::End::kEof);
    EXPECT_EQ(StatusLine(s.got), s.c->status_line) << s.got;
    EXPECT_EQ(Answers(s.got), 1) << s.got;
    std::vector<nlohmann::json> mine;
    for (const nlohmann::json& l : lines) {
      if (l["uri"] == "/ping?" + s.id) mine.push_back(l);
    }
    EXPECT_EQ(mine.size(), s.c->logged ? 1u : 0u);
    if (mine.size() != 1) continue;
    EXPECT_EQ(mine[0]["status"], std::stoi(s.c->status_line.substr(9, 3)));
    EXPECT_EQ(mine[0]["method"], "GET");
    EXPECT_EQ(mine[0]["id"], s.id);
    EXPECT_EQ(mine[0]["host"], "lines.test");
    EXPECT_EQ(mine[0]["user_agent"], "probe/1.0");
  }
}

TEST(ConnectionTest, RequestsWhoseBodyLengthIsUncertainAreRefused) {
  // A transfer coding that does not end in chunked leaves the body's length unknown: the request
  // gets 400 and the connection closes, so the body is never read as a request of its own.
  Host host(HttpHandlerConfig{});
  const std::string hidden = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string length = "Content-Length: " + std::to_string(hidden.size()) + "\r\n";
  struct Case {
    std::string name;
    std::string head;
    std::string status_line;
  };
  const std::string post = "POST /bind HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  const Case cases[] = {
      {"identity", post + "Transfer-Encoding: identity\r\n", "HTTP/1.1 400 Bad Request"},
      {"a coding that only looks like chunked", post + "Transfer-Encoding: xchunked\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"chunked, then another coding", post + "Transfer-Encoding: chunked, gzip\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"chunked, then another coding in a field of its own",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"identity beside a length", post + "Transfer-Encoding: identity\r\n" + length,
       "HTTP/1.1 400 Bad Request"},
      {"a length beside identity", post + length + "Transfer-Encoding: identity\r\n",
       "HTTP/1.1 400 Bad Request"},
      // HTTP/1.0 knows no transfer codings: the request is served, but the connection ends.
      {"chunked in HTTP/1.0",
       "POST /bind HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n"
       "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n",
       "HTTP/1.0 200 OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(host.port());
    ASSERT_TRUE(client.ok());
    EXPECT_TRUE(client.Send(c.head + "\r\n" + hidden));
    EXPECT_EQ(client.ReadToEnd(10s), Client::End::kEof) << client.got();
    EXPECT_EQ(StatusLine(client.got()), c.status_line) << client.got();
    EXPECT_EQ(Answers(client.got()), 1) << client.got();
  }
  EXPECT_EQ(host.calls(), 1) << "only the HTTP/1.0 request is served";
}

TEST(ConnectionTest, TransferEncodingFieldsAreJudgedAsOneList) {
  // Every Transfer-Encoding field of a request together forms one list, which must be valid and
  // end in chunked, named once; else the request gets 400 and the connection closes, whatever a
  // lenient reading of one field alone would make of it. The body is a valid chunked one, so a
  // request framed as chunked regardless would be served.
  Host host(HttpHandlerConfig{});
  struct Case {
    std::string name;
    std::vector<std::string> fields;
    bool served;
  };
  const Case cases[] = {
      {"chunked", {"chunked"}, true},
      {"chunked in capitals", {"CHUNKED"}, true},
      {"a coding, then chunked", {"gzip, chunked"}, true},
      {"a coding with a parameter, then chunked", {"gzip;q=\"1\" , chunked"}, true},
      {"chunked in a field after another", {"gzip", "chunked"}, true},
      {"a second coding without a comma", {"chunked gzip"}, false},
      {"a word after chunked", {"chunked garbage"}, false},
      {"a quoted string after chunked", {"chunked \"x\""}, false},
      {"a slash after chunked", {"chunked/1.1"}, false},
      {"a non-ASCII byte after chunked", {"chunked\xa0"}, false},
      {"a parameter on chunked", {"chunked ;q=0"}, false},
      {"a non-ASCII byte after the list", {"gzip, chunked\xff\xfe"}, false},
      {"chunked twice in one field", {"chunked, chunked"}, false},
      {"chunked in two fields", {"chunked", "chunked"}, false},
      {"a coding after chunked, then chunked again", {"chunked, gzip", "chunked"}, false},
      {"nothing", {""}, false},
      // Each field line is a list of its own: a quoted string never runs into the next one.
      {"a quoted string across two fields", {"gzip;a=\"x", "y\", chunked"}, false},
      {"an escape at the end of a field", {"gzip;a=\"x\\", "\", chunked"}, false},
      {"a quoted comma in a field, chunked in the next", {"gzip;a=\"x, y\"", "chunked"}, true},
      // An empty list adds no coding: each line is valid alone, and together they end in chunked.
      {"chunked, then an empty field", {"chunked", ""}, true},
      {"chunked, then a field of commas", {"chunked", " , ,"}, true},
      {"chunked, then empty fields", {"gzip, chunked", "", ","}, true},
      {"an empty field, then chunked", {"", "chunked"}, true},
      {"chunked, an empty field, then another coding", {"chunked", "", "gzip"}, false},
      {"chunked, then an empty field, then chunked", {"chunked", "", "chunked"}, false},
  };
  const std::string body = "2\r\n{}\r\n0\r\n\r\n";
  int served = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request = "POST /bind HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
    for (const std::string& f : c.fields) request += "Transfer-Encoding: " + f + "\r\n";
    Client client(host.port());
    ASSERT_TRUE(client.ok());
    EXPECT_TRUE(client.Send(request + "\r\n" + body));
    if (c.served) {
      ++served;
      EXPECT_EQ(client.ReadAnswer(), "{\"bytes\":2}\n") << client.got();
      EXPECT_TRUE(client.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_TRUE(client.ReadUntil("}\n")) << "the connection did not go on";
    } else {
      EXPECT_EQ(client.ReadToEnd(10s), Client::End::kEof) << client.got();
      EXPECT_EQ(StatusLine(client.got()), "HTTP/1.1 400 Bad Request") << client.got();
      EXPECT_EQ(Answers(client.got()), 1) << client.got();
    }
  }
  EXPECT_EQ(host.calls(), 2 * served);
}

TEST(ConnectionTest, ExpectIsReadAsAList) {
  // Expect is a list (RFC 9110 10.1.1): a request that names 100-continue among its expectations
  // gets the interim answer before it sends its body, then its answer; the connection goes on.
  Host host(HttpHandlerConfig{});
  const std::vector<std::string> cases[] = {
      {"100-continue"},
      {"100-Continue"},
      {"100-continue, foo"},
      {"foo, 100-continue"},
      {"foo=\"a, b\";c=d, 100-continue ,"},
      {"foo", "100-continue"},
  };
  for (const std::vector<std::string>& fields : cases) {
    std::string request =
        "POST /bind HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: 2\r\n";
    for (const std::string& f : fields) request += "Expect: " + f + "\r\n";
    SCOPED_TRACE(request);
    Client client(host.port());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.Send(request + "\r\n"));
    // The body is sent only once the interim answer (or any answer) has come.
    ASSERT_TRUE(client.ReadUntil("\r\n\r\n", 10s)) << "no answer before the body";
    EXPECT_EQ(client.Take(), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(client.Send("{}"));
    EXPECT_EQ(client.ReadAnswer(), "{\"bytes\":2}\n") << client.got();
    EXPECT_TRUE(client.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(client.ReadUntil("}\n")) << "the connection did not go on";
  }
  // An element that only looks like 100-continue is another expectation, which gets nothing.
  // The client ends its input after the header: the interim answer, when there is one, is
  // written as soon as the header has been read, before the connection ends for the body that
  // never comes.
  struct Case {
    std::string field;
    bool continues;
  };
  const Case others[] = {
      {"100-continuex", false},    {"foo;100-continue", false}, {"x100-continue", false},
      {"foo=100-continue", false}, {"\"100-continue\"", false}, {"foo=\"a, 100-continue\"", false},
      {"foo, 100-continue", true},
  };
  for (const Case& c : others) {
    SCOPED_TRACE(c.field);
    Client client(host.port());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(
        client.SendAndEnd("POST /bind HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          "Content-Length: 2\r\nExpect: " +
                          c.field + "\r\n\r\n"));
    EXPECT_EQ(client.ReadToEnd(10s), Client::End::kEof);
    EXPECT_EQ(client.got(), c.continues ? "HTTP/1.1 100 Continue\r\n\r\n" : "");
  }
}

TEST(ConnectionTest, ChunkedBodiesAreReadHoweverTheyArrive) {
  // Chunked bodies in the forms the grammar allows, whole or in pieces the server reads apart
  // (the last chunk apart from the line that ends the body included): each is read as the bytes
  // its chunks carry, and the connection goes on.
  Host host(HttpHandlerConfig{});
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // of the body
    size_t bytes;
  };
  auto bytewise = [](const std::string& text) {
    std::vector<std::string> pieces;
    for (char ch : text) pieces.emplace_back(1, ch);
    return pieces;
  };
  const Case cases[] = {
      {"chunk extensions",
       {"2;a=b;c=\"x\\\"\ty\" ; d\r\n{}\r\n1 ;e = \"f\"\r\n \r\n0;g\r\n\r\n"},
       3},
      {"a trailer", {"2\r\n{}\r\n0\r\nX-Trailer: a b\r\nY: \r\n\r\n"}, 2},
      {"hexadecimal sizes",
       {"0A\r\n0123456789\r\nf\r\n" + std::string(15, 'x') + "\r\n0\r\n\r\n"},
       25},
      {"only the last chunk, its line end apart", {"0\r\n", "\r", "\n"}, 0},
      {"only the last chunk, in pieces", {"0", "\r\n", "\r\n"}, 0},
      {"the last chunk after data, its line end apart", {"2\r\n{}\r\n0\r\n", "\r", "\n"}, 2},
      {"byte by byte", bytewise("2;a=\"b\"\r\n{}\r\n0;c=d\r\nX: y\r\n\r\n"), 2},
      // Within the bound of a chunk line and of the trailer section.
      {"a chunk line of 0.9 MiB",
       {"2;a=" + std::string(900 << 10, 'e') + "\r\n{}\r\n0\r\n\r\n"},
       2},
      {"a trailer section of 0.9 MiB",
       {"2\r\n{}\r\n0\r\nX-T: " + std::string(900 << 10, 't') + "\r\n\r\n"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(host.port());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(
        client.Send("POST /bind HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n"));
    ASSERT_TRUE(SendApart(client, host.port(), c.pieces));
    EXPECT_EQ(client.ReadAnswer(), "{\"bytes\":" + std::to_string(c.bytes) + "}\n") << client.got();
    EXPECT_TRUE(client.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(client.ReadUntil("}\n")) << "the connection did not go on";
  }
}

TEST(ConnectionTest, LengthFramedBodiesAndTheRequestsAfterThemAreReadHoweverTheyArrive) {
  // Bodies on both sides of the input buffer's size (16 KiB; past it the rest of a body is
  // received straight into the body), each followed by the next request, in pieces the server
  // reads apart: every byte of the body is its own, and the bytes after it are the next
  // request's.
  Host host(HttpHandlerConfig{});
  const auto digest = [](std::string_view bytes) {
    uint64_t d = 14695981039346656037u;
    for (char ch : bytes) d = (d ^ static_cast<unsigned char>(ch)) * 1099511628211u;
    return d;
  };
  const std::string next =
      "POST /digest HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcGET /ping HTTP/1.1\r\n"
      "Host: x\r\n\r\n";
  for (size_t size : {size_t{100}, (size_t{16} << 10) - 100, size_t{16} << 10,
                      (size_t{16} << 10) + 1, size_t{32} << 10, (size_t{48} << 10) + 7,
                      size_t{200'000}}) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 253) % 26);
    const std::string head =
        fmt::format("POST /digest HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", size);
    struct Arrival {
      std::string name;
      std::vector<std::string> pieces;
    };
    const Arrival arrivals[] = {
        {"whole, with the next requests", {head + body + next}},
        {"the header apart", {head, body + next}},
        {"the body's last byte apart",
         {head + body.substr(0, size - 1), body.substr(size - 1) + next}},
        {"the next requests apart", {head + body, next}},
    };
    for (const Arrival& a : arrivals) {
      SCOPED_TRACE(fmt::format("a body of {} bytes, {}", size, a.name));
      Client client(host.port());
      ASSERT_TRUE(client.ok());
      ASSERT_TRUE(SendApart(client, host.port(), a.pieces));
      EXPECT_EQ(client.ReadAnswer(),
                fmt::format("{{\"bytes\":{},\"digest\":{}}}\n", size, digest(body)));
      EXPECT_EQ(client.ReadAnswer(), fmt::format("{{\"bytes\":3,\"digest\":{}}}\n", digest("abc")));
      EXPECT_EQ(client.ReadAnswer(), "{\"pong\":true}\n") << client.got();
    }
  }
}

TEST(ConnectionTest, HostFieldsOfEveryValidFormAreServed) {
  // Host is uri-host [":" port]: a registered name (escapes and sub-delimiters included), an
  // IPv4 address or a bracketed IP literal, with an optional port; it may be empty, and HTTP/1.0
  // may leave it out. A target in absolute form names a host of those forms.
  Host host(HttpHandlerConfig{});
  struct Case {
    std::string name;
    std::string request;
  };
  const Case cases[] = {
      {"a name", "GET /ping HTTP/1.1\r\nHost: example.test\r\n\r\n"},
      {"a name and a port", "GET /ping HTTP/1.1\r\nHost: example.test:8080\r\n\r\n"},
      {"an empty port", "GET /ping HTTP/1.1\r\nHost: example.test:\r\n\r\n"},
      {"escapes and sub-delimiters", "GET /ping HTTP/1.1\r\nHost: a%2Db!$&'()*+,;=~_\r\n\r\n"},
      {"an IPv4 address", "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:80\r\n\r\n"},
      {"an IPv6 literal", "GET /ping HTTP/1.1\r\nHost: [::1]:80\r\n\r\n"},
      {"an IPv6 literal with an IPv4 tail", "GET /ping HTTP/1.1\r\nHost: [::ffff:1.2.3.4]\r\n\r\n"},
      {"an IPvFuture literal", "GET /ping HTTP/1.1\r\nHost: [v1.a:b]\r\n\r\n"},
      {"an empty value", "GET /ping HTTP/1.1\r\nHost:\r\n\r\n"},
      {"HTTP/1.0 without one", "GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"},
      {"an absolute target with an IPv6 literal",
       "GET http://[::1]:81/ping HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"an https target", "GET https://x/ping HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"an absolute target with a query and no path",
       "GET http://x?a=b HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(host.port());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.Send(c.request));
    ASSERT_TRUE(client.ReadUntil("\r\n\r\n")) << client.got();
    const std::string status = StatusLine(client.got());
    if (c.name.starts_with("an absolute target with a query")) {
      EXPECT_EQ(status, "HTTP/1.1 404 Not Found") << "the root has no route";
    } else {
      EXPECT_EQ(status.substr(9), "200 OK") << client.got();
    }
  }
}

TEST(ConnectionTest, ConnectionFieldDecidesWhetherTheConnectionGoesOn) {
  // "close" among the Connection field's options ends the connection after the answer in every
  // version; HTTP/1.0 goes on only when asked to with "keep-alive".
  Host host(HttpHandlerConfig{});
  struct Case {
    std::string version;
    std::string connection;  // the field's value; empty: no field
    bool goes_on;
  };
  const Case cases[] = {
      {"HTTP/1.1", "", true},
      {"HTTP/1.1", "keep-alive", true},
      {"HTTP/1.1", "close", false},
      {"HTTP/1.1", "keep-alive, close", false},
      {"HTTP/1.0", "", false},
      {"HTTP/1.0", "keep-alive", true},
      {"HTTP/1.0", "Keep-Alive", true},
      {"HTTP/1.0", "keep-alive, close", false},
      {"HTTP/1.0", "close, keep-alive", false},
      {"HTTP/1.0", "keep-alive, Close", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " " + c.connection);
    Client client(host.port());
    ASSERT_TRUE(client.ok());
    std::string request = "GET /ping " + c.version + "\r\nHost: x\r\n";
    if (!c.connection.empty()) request += "Connection: " + c.connection + "\r\n";
    ASSERT_TRUE(client.Send(request + "\r\n"));
    ASSERT_TRUE(client.ReadUntil("}\n")) << client.got();
    const std::string answer = client.Take();
    EXPECT_EQ(StatusLine(answer), c.version + " 200 OK");
    const bool says_keep_alive = answer.find("\r\nConnection: keep-alive\r\n") != std::string::npos;
    const bool says_close = answer.find("\r\nConnection: close\r\n") != std::string::npos;
    if (c.goes_on) {
      EXPECT_EQ(says_keep_alive, c.version == "HTTP/1.0") << answer;
      EXPECT_FALSE(says_close) << answer;
      EXPECT_TRUE(client.Send(request + "\r\n"));
      EXPECT_TRUE(client.ReadUntil("}\n")) << "the connection did not go on";
    } else {
      EXPECT_FALSE(says_keep_alive) << answer;
      EXPECT_EQ(says_close, c.version == "HTTP/1.1") << answer;
      EXPECT_EQ(client.ReadToEnd(10s), Client::End::kEof) << "the server kept the connection";
    }
  }
}

TEST(ConnectionTest, EmptyLinesBeforeARequestAndAbsoluteTargetsAreServed) {
  // Empty lines before a request line (old clients send one after a POST body) are skipped,
  // also when they arrive in pieces; a target in absolute form is routed by its path.
  Host host(HttpHandlerConfig{});
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::string last;  // the end of the last answer
  };
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post =
      "POST /bind HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 2\r\n\r\n{}";
  const Case cases[] = {
      {"an empty line first", {"\r\n" + ping}, "{\"pong\":true}\n"},
      {"empty lines first", {"\r\n\r\n\r\n" + ping}, "{\"pong\":true}\n"},
      {"an empty line in pieces", {"\r", "\n", ping}, "{\"pong\":true}\n"},
      {"an empty line after a body", {post + "\r\n", ping}, "{\"pong\":true}\n"},
      {"an empty line after a body, with the next request",
       {post + "\r\n" + ping},
       "{\"pong\":true}\n"},
      {"an absolute target",
       {"GET http://x/ping HTTP/1.1\r\nHost: y\r\n\r\n"},
       "{\"pong\":true}\n"},
      {"an absolute target with a port and a query",
       {"GET HTTP://x:8080/slow?ms=1 HTTP/1.1\r\nHost: x\r\n\r\n"},
       "{\"slept\":true}\n"},
      {"an absolute target with a body",
       {"POST http://x/bind HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: 2\r\n\r\n{}"},
       "{\"bytes\":2}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(host.port());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(SendApart(client, host.port(), c.pieces));
    ASSERT_TRUE(client.ReadUntil(c.last)) << client.got();
    EXPECT_EQ(StatusLine(client.got()), "HTTP/1.1 200 OK") << client.got();
    EXPECT_EQ(client.got().find(" 404 "), std::string::npos) << client.got();
    EXPECT_EQ(client.got().find("Connection: close"), std::string::npos) << client.got();
    EXPECT_TRUE(client.Send(ping));
    EXPECT_TRUE(client.ReadUntil("}\n")) << "the connection did not go on";
  }
}

TEST(ConnectionTest, OnlyTheHeaderSectionFramesAndDescribesARequest) {
  // A length given as a list of one repeated value frames the body; fields of a chunked
  // body's trailer never stand in for header fields. Either way the connection goes on.
  Host host(HttpHandlerConfig{});
  const std::string body = R"({"a":1})";
  const std::string post = "POST /seen HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string bound;         // the form the body was bound in
    std::string content_type;  // as the handler sees it
  };
  const std::string trailer =
      "Connection: close\r\nX-Request-Id: from-the-trailer\r\nX-Real-IP: 10.9.8.7\r\n\r\n";
  const Case cases[] = {
      {"a repeated length", post + "Content-Length: 7, 7\r\n\r\n" + body, "json",
       "application/json"},
      {"a length given twice", post + "Content-Length: 7\r\nContent-Length: 7\r\n\r\n" + body,
       "json", "application/json"},
      {"fields in the trailer",
       post + "Transfer-Encoding: chunked\r\n\r\n7\r\n" + body +
           "\r\n0\r\nContent-Type: application/xml\r\n" + trailer,
       "json", "application/json"},
      {"a Content-Type only in the trailer",
       "POST /seen HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n" + body +
           "\r\n0\r\nContent-Type: application/json\r\n" + trailer,
       "refused", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(host.port());
    ASSERT_TRUE(client.ok());
    EXPECT_TRUE(client.Send(c.request));
    ASSERT_TRUE(client.ReadUntil("}\n")) << client.got();
    const std::string answer = client.Take();
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK") << answer;
    const std::optional<std::string_view> seen = test::WholeBody(answer);
    ASSERT_TRUE(seen) << answer;
    const nlohmann::json want = {
        {"bytes", "7"},      {"bound", c.bound},    {"Content-Type", c.content_type},
        {"Connection", "-"}, {"X-Request-Id", "-"}, {"X-Real-IP", "-"}};
    EXPECT_EQ(nlohmann::json::parse(*seen), want);
    EXPECT_EQ(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_TRUE(client.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(client.ReadUntil("}\n")) << "the connection did not go on";
    EXPECT_EQ(StatusLine(client.got()), "HTTP/1.1 200 OK") << client.got();
  }
}

TEST(ConnectionTest, AnswersThatEndTheConnectionArriveWhole) {
  // The client sends more after its request, with it or while the answer is on its way, and
  // the server never reads it: the answer that ends the connection still arrives whole, then an
  // orderly end, never a reset.
  Host host(HttpHandlerConfig{});
  struct Case {
    std::string name;
    std::string request;
    std::string more;
  };
  const Case cases[] = {
      {"Connection: close, then a stray CRLF",
       "GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "\r\n"},
      {"HTTP/1.0, then a stray CRLF", "GET /big HTTP/1.0\r\nHost: x\r\n\r\n", "\r\n"},
      {"Connection: close, then another request",
       "GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool together : {true, false}) {
      SCOPED_TRACE(together ? "sent with the request" : "sent while the answer arrives");
      // A small window keeps the server writing until the client has read the answer's start,
      // and much of the answer in its socket when the last byte is written.
      Client client(host.port(), together ? 0 : kSmallReceiveBuffer);
      ASSERT_TRUE(client.ok());
      if (together) {
        EXPECT_TRUE(client.Send(c.request + c.more));
      } else {
        EXPECT_TRUE(client.Send(c.request));
        EXPECT_TRUE(client.ReadUntil("\r\n\r\n"));
        EXPECT_TRUE(client.Send(c.more));
      }
      EXPECT_EQ(client.ReadToEnd(60s), Client::End::kEof);
      const std::optional<std::string_view> body = test::WholeBody(client.got());
      ASSERT_TRUE(body) << "got " << client.got().size() << " bytes";
      EXPECT_EQ(body->size(), size_t{8 << 20});
      EXPECT_EQ(Answers(client.got()), 1);
    }
  }
}

TEST(ConnectionTest, AClientThatEndsItsInputIsLetGoAtOnce) {
  // The client ends its input with its last bytes. A whole request starts with its context
  // ended, as if the client had left while it ran; its answer is still sent. A request still
  // incomplete can never be completed: the connection ends at once, without an answer. Of
  // pipelined requests only the first is served. Either way the connection ends at once instead
  // of at a limit a minute or more away.
  Host host(HttpHandlerConfig{});
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> answer;
  };
  const std::string post = "POST /bind HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  const Case cases[] = {
      {"a request that waits for its end", "GET /ended HTTP/1.1\r\nHost: x\r\n\r\n",
       R"({"ended":true})"},
      {"a request", "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n", R"({"pong":true})"},
      {"two requests", "GET /ping HTTP/1.1\r\nHost: x\r\n\r\nGET /ping HTTP/1.1\r\nHost: x\r\n\r\n",
       R"({"pong":true})"},
      {"a request and half of one",
       "GET /ping HTTP/1.1\r\nHost: x\r\n\r\nGET /ping HTTP/1.1\r\nHost", R"({"pong":true})"},
      {"half a request line", "GET /pi", std::nullopt},
      {"half a header", "GET /ping HTTP/1.1\r\nHost: x\r\n", std::nullopt},
      {"half a body", post + "Content-Length: 100\r\n\r\n{\"a\":", std::nullopt},
      {"half a chunked body", post + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n", std::nullopt},
      {"a chunked body without its last line",
       post + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(host.port());
    ASSERT_TRUE(client.ok());
    EXPECT_TRUE(client.SendAndEnd(c.bytes));
    EXPECT_EQ(client.ReadToEnd(30s), Client::End::kEof) << "the server kept the connection";
    if (c.answer) {
      EXPECT_EQ(StatusLine(client.got()), "HTTP/1.1 200 OK") << client.got();
      EXPECT_NE(client.got().find(*c.answer), std::string::npos) << client.got();
      EXPECT_EQ(Answers(client.got()), 1) << client.got();
    } else {
      EXPECT_EQ(client.got(), "");
    }
  }
}

TEST(ConnectionTest, RefusalReachesAClientThatIsStillSending) {
  // The client sends its whole body before it reads: the server answers, then reads and
  // discards the rest, so the client sees the answer and an orderly end, never a reset.
  Host host(HttpHandlerConfig{.MaxBodyLimit = "1Ki"});
  const std::string body(16 << 20, 'x');
  std::string chunked;
  for (size_t at = 0; at < body.size(); at += 65536) {
    chunked += "10000\r\n" + body.substr(at, 65536) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  struct Case {
    std::string name;
    std::string head;
    const std::string& rest;
    std::string status_line;
  };
  const Case cases[] = {
      {"declared over the limit",
       "POST /bind HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n",
       body, "HTTP/1.1 413 Request Entity Too Large"},
      {"chunked over the limit",
       "POST /bind HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       chunked, "HTTP/1.1 413 Request Entity Too Large"},
      {"malformed", "GARBAGE\r\n\r\n", body, "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      Client client(host.port());
      ASSERT_TRUE(client.ok());
      EXPECT_TRUE(client.Send(c.head));
      EXPECT_TRUE(client.Send(c.rest)) << "the server stopped reading before the close";
      EXPECT_EQ(client.ReadToEnd(), Client::End::kEof);
      EXPECT_EQ(StatusLine(client.got()), c.status_line);
    }
  }
  EXPECT_EQ(host.calls(), 0);
}

// Limits short enough for a test. A second without a byte taken is a stall: a reader that keeps
// reading takes bytes well within that on a busy machine too.
ConnLimits ShortLimits() {
  return ConnLimits{.header = 500ms,
                    .stall = 1000ms,
                    .rate_after = 1000ms,
                    .min_rate = 1024,
                    .idle = 800ms,
                    .linger = 500ms};
}

TEST(ConnectionTest, SlowAndIdleClientsAreCut) {
  Host host(HttpHandlerConfig{.MaxBodyLimit = "1Mi"}, ShortLimits());
  const size_t big_mib = MibBeyondSocketBuffers();
  const std::string post =
      "POST /bind HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: "
      "100000\r\n\r\n";
  struct Case {
    std::string name;
    std::function<void(Client&)> act;  // what the client does before it waits for the end
  };
  const Case cases[] = {
      {"header never completes", [](Client& c) { c.Send("GET /ping HTTP/1.1\r\nHost: x\r\n"); }},
      {"header trickles",
       [](Client& c) {
         c.Trickle("GET /ping HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 's'), 1, 20ms);
       }},
      {"body stalls", [&](Client& c) { c.Send(post + "0123456789"); }},
      {"body trickles",
       [&](Client& c) {
         c.Send(post);
         c.Trickle(std::string(100000, 'y'), 5, 20ms);  // 250 bytes/s
       }},
      {"idle after an answer",
       [](Client& c) {
         c.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
         c.ReadUntil("}\n");
       }},
      {"answer never read",
       [&](Client& c) {
         // The answer cannot fit in the sockets: the server's end waits for the client to take
         // more until the stall limit cuts it; only then does the client read.
         c.Send("GET /big?mib=" + std::to_string(big_mib) + " HTTP/1.1\r\nHost: x\r\n\r\n");
         const auto until = std::chrono::steady_clock::now() + 10s;
         while (ServerEndState(host.port(), c.LocalPort()) == "01" &&
                std::chrono::steady_clock::now() < until) {
           std::this_thread::sleep_for(5ms);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(host.port(), kSmallReceiveBuffer);
    ASSERT_TRUE(client.ok());
    c.act(client);
    EXPECT_NE(client.ReadToEnd(10s), Client::End::kOpen) << "the server kept the connection";
    EXPECT_LT(client.got().size(), big_mib << 20);
  }
}

TEST(ConnectionTest, ClientsThatKeepMovingAreServed) {
  // Everything here takes longer than each limit, but never stalls or falls below the rate.
  Host host(HttpHandlerConfig{.MaxBodyLimit = "1Mi"}, ShortLimits());
  struct Case {
    std::string name;
    std::function<void(Client&)> act;
    std::string expect;  // in the answer
  };
  const Case cases[] = {
      {"steady body",
       [](Client& c) {
         c.Send(
             "POST /bind HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
             "Content-Length: 60000\r\n\r\n");
         c.Trickle(std::string(60000, 'z'), 2000, 50ms);  // 40 KB/s for a second and a half
         c.ReadUntil("}\n");
       },
       "{\"bytes\":60000}\n"},
      {"slow handler",
       [](Client& c) {
         c.Send("GET /slow?ms=1500 HTTP/1.1\r\nHost: x\r\n\r\n");
         c.ReadUntil("}\n");
       },
       "{\"slept\":true}\n"},
      {"pause shorter than the idle limit",
       [](Client& c) {
         c.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
         c.ReadUntil("}\n");
         c.Take();
         std::this_thread::sleep_for(250ms);
         c.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
         c.ReadUntil("}\n");
       },
       "{\"pong\":true}\n"},
      // What the service sees of a reader is the bytes its socket takes. Once the client's
      // receive buffer (which grows to megabytes) is full, the kernel opens no window smaller
      // than a sixteenth of it: a reader that frees less at a time moves nothing on the wire
      // until several of its reads have passed, longer than the stall limit at a busy machine's
      // pace. This one reads half a megabyte at a time.
      {"answer read steadily",
       [](Client& c) {
         c.Send("GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
         // At most 512 KB every 100 ms: about 5 MB/s, 1.6 s in all.
         for (size_t at = 512 << 10; !c.closed() && c.got().size() < (8u << 20); at += 512 << 10) {
           if (!c.ReadAtLeast(at, 20s)) break;
           std::this_thread::sleep_for(100ms);
         }
         c.ReadToEnd(20s);
       },
       std::string(1000, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(host.port());
    ASSERT_TRUE(client.ok());
    c.act(client);
    EXPECT_EQ(StatusLine(client.got()), "HTTP/1.1 200 OK");
    EXPECT_NE(client.got().find(c.expect), std::string::npos);
    if (c.name == "answer read steadily") {
      EXPECT_EQ(client.got().size() - client.got().find("\r\n\r\n") - 4, size_t{8 << 20});
    }
  }
}

TEST(ServingThreadsTest, AHeldHandlerDoesNotHoldUpItsLane) {
  // Every lane's thread is held by a handler when a request arrives: it gets a thread of its own
  // from the watchdog whether the handlers wait for something, keep a processor busy, or the
  // process has no descriptor left to open.
  struct Case {
    std::string name;
    std::string how;
    bool no_descriptors;
  };
  const Case cases[] = {
      {"handlers that wait", "wait", false},
      {"handlers that wait, no descriptor left", "wait", true},
      {"handlers that spin", "spin", false},
  };
  const int lanes = std::clamp(UsableCpus(), 1, 64);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host(HttpHandlerConfig{});
    // Connected and served once before anything is held: the connections are spread over every
    // lane, the late one shares a lane with an early one.
    std::vector<std::unique_ptr<Client>> holders;
    for (int i = 0; i <= lanes; ++i) {
      holders.push_back(std::make_unique<Client>(host.port()));
      ASSERT_TRUE(holders.back()->Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_TRUE(holders.back()->ReadUntil("}\n"));
      holders.back()->Take();
    }
    std::unique_ptr<Client> late = std::move(holders.back());
    holders.pop_back();
    std::optional<DescriptorsUsedUp> used_up;
    if (c.no_descriptors) {
      used_up.emplace();
      ASSERT_TRUE(used_up->exhausted());
    }
    for (auto& h : holders) {
      ASSERT_TRUE(h->Send("GET /hold?how=" + c.how + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (host.gate().entered() < lanes && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(host.gate().entered(), lanes);
    ASSERT_TRUE(late->Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(late->ReadUntil("}\n", 10s)) << "the request waited for the held handlers";
    EXPECT_FALSE(host.gate().open());
    used_up.reset();
    host.gate().Open();
    for (auto& h : holders) EXPECT_TRUE(h->ReadUntil("}\n"));
  }
}

TEST(ServingThreadsTest, AThreadThatWaitsForAProcessorGetsNoCompany) {
  // One processor, taken by a thread that spins: the lane's only serving thread holds a request
  // whose handler spins at the lowest priority, so it keeps waiting for the processor, while
  // another request of the lane waits for it. A thread added for that would wait for the
  // processor as well (and on a busy machine every lane would keep such threads): none is
  // added. Once the processor is free, the held request ends and the waiting one is served.
  test::OnOneProcessor pinned;
  ASSERT_TRUE(pinned.ok());
  Host host(HttpHandlerConfig{});
  Client holder(host.port());
  Client waiting(host.port());
  for (Client* c : {&holder, &waiting}) {
    ASSERT_TRUE(c->Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(c->ReadUntil("}\n"));
    c->Take();
  }
  // Serving threads of servers of earlier tests may still be ending: only new ones count.
  const std::set<pid_t> before = test::ThreadIdsNamed(::getpid(), "http-serve");
  std::atomic<bool> stop{false};
  std::thread hog([&stop] {
    while (!stop.load()) {
    }
  });
  ASSERT_TRUE(holder.Send("GET /hold?how=starve HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 1000 && host.gate().entered() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(host.gate().entered(), 1);
  ASSERT_TRUE(waiting.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Half a second is fifty of the watchdog's ticks: a thread for the waiting request would be
  // there within a few.
  int added = 0;
  for (int i = 0; i < 25 && added == 0; ++i) {
    std::this_thread::sleep_for(20ms);
    for (const pid_t tid : test::ThreadIdsNamed(::getpid(), "http-serve")) {
      if (!before.contains(tid)) ++added;
    }
  }
  EXPECT_EQ(added, 0) << "a thread was added for a lane whose thread waits for a processor";
  stop = true;
  hog.join();
  // The held handler's thread goes back to the normal policy: at the lowest priority it would
  // wait for as long as other work on the machine keeps this processor busy.
  const sched_param normal{};
  for (const pid_t tid : test::ThreadIdsNamed(::getpid(), "http-serve")) {
    if (::sched_getscheduler(tid) == SCHED_IDLE) {
      EXPECT_EQ(::sched_setscheduler(tid, SCHED_OTHER, &normal), 0) << "thread " << tid;
    }
  }
  host.gate().Open();
  EXPECT_TRUE(holder.ReadUntil("{\"held\":true}", 10s)) << holder.got();
  EXPECT_TRUE(waiting.ReadUntil("{\"pong\":true}", 10s)) << waiting.got();
}

// The server's socket of the loopback connection whose client has port `client_port` (the server
// runs in this process), or -1.
int ServerSocketOf(int client_port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == client_port) {
      return fd;
    }
  }
  return -1;
}

// Bytes socket `fd` holds that its peer has not acknowledged.
int Unsent(int fd) {
  int n = -1;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// Fills the sending side of socket `fd` (its peer reads nothing) until it takes no more for
// good: a send is refused, and stays refused once the acknowledgements of what was on its way
// have come back (they free room).
void FillUp(int fd) {
  const int small = 4096;
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::string filler(4096, 'f');
  for (int refused = 0; refused < 3;) {
    bool took = false;
    while (::send(fd, filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) took = true;
    refused = took ? 0 : refused + 1;
    std::this_thread::sleep_for(2ms);  // for acknowledgements still on their way
  }
}

TEST(ServingThreadsTest, AnInterimAnswerTheClientDoesNotTakeHoldsNoThread) {
  // Clients ask for 100 Continue while the server's sockets to them are full (they stopped
  // reading): the interim answer waits for room as an answer does, without a serving thread,
  // so however many such clients there are, no thread is added for them. Once a client reads,
  // it gets the interim answer, sends its body and is served.
  const int lanes = std::clamp(UsableCpus(), 1, 64);
  const int stuck = lanes + 16;
  Host host(HttpHandlerConfig{});
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<int> fds;     // the server's sockets
  std::vector<int> queued;  // the bytes each held once full
  for (int i = 0; i < stuck; ++i) {
    clients.push_back(std::make_unique<Client>(host.port(), 4096));
    Client& client = *clients.back();
    ASSERT_TRUE(client.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(client.ReadUntil("}\n"));
    client.Take();
    // Fill the server's socket as answers the client does not read would.
    const int fd = ServerSocketOf(client.LocalPort());
    ASSERT_GE(fd, 0);
    FillUp(fd);
    // What the client sends may open its window a little (the server skips empty lines before a
    // request): until it no longer does, fill that too.
    for (int opened = 1; opened > 0;) {
      const int before = Unsent(fd);
      ASSERT_TRUE(client.Send("\r\n"));
      FillUp(fd);
      opened = before != Unsent(fd) ? 1 : 0;
    }
    fds.push_back(fd);
    queued.push_back(Unsent(fd));
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (test::ThreadsNamed(::getpid(), "http-serve") < lanes &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  const int before = test::ThreadsNamed(::getpid(), "http-serve");
  for (auto& client : clients) {
    ASSERT_TRUE(
        client->Send("POST /bind HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
  }
  // Settled: the server has read every request's header, and the number of serving threads has
  // not changed for half a second (the watchdog adds a thread within a few 10 ms ticks).
  int threads = before;
  auto since = std::chrono::steady_clock::now();
  bool settled = false;
  while (!settled && std::chrono::steady_clock::now() < until + 20s) {
    std::this_thread::sleep_for(20ms);
    const int count = test::ThreadsNamed(::getpid(), "http-serve");
    bool read = true;
    for (auto& client : clients) {
      const std::optional<ServerEnd> end = FindServerEnd(host.port(), client->LocalPort());
      read = read && end && end->unread == 0;
    }
    if (count != threads || !read) {
      threads = count;
      since = std::chrono::steady_clock::now();
      continue;
    }
    settled = std::chrono::steady_clock::now() - since >= 500ms;
  }
  EXPECT_TRUE(settled);
  for (int i = 0; i < stuck; ++i) {
    EXPECT_EQ(Unsent(fds[i]), queued[i]) << "the interim answer found room after all";
  }
  // The watchdog may add a thread or two on a busy machine; a thread held by each waiting
  // client would make them at least `stuck`.
  EXPECT_LT(threads, before + 8) << "serving threads: " << before << " before, " << threads
                                 << " with the interim answers of " << stuck << " clients waiting";
  for (auto& client : clients) {
    SCOPED_TRACE(client->LocalPort());
    ASSERT_TRUE(client->ReadUntil("HTTP/1.1 100 Continue\r\n\r\n", 10s));
    const std::string got = client->Take();
    EXPECT_EQ(got.find_first_not_of('f'), got.size() - 25) << "the filler, then the interim answer";
    ASSERT_TRUE(client->Send("{}"));
    EXPECT_EQ(client->ReadAnswer(), "{\"bytes\":2}\n");
  }
}

TEST(ServingThreadsTest, HeldRequestsCostNoDescriptorBeyondTheirSockets) {
  // Far more requests than lanes are held at once by handlers that wait, each on a serving
  // thread of its own: the server has no more descriptors open than before they were held.
  const int lanes = std::clamp(UsableCpus(), 1, 64);
  const int held = lanes + 32;
  Host host(HttpHandlerConfig{});
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < held; ++i) {
    clients.push_back(std::make_unique<Client>(host.port()));
    ASSERT_TRUE(clients.back()->Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(clients.back()->ReadUntil("}\n"));
  }
  const int before = test::OpenDescriptors(::getpid());
  for (auto& c : clients) ASSERT_TRUE(c->Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (host.gate().entered() < held && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(host.gate().entered(), held);
  EXPECT_LE(test::OpenDescriptors(::getpid()), before);
  host.gate().Open();
  for (auto& c : clients) EXPECT_TRUE(c->ReadUntil("{\"held\":true}\n"));
}

TEST(ServingThreadsTest, WaitingForStandardOutputAddsNoThreads) {
  // Standard output is a pipe nobody reads, and the writer is stuck before the requests come:
  // every thread that serves a request then waits to log it, for good. Those waits are no
  // blocked handlers: however long requests keep coming, no serving thread is added for them.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Larger than the pipe and than the writer's buffer: the writer holds one such piece it cannot
  // get rid of, and the other fills the buffer.
  const std::string stuck = std::string(8 << 20, 'x') + "\n";
  ASSERT_LT(::fcntl(fds[1], F_GETPIPE_SZ), static_cast<int>(stuck.size()));
  logger::FlushStdout();
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  int before = 0;
  int threads = 0;
  int taken = 0;
  bool settled = false;
  {
    auto host = std::make_unique<Host>(HttpHandlerConfig{});
    const int port = host->port();
    {
      Client first(port);
      ASSERT_TRUE(first.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_TRUE(first.ReadUntil("}\n"));
    }
    std::this_thread::sleep_for(100ms);  // every lane's thread has named itself
    before = test::ThreadsNamed(::getpid(), "http-serve");
    // The first piece is appended at once, the second once the writer has taken the first; the
    // writer then waits for the pipe with the first, and the second stays buffered.
    logger::WriteStdout(stuck);
    logger::WriteStdout(stuck);
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 32; ++i) {
      clients.emplace_back([&] {
        while (!stop.load()) {
          Client c(port);
          if (c.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n")) ++sent;
          c.ReadUntil("}\n", 200ms);
        }
      });
    }
    // Each serving thread takes one request and then waits to log it. Settled: neither the
    // number of requests taken nor the number of threads changes for half a second of further
    // requests, every thread that took one waiting to log it (the first request's thread logged
    // and went on). A thread may take none: on a busy machine a lane may have gained a thread
    // before the writer got stuck, and have fewer requests coming than threads. Threads added for
    // the waits would take requests and wait as well, so both counts would keep growing; a
    // hundred more threads than at the start is growth enough to stop waiting.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    auto since = std::chrono::steady_clock::now();
    int sent_since = sent.load();
    threads = test::ThreadsNamed(::getpid(), "http-serve");
    taken = host->calls() - 1;
    while (!settled && threads <= before + 100 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      const auto now = std::chrono::steady_clock::now();
      const int count = test::ThreadsNamed(::getpid(), "http-serve");
      const int taken_now = host->calls() - 1;
      if (count != threads || taken_now != taken || taken > count) {
        threads = count;
        taken = taken_now;
        since = now;
        sent_since = sent.load();
        continue;
      }
      settled = now - since >= 500ms && sent.load() > sent_since;
    }
    stop = true;
    for (auto& t : clients) t.join();
    // Let everything through, stop the server, and only then give standard output back.
    std::thread drain([fd = fds[0]] {
      char buf[65536];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
    host.reset();
    std::this_thread::sleep_for(200ms);  // handlers still finishing write their lines
    logger::FlushStdout();
    ::dup2(saved, STDOUT_FILENO);
    ::close(fds[1]);
    drain.join();
  }
  ::close(saved);
  ::close(fds[0]);
  EXPECT_TRUE(settled) << "serving threads: " << before << " at the start, " << threads
                       << " at the end; requests waiting to be logged: " << taken;
}

}  // namespace
}  // namespace portix::serverutil
