#pragma once

// The health route: checks the database and Redis at most once per interval, both at once on the
// shared worker pool under a time-out, and answers as the last finished check did.

#include <functional>
#include <memory>
#include <string>

#include "core-framework/middleware/database/database.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/timefmt.h"
#include "pkg/cache/redis_cache.h"
#include "pkg/constants/http.h"
#include "pkg/logger/logger.h"
#include "pkg/metrics/metrics.h"
#include "pkg/pool/worker_pool.h"
#include "pkg/serverutil/health_config.h"

namespace portix::serverutil {

// Filled by the container.
struct HealthHttpHandleBuildParameter : di::In {
  logger::Logger Logger;
  std::shared_ptr<framework::database::DB> DatabaseClient;
  std::shared_ptr<cache::RedisCache> RedisClient;
  metrics::Scope Scope;
  std::shared_ptr<pool::WorkerPool> Pool;
  HealthConfig Config;

  template <class V>
  void Fields(V& v) {
    v(Logger);
    v(DatabaseClient);
    v(RedisClient);
    v(Scope);
    v(Pool);
    v(Config);
  }
};

// One back end's check: empty when it answers under the context.
using HealthProbe = std::function<Error(const Context&)>;

// The health route's registrar (GET Prefix + path, when enabled).
constants::RouteRegistrar NewHealthHttpHandler(const HealthHttpHandleBuildParameter& p);

// The same over explicit probes (the database probe first, then Redis).
constants::RouteRegistrar NewHealthHttpHandlerWithProbes(const HealthHttpHandleBuildParameter& p,
                                                         HealthProbe database, HealthProbe redis);

}  // namespace portix::serverutil
