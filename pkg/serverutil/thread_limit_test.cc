// Requests at the thread limit: a request that waits, unread, for a serving thread (every one is
// held by a blocked handler and no other can be started) has used up that part of its time-out,
// and no more: its time counts from the arrival of its own first bytes. A handler that throws
// there still has its stack named.
//
// This binary refuses thread starts on request (test/support/refused_threads.h), as
// pthread_create does at the thread limit.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/stack.h"
#include "pkg/logger/output.h"
#include "pkg/serverutil/server.h"
#include "test/support/http_server_fixture.h"
#include "test/support/loopback_client.h"
#include "test/support/refused_threads.h"
#include "test/support/threads.h"

namespace portix::serverutil {
namespace {

using namespace std::chrono_literals;
using constants::HttpContext;
using constants::HttpHandlerConfig;
using constants::HttpServer;

using Clock = std::chrono::steady_clock;

[[noreturn, gnu::noinline]] void ThrowFromANamedHandlerFunction() {
  ThrowWithStack(std::runtime_error("thrown at the thread limit"));
}

TEST(ThreadLimitTest, ARequestThatWaitedForAServingThreadHasUsedUpItsTime) {
  test::OnOneProcessor pinned;
  ASSERT_TRUE(pinned.ok());

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blocked{0};
  std::atomic<int> quick{0};
  {
    test::HttpServerFixture f(HttpHandlerConfig{.Timeout = 1s},
                              {[&](HttpServer& s, const HttpHandlerConfig&) {
                                s.GET("/block", [&](HttpContext& c) -> Error {
                                  ++blocked;
                                  released.wait();
                                  return c.JSON(200, std::map<std::string, int>{{"late", 1}});
                                });
                                s.GET("/quick", [&](HttpContext& c) -> Error {
                                  ++quick;
                                  return c.JSON(200, std::map<std::string, int>{{"quick", 1}});
                                });
                              }});
    {
      // Serving has begun: its threads are there.
      test::LoopbackClient warm(f.Port());
      warm.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_TRUE(warm.ReadUntil("{\"quick\":1}")) << warm.got();
      quick = 0;
    }
    test::LoopbackClient holder(f.Port());
    ASSERT_TRUE(holder.ok());
    {
      test::ThreadStartsRefused no_threads;
      holder.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
      for (int i = 0; i < 500 && blocked.load() == 0; ++i) std::this_thread::sleep_for(10ms);
      ASSERT_EQ(blocked.load(), 1);
      // Sent while the only serving thread is held: nobody reads it for 1.5 s, past its time-out.
      test::LoopbackClient waiting(f.Port());
      ASSERT_TRUE(waiting.ok());
      waiting.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
      std::this_thread::sleep_for(1500ms);
      release.set_value();
      EXPECT_TRUE(waiting.ReadUntil("\r\n\r\n")) << waiting.got();
      EXPECT_TRUE(waiting.got().starts_with("HTTP/1.1 503 ")) << waiting.got();
      EXPECT_EQ(quick.load(), 0) << "the handler of a request whose time had run out ran";
    }
    EXPECT_TRUE(holder.ReadUntil("503"));
  }
}

TEST(ThreadLimitTest, RequestsThatArriveLateInABusySpellAreTimedFromTheirArrival) {
  // The lane's only serving thread is held for 2.05 s; 1.5 s into that, requests come in one
  // packet on a connection opened before. Timed from before the spell they would have used up
  // their 2 s; timed from when the thread reads them, 0.55 s too little would count. Each is
  // timed from the arrival of its own first bytes: its handler sees a deadline 2 s after that.
  constexpr auto kTimeout = 2s;
  constexpr auto kArrivesAfter = 1500ms;
  constexpr auto kHeldFor = 2050ms;
  // How late a request's time may start: far below the spell's rest, far above its own few ms.
  constexpr auto kLateAtMost = 50ms;
  struct Row {
    std::string name;
    int requests;
  };
  for (const Row& row : {Row{"one request", 1}, Row{"three requests in one read", 3}}) {
    SCOPED_TRACE(row.name);
    test::OnOneProcessor pinned;
    ASSERT_TRUE(pinned.ok());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> blocked{0};
    std::mutex mu;
    std::vector<Clock::time_point> arrivals;  // GUARDED_BY(mu): of the quick requests
    test::HttpServerFixture f(HttpHandlerConfig{.Timeout = kTimeout},
                              {[&](HttpServer& s, const HttpHandlerConfig&) {
                                s.GET("/block", [&](HttpContext& c) -> Error {
                                  ++blocked;
                                  released.wait();
                                  return c.JSON(200, std::map<std::string, int>{{"late", 1}});
                                });
                                s.GET("/quick", [&](HttpContext& c) -> Error {
                                  if (const auto deadline = c.RequestContext().Deadline()) {
                                    std::lock_guard lock(mu);
                                    arrivals.push_back(*deadline - kTimeout);
                                  }
                                  return c.JSON(200, std::map<std::string, int>{{"quick", 1}});
                                });
                              }});
    {
      test::LoopbackClient warm(f.Port());
      warm.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_TRUE(warm.ReadUntil("{\"quick\":1}")) << warm.got();
    }
    {
      std::lock_guard lock(mu);
      arrivals.clear();
    }
    test::LoopbackClient late(f.Port());
    test::LoopbackClient holder(f.Port());
    ASSERT_TRUE(late.ok());
    ASSERT_TRUE(holder.ok());
    std::string requests;
    for (int i = 0; i < row.requests; ++i) requests += "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n";
    Clock::time_point sent_from;
    Clock::time_point sent_by;
    {
      test::ThreadStartsRefused no_threads;
      holder.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
      for (int i = 0; i < 500 && blocked.load() == 0; ++i) std::this_thread::sleep_for(10ms);
      ASSERT_EQ(blocked.load(), 1);
      const Clock::time_point spell = Clock::now();
      std::this_thread::sleep_until(spell + kArrivesAfter);
      sent_from = Clock::now();
      ASSERT_TRUE(late.Send(requests));
      sent_by = Clock::now();
      std::this_thread::sleep_until(spell + kHeldFor);
      release.set_value();
      for (int i = 0; i < row.requests; ++i) {
        SCOPED_TRACE("request " + std::to_string(i + 1));
        ASSERT_TRUE(late.ReadUntil("\r\n\r\n")) << late.got();
        EXPECT_TRUE(late.got().starts_with("HTTP/1.1 200 ")) << late.got();
        ASSERT_TRUE(late.ReadAnswer().has_value()) << late.got();
      }
    }
    EXPECT_TRUE(holder.ReadUntil("503"));
    std::lock_guard lock(mu);
    ASSERT_EQ(arrivals.size(), static_cast<size_t>(row.requests));
    for (const Clock::time_point arrival : arrivals) {
      EXPECT_TRUE(arrival >= sent_from)
          << "timed from " << (sent_from - arrival) / 1us << " us before its first byte was sent";
      EXPECT_TRUE(arrival <= sent_by + kLateAtMost)
          << "timed from " << (arrival - sent_by) / 1us << " us after it was sent";
    }
  }
}

TEST(ThreadLimitTest, APanicAtTheThreadLimitHasItsStackNamed) {
  // The server has the stack-naming thread started when it is made: a handler that throws once
  // no thread can be started still has the frames of its throw named in its "[PANIC RECOVER]"
  // text, not only their addresses.
  test::OnOneProcessor pinned;
  ASSERT_TRUE(pinned.ok());
  test::HttpServerFixture f(
      HttpHandlerConfig{}, {[](HttpServer& s, const HttpHandlerConfig&) {
        s.GET("/quick", [](HttpContext& c) -> Error {
          return c.JSON(200, std::map<std::string, int>{{"quick", 1}});
        });
        s.GET("/throw", [](HttpContext&) -> Error { ThrowFromANamedHandlerFunction(); });
      }});
  {
    // Serving has begun: its threads are there.
    test::LoopbackClient warm(f.Port());
    warm.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(warm.ReadUntil("{\"quick\":1}")) << warm.got();
  }
  // Standard output into a file for the rest of the test (its writer is there already: the
  // server has said it serves).
  logger::FlushStdout();
  char path[] = "/tmp/portix-thread-limit-stdout-XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(file, STDOUT_FILENO), STDOUT_FILENO);
  const auto printed = [&path] {
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  };
  std::string text;
  {
    test::ThreadStartsRefused no_threads;
    test::LoopbackClient conn(f.Port());
    conn.Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(conn.ReadUntil("\r\n\r\n", 30s)) << conn.got();
    EXPECT_TRUE(conn.got().starts_with("HTTP/1.1 500 ")) << conn.got();
    // The text is handed over for naming once the answer is given, and the first stack named
    // reads the binary's debugging information.
    const auto until = Clock::now() + 60s;
    while (text.find("[PANIC RECOVER] ") == std::string::npos && Clock::now() < until) {
      (void)FlushNamedStacksUntil(until);
      (void)logger::FlushStdoutUntil(until);
      text = printed();
      if (text.find("[PANIC RECOVER] ") == std::string::npos) std::this_thread::sleep_for(10ms);
    }
  }
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(file);
  ::unlink(path);
  const size_t panic = text.find("[PANIC RECOVER] ");
  ASSERT_NE(panic, std::string::npos) << "no panic text in 60 s:\n" << text;
  EXPECT_NE(text.find("ThrowFromANamedHandlerFunction", panic), std::string::npos)
      << "the stack is not named:\n"
      << text.substr(panic);
}

}  // namespace
}  // namespace portix::serverutil
