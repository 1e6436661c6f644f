/*
 * Tests the dependency container App. Each test gives App a list of options: Provide and Group
 * register constructors, and Invoke registers actions. Construction waits for Build or Run and
 * runs only the constructors that some action needs, each once. Run then starts the lifecycle
 * hooks, waits for a signal and stops the hooks, with both phases bounded in time. A shared
 * Journal records what components did and which event lines App emitted. Quiet sets the options
 * for most tests, and main blocks the shutdown signals before any test starts a thread.
 */
#include "pkg/di/container.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "pkg/base/signal.h"

namespace portix::di {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Tiny components. Each is a distinct type so the container can tell them apart.
struct Config {
  std::string name;
};
struct Database {
  std::string dsn;
};
struct Cache {
  int id = 0;
};
struct Unused {};
struct Route {
  std::string path;
};

// Everything a test observes, shared so that hook threads never outlive what they touch.
struct Journal {
  // Guards both vectors; the events callback in Quiet locks it directly, because hook operations
  // may run on other threads.
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::string> events;
  void Add(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  // Returns a copy, so assertions never read the vector while a late hook thread appends to it.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  // Ends every line with a newline, so HasSubstr can match text that spans one whole event line.
  std::string Events() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& e : events) out += e + "\n";
    return out;
  }
};

// Both phases share one bound, 2 s by default. The signal wait records "signal" and returns
// SIGTERM at once, so Run moves from running straight to stopping without a real signal.
AppOptions Quiet(const std::shared_ptr<Journal>& j, Duration bound = 2s) {
  AppOptions o;
  o.start_timeout = bound;
  o.stop_timeout = bound;
  // Captures the journal by shared_ptr, so the journal outlives App even if an abandoned hook
  // thread still emits lines.
  o.events = [j](std::string_view line) {
    std::lock_guard lock(j->mu);
    j->events.emplace_back(line);
  };
  o.wait_signal = [j] {
    j->Add("signal");
    return SIGTERM;
  };
  return o;
}

// No action needs Unused or Cache, so neither constructor runs, not even the one that would fail.
// Config and Database are each built once, although two consumers ask for them, by value and by
// const reference.
TEST(ContainerTest, RegisteringBuildsNothingAndOnlyNeededConstructorsRunOnce) {
  auto j = std::make_shared<Journal>();
  App app(
      {
          Provide([j]() -> Config {
            j->Add("config");
            return {"c"};
          }),
          Provide([j](const Config& c) -> Database {
            j->Add("database");
            return {c.name + "-db"};
          }),
          Provide([j](Database, Lifecycle*) -> Unused {
            j->Add("unused");
            return {};
          }),
          Provide([j](const Config&) -> Result<Cache> {
            j->Add("cache");
            return Fail(Error::New("never reached"));
          }),
          Invoke(
              [j](const Database& db, const Config& c) { j->Add("action1 " + db.dsn + c.name); }),
          Invoke([j](Database db) { j->Add("action2 " + db.dsn); }),
      },
      Quiet(j));
  EXPECT_THAT(j->Calls(), IsEmpty()) << "registration must not build";
  ASSERT_TRUE(app.Build().ok());
  // Worked trace: action1 asks for Database, whose constructor needs Config, giving "config", then
  // "database" with dsn "c-db". Config is then reused, so action1 records "action1 c-db" plus "c".
  EXPECT_THAT(j->Calls(), ElementsAre("config", "database", "action1 c-dbc", "action2 c-db"));
}

TEST(ContainerTest, ParametersAreBuiltInDeclaredOrderAndTupleResultsShareOneCall) {
  auto j = std::make_shared<Journal>();
  App app(
      {
          Provide([j]() -> Result<std::tuple<Config, Cache>> {
            j->Add("config+cache");
            return std::tuple<Config, Cache>{Config{"x"}, Cache{7}};
          }),
          Provide([j]() -> Database {
            j->Add("database");
            return {"d"};
          }),
          Invoke([j](Cache c, Database, const Config& cfg) {
            j->Add("action " + std::to_string(c.id) + cfg.name);
          }),
      },
      Quiet(j));
  ASSERT_TRUE(app.Build().ok());
  EXPECT_THAT(j->Calls(), ElementsAre("config+cache", "database", "action 7x"));
}

