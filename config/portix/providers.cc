#include "config/portix/providers.h"

#include <iterator>
#include <utility>

#include "config/portix/config.h"
#include "config/portix/provider_groups.h"
#include "internal/dependent_service/portix_sdk/portix_sdk.h"
#include "pkg/conf/loader.h"
#include "pkg/logger/providers.h"

namespace portix::config {

// How to add a registration: one line at its place in the list of its group (this file,
// providers_runtime.cc, providers_store.cc), in the order of the start-up table (construction
// follows the dependencies anyway; start-up actions run in list order, the groups one after the
// other). A constructor is a function whose parameters are the values it needs and whose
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
  std::vector<di::Option> list = detail::SettingsProviders();
  for (auto group : {&detail::RuntimeProviders, &detail::StoreProviders}) {
    std::vector<di::Option> more = group();
    list.insert(list.end(), std::make_move_iterator(more.begin()),
                std::make_move_iterator(more.end()));
  }
  return list;
}

namespace detail {

std::vector<di::Option> SettingsProviders() {
  return {
      di::Provide(&conf::LoadForConfig<Config>, "LoadForConfig"),
      di::Provide(&GetMetricConf, "GetMetricConf"),
      di::Provide(&GetLogConf, "GetLogConf"),
      di::Provide(&GetRedisConf, "GetRedisConf"),
      di::Provide(&GetDatabaseConf, "GetDatabaseConf"),
      di::Provide(&GetCoroutineConf, "GetCoroutineConf"),
      di::Provide(&GetUUIDConf, "GetUUIDConf"),
      di::Provide(&GetTimeWheelConfig, "GetTimeWheelConfig"),
      di::Provide(&GetSingleFightConfig, "GetSingleFightConfig"),
      di::Provide(&GetHttpConfig, "GetHttpConfig"),
      di::Provide(&GetAppConfig, "GetAppConfig"),
      di::Provide(&GetBusinessConfig, "GetBusinessConfig"),
      di::Provide(&GetTaskManagerConfig, "GetTaskManagerConfig"),
      di::Provide(&GetHealthConfig, "GetHealthConfig"),
      di::Provide(&getLockConfig, "getLockConfig"),
      di::Provide(&GetPortixConf, "GetPortixConf"),
      di::Provide(
          [](PortixSDKConfig cfg, logger::Logger log) {
            return portix_sdk::NewPortixSDK(portix_sdk::Config{.Address = std::move(cfg.address)},
                                            log);
          },
          "NewPortixSDK"),

      // The logger package: the service logger (its stop hook flushes it) and the action that
      // makes the process-wide default logger.
      logger::Providers(),
  };
}

}  // namespace detail
}  // namespace portix::config
