// The service's entry: one-time initialisations, then the dependency container built from the
// registration list, run until SIGINT or SIGTERM.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <utility>
#include <vector>

#include "basic-api/zarnik/schemas.h"
#include "cmd/portix/allocator.h"
#include "config/portix/config.h"
#include "config/portix/providers.h"
#include "core-framework/i18n/catalogue.h"
#include "internal/portix/application/http_handler.h"
#include "pkg/base/stack.h"
#include "pkg/conf/loader.h"
#include "pkg/crontabutil/crontab.h"
#include "pkg/di/container.h"
#include "pkg/logger/output.h"
#include "pkg/metrics/metrics.h"
#include "pkg/pool/pool.h"
#include "pkg/serverutil/health.h"
#include "pkg/serverutil/providers.h"
#include "pkg/tasker/async_task_manager.h"

namespace portix {
namespace {

// Opens the listener on `listen_on` and appends the server's hooks.
Error startHttpServer(const config::Config& cfg, const std::shared_ptr<serverutil::Server>& server,
                      const logger::Logger& log, const std::shared_ptr<pool::WorkerPool>& pool,
                      di::Lifecycle& lc) {
  return serverutil::StartHttpServer(
      cfg.listen_on, log.With(logger::String("serviceName", "portix")), pool, server, lc);
}

// One-time initialisations of the packages. None of them reads the configuration; they run
// for -h too.
void Init() {
  // The message catalogues: the built-in ones and those under ./languages, with their log lines.
  framework::i18n::Initialize();
}

// The entry's own registrations, appended to GetDependsProvides in this order: the HTTP server
// with its route registrars, the action startHttpServer, the action PrintAsyncTaskDetail, and
// the periodic-job manager's registrations.
std::vector<di::Option> EntryProvides() {
  return {
      serverutil::HttpServerProviders(
          std::pair(&application::NewDefaultHttpHandler, "NewDefaultHttpHandler"),
          std::pair(&serverutil::NewHealthHttpHandler, "NewHealthHttpHandler"),
          std::pair(&metrics::NewPrometheusMetricsHttpHandler, "NewPrometheusMetricsHttpHandler")),
      di::Invoke(&startHttpServer, "startHttpServer"),
      di::Invoke(&tasker::PrintAsyncTaskDetail, "PrintAsyncTaskDetail"),
      crontabutil::Providers(),
  };
}

// Why the closed standard descriptors could not be opened on /dev/null (an errno), else 0.
int standard_descriptors_errno = 0;

void OpenClosedStandardDescriptorsFirst(int /*argc*/, char** /*argv*/, char** /*envp*/) {
  standard_descriptors_errno = logger::OpenClosedStandardDescriptors();
}

// A closed standard output or error would be taken by the first descriptor the process opens (a
// database connection, an accepted client) and log lines written into it. The initializers of
// shared libraries run before main and some open descriptors (gRPC's, an eventfd), so this runs
// before all of them, from the executable's pre-initialization array.
using PreinitFunction = void (*)(int, char**, char**);
[[gnu::section(".preinit_array"), gnu::used]] PreinitFunction open_standard_descriptors_first =
    &OpenClosedStandardDescriptorsFirst;

}  // namespace
}  // namespace portix

int main(int argc, char** argv) {
  if (portix::standard_descriptors_errno != 0) {
    std::fprintf(stderr, "open /dev/null for a closed standard descriptor: %s\n",
                 std::strerror(portix::standard_descriptors_errno));
    return 1;
  }
  // Before any thread starts, so that every thread inherits the mask and the signals reach the
  // container's wait.
  portix::di::BlockShutdownSignals();
  // Without its thread free memory is only reused, never given back: the service still serves.
  (void)portix::StartReturningFreeMemory();
  // Every message schema is in the descriptor pool, and the identity-server route patterns are
  // compiled, before anything else is built.
  if (portix::Error err = portix::zarnik::RegisterSchemas()) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  portix::conf::SetCommandLine(argc, argv);
  portix::Init();

  std::vector<portix::di::Option> list = portix::config::GetDependsProvides();
  for (portix::di::Option& o : portix::EntryProvides()) list.push_back(std::move(o));
  portix::di::App app(std::move(list));
  int status = app.Run();

  // The texts of handlers that threw, their stacks still being named, and what standard output
  // still holds are written within the stop bound; past it (whatever reads standard output has
  // stalled) the rest is lost and the process ends with status 1.
  (void)portix::FlushNamedStacksUntil(app.StopDeadline());
  if (!portix::logger::FlushStdoutUntil(app.StopDeadline())) {
    std::fputs("standard output could not be written within the stop bound; what it held is lost\n",
               stderr);
    status = 1;
  }
  // Components may still own threads (a stop operation that outlived its bound): end the
  // process without running static destructors under them.
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