// The expected calls below show the fields resolved in the order they are listed: config by type,
// then routes from the group "routes" in registration order, then a non-null lifecycle.
struct RouteParam : In {
  Config config;
  std::vector<Route> routes;
  Lifecycle* lifecycle = nullptr;
  template <class V>
  void Fields(V& v) {
    v(config);
    v.Group("routes", routes);
    v(lifecycle);
  }
};

// A group nobody registers into is empty, not an error.
struct EmptyGroupParam : In {
  std::vector<Route> none;
  template <class V>
  void Fields(V& v) {
    v.Group("nobody", none);
  }
};

// Group members run only when a consumer first needs the group, and the second consumer reuses the
// filled vector.
TEST(ContainerTest, GroupsAreFilledOnFirstNeedInRegistrationOrder) {
  auto j = std::make_shared<Journal>();
  App app(
      {
          Provide([j]() -> Config {
            j->Add("config");
            return {"c"};
          }),
          Group<Route>("routes",
                       [j](const Config& c) -> Route {
                         j->Add("route a");
                         return {"/a/" + c.name};
                       }),
          Group<Route>("routes",
                       [j]() -> Result<Route> {
                         j->Add("route b");
                         return Route{"/b"};
                       }),
          Group<Route>("other",
                       [j]() -> Route {
                         j->Add("never");
                         return {};
                       }),
          Provide([j](RouteParam p) -> Database {
            std::string all;
            for (const Route& r : p.routes) all += r.path + " ";
            j->Add("server " + all + (p.lifecycle ? "with lifecycle" : "no lifecycle"));
            return {};
          }),
          Invoke([](Database) {}),
          Invoke([j](const RouteParam& p) { j->Add("again " + std::to_string(p.routes.size())); }),
          Invoke(
              [j](const EmptyGroupParam& p) { j->Add("empty " + std::to_string(p.none.size())); }),
      },
      Quiet(j));
  ASSERT_TRUE(app.Build().ok());
  EXPECT_THAT(j->Calls(), ElementsAre("config", "route a", "route b",
                                      "server /a/c /b with lifecycle", "again 2", "empty 0"));
}

