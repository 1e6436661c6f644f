// A test-only HTTP service built from the product's server library, with routes the product
// does not have: one that throws, one that outlives the request time-out, one that binds, one
// that waits for its request's context.
//
//   portix_test_server [-listen ADDR] [-timeout DUR] [-max-body SIZE] [-prefix P]
//
// It runs like the service: container, hooks, SIGINT/SIGTERM, exit status. After the worker
// pool has been released it logs "worker pool released", so tests can see the stop order.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "pkg/base/stack.h"
#include "pkg/base/timefmt.h"
#include "pkg/constants/http.h"
#include "pkg/di/container.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/output.h"
#include "pkg/logger/service.h"
#include "pkg/pool/pool.h"
#include "pkg/serverutil/providers.h"
#include "pkg/serverutil/server.h"

namespace portix {
namespace {

struct Flags {
  std::string listen = "127.0.0.1:0";
  Duration timeout = std::chrono::minutes(5);
  std::string max_body = "1G";
  std::string prefix;
};

struct BindRequest {
  std::string name;
  std::vector<std::string> tags;
};
template <class V>
void JsonFields(V& v, BindRequest& r) {
  v("name", r.name);
  v("tags", r.tags);
}

// The throwing route's work: named and kept out of line, so that the stack of the throw shows it.
[[noreturn, gnu::noinline]] void FailInsideTheTestHandler() {
  ThrowWithStack(std::runtime_error("test server handler failed"));
}

constants::RouteRegistrar NewTestRoutes() {
  return [](constants::HttpServer& s, const constants::HttpHandlerConfig& cfg) {
    auto g = s.Group(cfg.Prefix);
    g.GET("/ping", [](constants::HttpContext& c) {
      return c.JSON(200, std::map<std::string, bool>{{"pong", true}});
    });
    g.GET("/throw", [](constants::HttpContext&) -> Error { FailInsideTheTestHandler(); });
    g.GET("/slow", [](constants::HttpContext& c) {
      const int ms = std::atoi(c.QueryParam("ms").c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return c.JSON(200, std::map<std::string, int>{{"slept_ms", ms}});
    });
    // Prints that it waits, waits up to `ms` for its request's context to end, then prints how
    // the wait ended.
    g.GET("/wait", [](constants::HttpContext& c) {
      logger::WriteStdout(fmt::format("wait {} started\n", c.QueryParam("id")));
      const auto start = std::chrono::steady_clock::now();
      const int ms = std::atoi(c.QueryParam("ms").c_str());
      const bool ended = c.RequestContext().WaitFor(std::chrono::milliseconds(ms));
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      logger::WriteStdout(fmt::format("wait {} ended after {} ms: {}\n", c.QueryParam("id"),
                                      waited.count(),
                                      ended ? c.RequestContext().Err().message() : "not done"));
      return c.JSON(200, std::map<std::string, bool>{{"ended", ended}});
    });
    g.POST("/bind", [](constants::HttpContext& c) {
      BindRequest r;
      Error err = c.Bind(r);
      return c.JSON(200, std::map<std::string, std::string>{{"name", r.name},
                                                            {"error", err ? err.message() : ""}});
    });
  };
}

bool ParseFlags(int argc, char** argv, Flags& f) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const std::string v = argv[i + 1];
    if (k == "-listen") {
      f.listen = v;
    } else if (k == "-timeout") {
      auto d = ParseDuration(v);
      if (!d) return false;
      f.timeout = *d;
    } else if (k == "-max-body") {
      f.max_body = v;
    } else if (k == "-prefix") {
      f.prefix = v;
    } else {
      return false;
    }
  }
  return argc % 2 == 1;
}

}  // namespace
}  // namespace portix

int main(int argc, char** argv) {
  using namespace portix;
  di::BlockShutdownSignals();
  Flags flags;
  if (!ParseFlags(argc, argv, flags)) {
    std::fprintf(stderr, "usage: %s [-listen ADDR] [-timeout DUR] [-max-body SIZE] [-prefix P]\n",
                 argv[0]);
    return 2;
  }
  std::vector<di::Option> list = {
      di::Provide([] { return logger::Config{}; }, "LogConfig"),
      di::Provide([](const logger::Config& c,
                     di::Lifecycle* lc) { return logger::NewServiceLogger(c, lc); },
                  "NewServiceLogger"),
      di::Provide(
          [flags] {
            return constants::HttpHandlerConfig{
                .MaxBodyLimit = flags.max_body, .Timeout = flags.timeout, .Prefix = flags.prefix};
          },
          "GetHttpConfig"),
      di::Provide(
          [](const logger::Logger& log, di::Lifecycle& lc) {
            // Appended before the pool's own hook, so it runs after the release.
            lc.Append(di::Hook{.on_start = nullptr, .on_stop = [log](const Context&) -> Error {
                                 log.Info("worker pool released");
                                 return {};
                               }});
            return pool::NewCoroutinePool(pool::CoroutinePoolConfig{}, log, lc);
          },
          "NewCoroutinePool"),
      serverutil::HttpServerProviders(std::pair(&NewTestRoutes, "NewTestRoutes")),
      di::Invoke(
          [flags](const std::shared_ptr<serverutil::Server>& server, const logger::Logger& log,
                  const std::shared_ptr<pool::WorkerPool>& pool, di::Lifecycle& lc) {
            return serverutil::StartHttpServer(
                flags.listen, log.With(logger::String("serviceName", "portix")), pool, server, lc);
          },
          "startHttpServer"),
  };
  const int status = di::App(std::move(list)).Run();
  (void)FlushNamedStacksUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  logger::FlushStdout();
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
