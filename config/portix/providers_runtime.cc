// The runtime facilities of GetDependsProvides' list (see providers.cc).

#include <memory>
#include <utility>

#include "config/portix/config.h"
#include "config/portix/provider_groups.h"
#include "pkg/cache/redis_cache.h"
#include "pkg/locker/locker.h"
#include "pkg/metrics/providers.h"
#include "pkg/pool/pool.h"
#include "pkg/singleflight/single_flight.h"
#include "pkg/synctask/sync_task.h"
#include "pkg/tasker/async_task_manager.h"
#include "pkg/timeutil/time_wheel.h"
#include "pkg/uuid/machine_claim.h"
#include "pkg/uuid/uuid.h"

namespace portix::config::detail {

namespace {

// The id generator; without a configured machine id it claims one in Redis under the lock prefix.
// With `disable_ping_on_connect` (the way to start while Redis is away) a failed first claim does
// not stop start-up: ids are refused until a claim in the background succeeds.
Result<std::shared_ptr<uuid::IDGenerator>> NewIDGenerator(
    di::Lifecycle& lc, uuid::Config cfg, locker::RedisLockConfig lock, logger::Logger log,
    cache::Config redis_cfg, std::shared_ptr<cache::RedisCache> redis) {
  return uuid::NewIDGenerator(lc, cfg, locker::parseDefault(lock).redis_key_prefix, log,
                              std::move(redis), redis_cfg.disable_ping_on_connect);
}

}  // namespace

std::vector<di::Option> RuntimeProviders() {
  return {
      // Registered but never built: nothing consumes it and nothing provides its section.
      di::Provide(&synctask::SyncTaskMgrProvider, "SyncTaskMgrProvider"),
      di::Provide(
          [](di::Lifecycle* lc, databaseutil::Config cfg) {
            return databaseutil::NewDatabase(lc, std::move(cfg));
          },
          "NewDatabase"),
      di::Provide(
          [](di::Lifecycle& lc, cache::Config cfg) { return cache::NewRedisCache(lc, cfg); },
          "NewRedisCache"),
      metrics::Providers(),
      di::Provide(&pool::NewCoroutinePool, "NewCoroutinePool"),
      di::Provide(&NewIDGenerator, "NewIDGenerator"),
      // Registered but never built: no start-up action needs them.
      di::Provide(&timeutil::NewTimeWheel, "NewTimeWheel"),
      di::Provide(&singleflight::NewSingleFlightFactory, "NewSingleFlightFactory"),
      tasker::VoidTaskMgrProviders(),
      di::Provide(
          [](locker::RedisLockConfig cfg, logger::Logger log,
             std::shared_ptr<cache::RedisCache> client) {
            return locker::NewRedisLockManagerFactory(cfg, log, std::move(client));
          },
          "NewRedisLockManagerFactory"),
  };
}

}  // namespace portix::config::detail