// Each case builds its options against a fresh journal. Run must return 1, the events must contain
// "Failed to start: " and the case's message, and the calls must match exactly.
TEST(ContainerTest, ConstructionFailures) {
  const Error cause = Error::New("dial failed");
  struct Case {
    std::string name;
    std::function<std::vector<Option>(std::shared_ptr<Journal>)> options;
    std::string message_part;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"failing constructor stops construction",
       [&](std::shared_ptr<Journal> j) {
         return std::vector<Option>{
             Provide([j, cause]() -> Result<Database> { return Fail(cause); }, "NewDatabase"),
             Invoke([j](Lifecycle& lc) {
               j->Add("first action");
               lc.Append({.on_start = [j](const Context&) -> Error {
                            j->Add("start");
                            return {};
                          },
                          .on_stop = nullptr});
             }),
             Invoke([j](Database) { j->Add("needs database"); }),
             Invoke([j] { j->Add("after"); }),
         };
       },
       "NewDatabase failed: dial failed",
       {"first action"}},
      {"failing action stops construction",
       [&](std::shared_ptr<Journal> j) {
         return std::vector<Option>{
             Invoke([j, cause]() -> Error { return cause; }, "startServer"),
             Invoke([j] { j->Add("after"); }),
         };
       },
       "startServer failed: dial failed",
       {}},
      {"failing group member stops construction",
       [&](std::shared_ptr<Journal> j) {
         return std::vector<Option>{
             Provide([] { return Config{}; }),
             Group<Route>("routes",
                          [j]() -> Route {
                            j->Add("route a");
                            return {};
                          }),
             Group<Route>(
                 "routes", [cause]() -> Result<Route> { return Fail(cause); }, "NewBrokenRoute"),
             Group<Route>("routes",
                          [j]() -> Route {
                            j->Add("route c");
                            return {};
                          }),
             Invoke([j](RouteParam) { j->Add("never"); }),
         };
       },
       "NewBrokenRoute failed: dial failed",
       {"route a"}},
      {"missing type",
       [&](std::shared_ptr<Journal> j) {
         return std::vector<Option>{Invoke([j](Cache) { j->Add("never"); })};
       },
       "missing type: portix::di::(anonymous namespace)::Cache",
       {}},
      {"type provided twice",
       [&](std::shared_ptr<Journal> j) {
         return std::vector<Option>{Provide([] { return Cache{}; }),
                                    Provide([] { return Cache{}; }),
                                    Invoke([j] { j->Add("never"); })};
       },
       "already provided",
       {}},
      {"cycle",
       [&](std::shared_ptr<Journal> j) {
         // Cache needs Database, which needs Cache; the container reports the cycle instead of
         // recursing.
         return std::vector<Option>{Provide([](Cache) { return Database{}; }),
                                    Provide([](Database) { return Cache{}; }),
                                    Invoke([j](Cache) { j->Add("never"); })};
       },
       "cycle detected",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = std::make_shared<Journal>();
    App app(c.options(j), Quiet(j));
    EXPECT_EQ(app.Run(), 1);
    EXPECT_THAT(j->Calls(), ::testing::ElementsAreArray(c.calls));
    EXPECT_THAT(j->Events(), HasSubstr("Failed to start: "));
    EXPECT_THAT(j->Events(), HasSubstr(c.message_part));
  }
}

// Build's error keeps the constructor's error as its cause, so Is finds it through the wrapping.
TEST(ContainerTest, FailingConstructorErrorWrapsItsCause) {
  const Error cause = Error::New("dial failed");
  auto j = std::make_shared<Journal>();
  App app({Provide([cause]() -> Result<Database> { return Fail(cause); }),
           Invoke([](const Database&) {})},
          Quiet(j));
  Error err = app.Build();
  EXPECT_TRUE(Is(err, cause)) << err.message();
}

// Appends one hook named `name` whose operations journal themselves and return the given errors.
Option HookComponent(std::shared_ptr<Journal> j, std::string name, Error start_err = {},
                     Error stop_err = {}, bool with_start = true) {
  // Captures by value, so each closure owns its copy of the journal pointer, the name and the
  // errors. With with_start false, on_start stays empty and only the stop operation exists.
  return Invoke([=](Lifecycle& lc) {
    Hook hook;
    if (with_start) {
      hook.on_start = [=](const Context&) -> Error {
        j->Add("start " + name);
        return start_err;
      };
    }
    hook.on_stop = [=](const Context&) -> Error {
      j->Add("stop " + name);
      return stop_err;
    };
    lc.Append(std::move(hook));
  });
}

// Pool has no start operation, yet it is still stopped, in reverse append order between server and
// logger.
TEST(AppTest, HooksStartInAppendOrderAndStopInReverse) {
  auto j = std::make_shared<Journal>();
  App app({HookComponent(j, "logger"), HookComponent(j, "pool", {}, {}, /*with_start=*/false),
           HookComponent(j, "server")},
          Quiet(j));
  EXPECT_EQ(app.Run(), 0);
  EXPECT_THAT(j->Calls(), ElementsAre("start logger", "start server", "signal", "stop server",
                                      "stop pool", "stop logger"));
  // RUNNING is emitted once every start operation has returned.
  EXPECT_THAT(j->Events(), HasSubstr("[di] RUNNING"));
}

