#include "config/portix/providers.h"

#include "config/portix/config.h"
#include "internal/dependent_service/kerberos/krb5_client.h"
#include "internal/dependent_service/portix_sdk/portix_sdk.h"
#include "internal/portix/infra/repository_group.h"
#include "internal/portix/infra/repository_organization.h"
#include "internal/portix/infra/repository_organization_sum_relationship.h"
#include "internal/portix/infra/repository_terminal_host.h"
#include "internal/portix/infra/repository_user.h"
#include "internal/portix/infra/repository_user_group_relationship.h"
#include "internal/portix/infra/repository_user_organization_relationship.h"
#include "internal/portix/service/service.h"
#include "pkg/cache/redis_cache.h"
#include "pkg/conf/loader.h"
#include "pkg/locker/locker.h"
#include "pkg/logger/providers.h"
#include "pkg/metrics/providers.h"
#include "pkg/pool/pool.h"
#include "pkg/singleflight/single_flight.h"
#include "pkg/synctask/sync_task.h"
#include "pkg/tasker/async_task_manager.h"
#include "pkg/timeutil/time_wheel.h"
#include "pkg/uuid/machine_claim.h"
#include "pkg/uuid/uuid.h"

namespace portix::config {

namespace {

// The id generator; without a configured machine id it claims one in Redis under the lock prefix.
Result<std::shared_ptr<uuid::IDGenerator>> NewIDGenerator(
    di::Lifecycle& lc, uuid::Config cfg, locker::RedisLockConfig lock, logger::Logger log,
    std::shared_ptr<cache::RedisCache> redis) {
  return uuid::NewIDGenerator(lc, cfg, locker::parseDefault(lock).redis_key_prefix, log,
                              std::move(redis));
}

}  // namespace

// How to add a registration: one line at its place in the list below, in the order of the
// start-up table (construction follows the dependencies anyway; start-up actions run in list
// order). A constructor is a function whose parameters are the values it needs and whose
// result (T or Result<T>) is the value it provides, matched by type:
//
//   di::Provide(&cache::NewRedisCache, "NewRedisCache"),      // Result<RedisCache>(Config, ...)
//   di::Invoke(&logger::Initialize, "Initialize"),             // Error(const logger::Config&)
//
// Take `di::Lifecycle&` (or `di::Lifecycle*`) to append start and stop hooks. For an overloaded
// function or one that needs an adapter, register a lambda. Parameter records derive from
// `di::In` (see pkg/di/container.h); group members use di::Group<T>("http_routes", ...).
// Registering never builds anything: only what a start-up action needs is built.
std::vector<di::Option> GetDependsProvides() {
  return {
      di::Provide(&conf::LoadForConfig<Config>, "LoadForConfig"),
      di::Provide(&GetMetricConf, "GetMetricConf"), di::Provide(&GetLogConf, "GetLogConf"),
      di::Provide(&GetRedisConf, "GetRedisConf"), di::Provide(&GetDatabaseConf, "GetDatabaseConf"),
      di::Provide(&GetCoroutineConf, "GetCoroutineConf"), di::Provide(&GetUUIDConf, "GetUUIDConf"),
      di::Provide(&GetTimeWheelConfig, "GetTimeWheelConfig"),
      di::Provide(&GetSingleFightConfig, "GetSingleFightConfig"),
      di::Provide(&GetHttpConfig, "GetHttpConfig"), di::Provide(&GetAppConfig, "GetAppConfig"),
      di::Provide(&GetBusinessConfig, "GetBusinessConfig"),
      di::Provide(&GetTaskManagerConfig, "GetTaskManagerConfig"),
      di::Provide(&GetHealthConfig, "GetHealthConfig"),
      di::Provide(&getLockConfig, "getLockConfig"), di::Provide(&GetPortixConf, "GetPortixConf"),
      di::Provide(
          [](PortixSDKConfig cfg, logger::Logger log) {
            return portix_sdk::NewPortixSDK(portix_sdk::Config{.Address = std::move(cfg.address)},
                                            log);
          },
          "NewPortixSDK"),

      // The logger package: the service logger (its stop hook flushes it) and the action that
      // makes the process-wide default logger.
      logger::Providers(),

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
      metrics::Providers(), di::Provide(&pool::NewCoroutinePool, "NewCoroutinePool"),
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
      di::Provide(&infra::NewUserRepository, "NewUserRepository"),
      di::Provide(&infra::NewTerminalHostRepository, "NewTerminalHostRepository"),
      di::Provide(&infra::NewUserGroupRepository, "NewUserGroupRepository"),
      di::Provide(&infra::NewUserGroupRelationshipRepository, "NewUserGroupRelationshipRepository"),
      di::Provide(&infra::NewOrganizationRepository, "NewOrganizationRepository"),
      di::Provide(&infra::NewUserOrganizationRelationshipRepository,
                  "NewUserOrganizationRelationshipRepository"),
      di::Provide(&infra::NewOrganizationSumRelationshipRepository,
                  "NewOrganizationSumRelationshipRepository"),
      di::Provide(&service::NewUserExtendSourceSyncService, "NewUserExtendSourceSyncService"),
      // Registered but never built: nothing consumes a Krb5UserClient (built with the default
      // empty target it would fail start-up).
      di::Provide(&GetXrtUserClientConfig, "GetXrtUserClientConfig"),
      di::Provide(&kerberos::NewKerberosUserClient, "NewKerberosUserClient"),
  };
}

}  // namespace portix::config
