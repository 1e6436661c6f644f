// Stopping while no thread can be started (the process is at its thread limit): the stop phase
// runs on the thread that stops, every stop operation runs, and the run ends by its own exit.
//
// This binary refuses thread starts on request (test/support/refused_threads.h), as
// pthread_create does at the thread limit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/di/container.h"
#include "test/support/refused_threads.h"

namespace portix::di {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

struct Journal {
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::thread::id> stop_threads;
  std::string events;
};

// A component whose stop operation records where it ran; with `bounded`, it also waits for its
// context's deadline, as a flush that cannot finish does.
Option StoppingComponent(const std::shared_ptr<Journal>& j, std::string name, bool bounded) {
  return Invoke([j, name, bounded](Lifecycle& lc) {
    lc.Append({.on_start = nullptr, .on_stop = [j, name, bounded](const Context& ctx) -> Error {
                 if (bounded) ctx.Wait();
                 std::lock_guard lock(j->mu);
                 j->calls.push_back("stop " + name);
                 j->stop_threads.push_back(std::this_thread::get_id());
                 return bounded ? ctx.Err() : Error();
               }});
  });
}

TEST(ThreadStartFailureTest, StopRunsOnTheStoppingThreadWhenNoThreadCanBeStarted) {
  struct Case {
    std::string name;
    bool bounded;     // the last stop operation runs into the phase's bound
    int want_status;  // App::Run's result
  };
  const Case cases[] = {{"every operation returns", false, 0},
                        {"an operation runs into the bound", true, 1}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto j = std::make_shared<Journal>();
    AppOptions o;
    o.start_timeout = 5s;
    o.stop_timeout = 200ms;
    o.events = [j](std::string_view line) {
      std::lock_guard lock(j->mu);
      j->events.append(line).append("\n");
    };
    // The thread limit is reached while the service runs.
    o.wait_signal = [] {
      test::RefuseThreadStarts(true);
      return SIGTERM;
    };
    App app({StoppingComponent(j, "logger", tc.bounded), StoppingComponent(j, "server", false)},
            o);
    const int status = app.Run();
    test::RefuseThreadStarts(false);

    EXPECT_EQ(status, tc.want_status) << j->events;
    std::lock_guard lock(j->mu);
    EXPECT_THAT(j->calls, ElementsAre("stop server", "stop logger"));
    EXPECT_THAT(j->stop_threads,
                ElementsAre(std::this_thread::get_id(), std::this_thread::get_id()));
  }
}

}  // namespace
}  // namespace portix::di