TEST(AppTest, HookFailuresAndExitStatus) {
  const Error boom = Error::New("boom");
  struct Case {
    std::string name;
    std::function<std::vector<Option>(std::shared_ptr<Journal>)> options;
    int want_status;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"failing start hook stops only the started ones",
       [&](auto j) {
         // c's start fails, so d never starts, c is not stopped because it never started, and b
         // then a are stopped in reverse order.
         return std::vector<Option>{HookComponent(j, "a"), HookComponent(j, "b"),
                                    HookComponent(j, "c", boom), HookComponent(j, "d")};
       },
       1,
       {"start a", "start b", "start c", "stop b", "stop a"}},
      {"failing stop hook still stops the others",
       [&](auto j) {
         // b's stop error does not prevent a's stop; the error only turns the exit status into 1.
         return std::vector<Option>{HookComponent(j, "a"), HookComponent(j, "b", {}, boom),
                                    HookComponent(j, "c")};
       },
       1,
       {"start a", "start b", "start c", "signal", "stop c", "stop b", "stop a"}},
      {"clean run",
       [&](auto j) { return std::vector<Option>{HookComponent(j, "a")}; },
       0,
       {"start a", "signal", "stop a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = std::make_shared<Journal>();
    App app(c.options(j), Quiet(j));
    EXPECT_EQ(app.Run(), c.want_status);
    EXPECT_THAT(j->Calls(), ::testing::ElementsAreArray(c.calls));
    if (c.want_status != 0) {
      EXPECT_THAT(j->Events(), HasSubstr("boom"));
    }
  }
}

// A hook operation that waits for its context, as a well-behaved component does.
Error WaitForDeadline(const Context& ctx) {
  // Blocks until the context is done, then returns its error, which after a deadline reads
  // "context deadline exceeded".
  ctx.Wait();
  return ctx.Err();
}

// The second hook waits out the 50 ms start bound, so "late" never starts and only a, which did
// start, is stopped.
TEST(AppTest, PhasesAreBounded) {
  {
    SCOPED_TRACE("start bound");
    auto j = std::make_shared<Journal>();
    App app({HookComponent(j, "a"), Invoke([](Lifecycle& lc) {
               lc.Append({.on_start = WaitForDeadline, .on_stop = nullptr});
             }),
             HookComponent(j, "late")},
            Quiet(j, 50ms));
    EXPECT_EQ(app.Run(), 1);
    EXPECT_THAT(j->Calls(), ElementsAre("start a", "stop a"));
    EXPECT_THAT(j->Events(), HasSubstr("context deadline exceeded"));
  }
  {
    SCOPED_TRACE("stop bound, even when a stop operation ignores its context");
    auto j = std::make_shared<Journal>();
    // Held by shared_ptr, because the stop operation keeps running after Run has returned and must
    // still reach them.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto returned = std::make_shared<std::atomic<bool>>(false);
    App app(
        {HookComponent(j, "a"), Invoke([release, returned](Lifecycle& lc) {
           // Appended last, so it stops first. It ignores its context, so by the time Run gives up
           // with status 1, "stop a" has not been recorded.
           lc.Append({.on_start = nullptr, .on_stop = [release, returned](const Context&) -> Error {
                        while (!release->load()) std::this_thread::sleep_for(1ms);
                        returned->store(true);
                        return {};
                      }});
         })},
        Quiet(j, 50ms));
    EXPECT_EQ(app.Run(), 1);
    EXPECT_THAT(j->Calls(), ElementsAre("start a", "signal"));
    // Lets the abandoned operation return; the loop then waits for it, so it never touches freed
    // test state.
    release->store(true);
    // The abandoned stop operation ends before the process does.
    while (!returned->load()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
  }
}

// Hook events are labelled with the name given to the Provide that appended the hook, and
// constructor runs are logged under that name too.
TEST(AppTest, HookEventsNameTheComponentThatAppendedThem) {
  auto j = std::make_shared<Journal>();
  App app({Provide(
               [](Lifecycle* lc) {
                 lc->Append(
                     {.on_start = nullptr, .on_stop = [](const Context&) -> Error { return {}; }});
                 return Cache{};
               },
               "NewCache"),
           Invoke([](Cache) {})},
          Quiet(j));
  EXPECT_EQ(app.Run(), 0);
  EXPECT_THAT(j->Events(), HasSubstr("[di] HOOK OnStop\tNewCache executing"));
  EXPECT_THAT(j->Events(), HasSubstr("[di] RUN\tprovide: NewCache"));
}

TEST(AppTest, TerminateSignalEndsTheRun) {
  // SIGTERM is blocked in every thread (see main), so it waits for the app's sigwait.
  auto j = std::make_shared<Journal>();
  AppOptions o = Quiet(j);
  // With no wait_signal, Run waits for a real SIGTERM.
  o.wait_signal = nullptr;  // the real signal wait
  o.events = [j](std::string_view line) {
    {
      std::lock_guard lock(j->mu);
      j->events.emplace_back(line);
    }
    // The signal is sent only after RUNNING, so it arrives during the run phase and is taken by
    // the app's wait.
    if (line == "[di] RUNNING") kill(getpid(), SIGTERM);
  };
  App app({HookComponent(j, "a")}, o);
  EXPECT_EQ(app.Run(), 0);
  EXPECT_THAT(j->Calls(), ElementsAre("start a", "stop a"));
  EXPECT_THAT(j->Events(), HasSubstr("[di] Terminated"));
}

TEST(AppTest, SignalDuringConstructionEndsStartUpAndStopsWhatWasBuilt) {
  // The second action is stuck the way one waiting for a silent database server is, until the
  // test releases it (at the latest after 5 s, so that a start-up that ignores the signal ends).
  auto j = std::make_shared<Journal>();
  // Shared because the stuck action still uses them after Run has abandoned it and returned.
  auto stuck = std::make_shared<Signal>();
  auto release = std::make_shared<Signal>();
  auto returned = std::make_shared<Signal>();
  AppOptions o = Quiet(j);
  o.wait_signal = nullptr;  // the real signal wait: SIGTERM is blocked in every thread (see main)
  App app({HookComponent(j, "logger"),
           Invoke(
               [stuck, release, returned] {
                 stuck->Fire();
                 release->WaitFor(5s);
                 returned->Fire();
               },
               "ConnectDatabase"),
           HookComponent(j, "server"), Invoke([j] { j->Add("after"); }, "AfterTheStuckOne")},
          o);
  // Sends SIGTERM only once construction is inside the stuck action. If that never happens within
  // 5 s, no signal is sent.
  std::thread sender([stuck] {
    if (stuck->WaitFor(5s)) kill(getpid(), SIGTERM);
  });
  const auto start = std::chrono::steady_clock::now();
  const int status = app.Run();
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the release, so the signal cannot arrive after the stuck action has been let go.
  sender.join();
  release->Fire();
  // Waits for the abandoned action to finish, so it cannot outlive the objects it captured.
  returned->Wait();

  // The abandoned construction has had time to run further actions, if it wrongly did.
  std::this_thread::sleep_for(20ms);

  EXPECT_EQ(status, 1);
  // Well under the stuck action's 5 s wait, which shows that Run returned without waiting for
  // construction.
  EXPECT_LT(took, 2s) << "start-up waited for the stuck construction";
  // Nothing started and nothing after the stuck action ran; the stop operation of what was
  // built did.
  EXPECT_THAT(j->Calls(), ElementsAre("stop logger"));
  // Start-up ends with status 1 and this message, and RUNNING is never reached.
  EXPECT_THAT(
      j->Events(),
      HasSubstr("[di] ERROR\t\tFailed to start: start-up interrupted by signal Terminated"));
  EXPECT_THAT(j->Events(), ::testing::Not(HasSubstr("[di] RUNNING")));
}

}  // namespace
}  // namespace portix::di

// A SIGTERM sent by the tests stays pending until the app waits for it, instead of ending the
// process.
int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask.
  portix::di::BlockShutdownSignals();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
