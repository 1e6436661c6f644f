// Requests at the thread limit: a request that waits, unread, for a serving thread (every one is
// held by a blocked handler and no other can be started) has used up that part of its time-out;
// the heap's trimmer, which a large request starts, waits for a request that can start it.
//
// This binary refuses thread starts on request (test/support/refused_threads.h), as
// pthread_create does at the thread limit.

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "pkg/serverutil/heap.h"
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

TEST(ThreadLimitTest, ARequestThatWaitedForAServingThreadHasUsedUpItsTime) {
  // One processor, so one group of connections with one serving thread.
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);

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
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
}

TEST(ThreadLimitTest, TheHeapTrimmerStartsWithTheFirstLargeRequestThatCanStartIt) {
  {
    test::ThreadStartsRefused no_threads;
    // No thread to be had: the request ends as any other, only the trim is lost.
    NoteLargeRequest();
  }
  EXPECT_EQ(test::ThreadsNamed(::getpid(), "heap-trim"), 0);
  NoteLargeRequest();
  NoteLargeRequest();
  // The thread names itself once it runs: read until it has, or a minute has passed.
  for (auto end = std::chrono::steady_clock::now() + 60s;
       test::ThreadsNamed(::getpid(), "heap-trim") == 0 &&
       std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(test::ThreadsNamed(::getpid(), "heap-trim"), 1);
}

}  // namespace
}  // namespace portix::serverutil
