// Connection handling of the HTTP host as clients on the wire see it: malformed and refused
// requests, slow and idle clients, clients that go away.

#include "pkg/serverutil/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/logger/output.h"
#include "pkg/serverutil/server.h"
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

// Routes the cases below use: a small answer, a large one, a slow one, one that binds.
constants::RouteRegistrar Routes(std::atomic<int>* calls) {
  return [calls](HttpServer& s, const HttpHandlerConfig&) {
    s.GET("/ping", [calls](HttpContext& c) -> Error {
      ++*calls;
      return c.JSON(200, std::map<std::string, bool>{{"pong", true}});
    });
    s.GET("/big", [calls](HttpContext& c) -> Error {
      ++*calls;
      return c.Blob(200, "text/plain", std::string(8 << 20, 'b'));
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
  };
}

// The server on a free loopback port with the routes above, served from a pool of its own that
// is released once the server has stopped.
class Host {
 public:
  explicit Host(HttpHandlerConfig cfg, std::optional<ConnLimits> limits = std::nullopt)
      : pool_(std::make_shared<pool::WorkerPool>(2, pool::Options{})),
        server_(std::make_unique<test::HttpServerFixture>(
            std::move(cfg), std::vector<constants::RouteRegistrar>{Routes(&calls_)}, pool_,
            limits)),
        port_(server_->Port()) {}
  ~Host() {
    server_.reset();
    pool_->Release();
  }
  int port() const { return port_; }
  int calls() const { return calls_.load(); }
  std::vector<std::string> Lines() const { return server_->Lines(); }

 private:
  std::atomic<int> calls_{0};
  std::shared_ptr<pool::WorkerPool> pool_;
  std::unique_ptr<test::HttpServerFixture> server_;
  int port_ = 0;
};

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST(ConnectionTest, MalformedRequestsAreAnsweredBeforeTheClose) {
  Host host(HttpHandlerConfig{});
  struct Case {
    std::string name;
    std::string bytes;
    std::string status_line;
  };
  const std::string huge_header =
      "GET /ping HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100 * 1024, 'h') + "\r\n\r\n";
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
      EXPECT_EQ(StatusLine(answer), c.status_line) << answer;
      EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
      const std::string text = c.status_line.substr(9);
      EXPECT_TRUE(answer.ends_with("\r\n\r\n" + text)) << answer;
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

// Limits short enough for a test.
ConnLimits ShortLimits() {
  return ConnLimits{.header = 500ms,
                    .stall = 500ms,
                    .rate_after = 1000ms,
                    .min_rate = 1024,
                    .idle = 800ms,
                    .linger = 500ms};
}

TEST(ConnectionTest, SlowAndIdleClientsAreCut) {
  Host host(HttpHandlerConfig{.MaxBodyLimit = "1Mi"}, ShortLimits());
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
      {"answer never read", [](Client& c) { c.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(host.port());
    ASSERT_TRUE(client.ok());
    c.act(client);
    if (c.name == "answer never read") std::this_thread::sleep_for(1200ms);
    EXPECT_NE(client.ReadToEnd(10s), Client::End::kOpen) << "the server kept the connection";
    EXPECT_LT(client.got().size(), size_t{8 << 20});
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
      {"answer read steadily",
       [](Client& c) {
         c.Send("GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
         c.ReadToEnd(20s, 12ms);  // at most 64 KB each time: about 5 MB/s, 1.6 s in all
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
    // Each serving thread takes one request and then waits to log it. Settled: every serving
    // thread holds such a request (the first request's thread logged and went on), and neither
    // that nor the number of threads changes for half a second of further requests. Added
    // threads would take requests and wait as well, so the count would keep growing; a hundred
    // more than at the start is growth enough to stop waiting.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    auto since = std::chrono::steady_clock::now();
    int sent_since = sent.load();
    threads = test::ThreadsNamed(::getpid(), "http-serve");
    while (!settled && threads <= before + 100 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      const auto now = std::chrono::steady_clock::now();
      const int count = test::ThreadsNamed(::getpid(), "http-serve");
      taken = host->calls() - 1;
      if (count != threads || taken != count) {
        threads = count;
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
