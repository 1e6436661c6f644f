#pragma once

// The whole configuration record of the service and the getters that hand each component its
// own section.
//
// Adding a section is one field in the record, one line in its Describe (at the place the
// settings table gives it) and one getter: the loader needs no new code. The section's struct
// and Describe live in the component's own package (for example pkg/cache/config.h).

#include <cstdint>
#include <string>

#include "config/portix/business_config.h"
#include "config/portix/sections.h"
#include "internal/dependent_service/kerberos/config.h"
#include "pkg/base/timefmt.h"
#include "pkg/cache/config.h"
#include "pkg/conf/describe.h"
#include "pkg/conf/loader.h"
#include "pkg/constants/http.h"
#include "pkg/databaseutil/databaseutil.h"
#include "pkg/locker/config.h"
#include "pkg/logger/config.h"
#include "pkg/metrics/config.h"
#include "pkg/notify/config.h"
#include "pkg/pool/config.h"
#include "pkg/serverutil/health_config.h"
#include "pkg/singleflight/config.h"
#include "pkg/synctask/config.h"
#include "pkg/tasker/config.h"
#include "pkg/timeutil/config.h"
#include "pkg/uuid/uuid.h"

namespace portix::config {

// The `application` section.
struct AppConfig {
  bool dispatch_user_to_default_group = false;
  OrganizationSyncConfig organization;
  UserSyncConfig user;
  bool disable_allow_partial_success = false;
  UserMgrConfig user_mgr;
  LwWebApiConfig lw_web_api_conf;
  WebSDKConfig web_sdk_conf;
  PortixSDKConfig portix_sdk_conf;
  SyncDataCrontabConfig crontab_config;
  MarvoSDKConfig marvo_sdk_conf;
  MarvoConfig marvo_config;
  SyncDataCrontabConfig cascading_node_crontab_config;
  SyncDataCrontabConfig cascading_data_crontab_config;
  CascadingSDKConfig cascading_sdk_conf;
  APIConfig cascading_api_config;
  CascadingConfig cascading_config;
  CloudPlatformConfig cloud_platform_config;
  SyncDataCrontabConfig sync_terminal_access_crontab_config;
  int64_t page_limit = 1000;
};

template <class V>
void Describe(V& v, AppConfig& c) {
  v(conf::FieldInfo{.field = "DispatchUserToDefaultGroup",
                    .key = "dispatch_user_to_default_group",
                    .def = "false",
                    .usage = "是否分配用户到默认分组"},
    c.dispatch_user_to_default_group);
  v(conf::FieldInfo{.field = "Organization", .key = "organization"}, c.organization);
  v(conf::FieldInfo{.field = "User", .key = "user"}, c.user);
  v(conf::FieldInfo{.field = "DisableAllowPartialSuccess",
                    .key = "disable_allow_partial_success",
                    .def = "false",
                    .usage = "禁止部分成功，开启后推送批量数据时要求必须全部成功"},
    c.disable_allow_partial_success);
  v(conf::FieldInfo{.field = "UserMgr", .key = "user_mgr"}, c.user_mgr);
  v(conf::FieldInfo{.field = "LwWebApiConf", .key = "lwwebapi"}, c.lw_web_api_conf);
  v(conf::FieldInfo{.field = "WebSDKConf", .key = "websdk"}, c.web_sdk_conf);
  v(conf::FieldInfo{.field = "PortixSDKConf", .key = "portix_sdk"}, c.portix_sdk_conf);
  v(conf::FieldInfo{.field = "CrontabConfig", .key = "crontab_config"}, c.crontab_config);
  v(conf::FieldInfo{.field = "MarvoSDKConf", .key = "marvo_sdk"}, c.marvo_sdk_conf);
  v(conf::FieldInfo{.field = "MarvoConfig", .key = "marvo_config"}, c.marvo_config);
  v(conf::FieldInfo{.field = "CascadingNodeCrontabConfig", .key = "cascading_node_crontab_config"},
    c.cascading_node_crontab_config);
  v(conf::FieldInfo{.field = "CascadingDataCrontabConfig", .key = "cascading_data_crontab_config"},
    c.cascading_data_crontab_config);
  v(conf::FieldInfo{.field = "CascadingSDKConf", .key = "cascading_sdk"}, c.cascading_sdk_conf);
  v(conf::FieldInfo{.field = "CascadingApiConfig", .key = "cascading_api_config"},
    c.cascading_api_config);
  v(conf::FieldInfo{.field = "CascadingConfig", .key = "cascading_config"}, c.cascading_config);
  v(conf::FieldInfo{.field = "CloudPlatformConfig", .key = "cloud_platform_config"},
    c.cloud_platform_config);
  v(conf::FieldInfo{.field = "SyncTerminalAccessCrontabConfig",
                    .key = "access_sync_crontab_config"},
    c.sync_terminal_access_crontab_config);
  v(conf::FieldInfo{.field = "PageLimit", .key = "page_limit", .def = "1000", .usage = "分页限制"},
    c.page_limit);
}

// The configuration record. Sections of other packages join as one field each, in this order:
// log, redis, database, coroutine_pool, metric, uuid, time_wheel, single_flight, (ov, lw),
// (sso_enable, application), notifyManager, notify, task_manager, health_checker, locker,
// (kerberos_client, xrt_server_client).
struct Config {
  std::string listen_on = "127.0.0.1:8710";
  std::string max_body_limit = "1G";
  Duration timeout = std::chrono::minutes(5);
  int64_t max_connections = 262144;
  std::string url_prefix;
  logger::Config log_conf;
  cache::Config redis_conf;
  databaseutil::Config database_conf;
  pool::CoroutinePoolConfig coroutine_pool_conf;
  metrics::Config metric_conf;
  uuid::Config uuid_conf;
  timeutil::Config time_wheel_conf;
  singleflight::Config single_flight_conf;
  OrvaneConfig orvane_conf;
  LorwenConfig lorwen_conf;
  bool sso_enable = false;
  AppConfig app_conf;
  synctask::SyncTaskManagerConfig notify_manager_conf;
  notify::NotifyConfig notify_conf;
  tasker::TaskManagerConfig task_manager_conf;
  serverutil::HealthConfig health_checker;
  locker::RedisLockConfig lock_config;
  GRPCConfig kerberos_client;
  GRPCConfig xrt_server_client;
};

template <class V>
void Describe(V& v, Config& c) {
  v(conf::FieldInfo{.field = "ListenOn",
                    .key = "listen_on",
                    .def = "127.0.0.1:8710",
                    .usage = "Http监听端口"},
    c.listen_on);
  v(conf::FieldInfo{.field = "MaxBodyLimit",
                    .key = "max_body_size",
                    .def = "1G",
                    .usage = "最大body限制",
                    .json_key = "max_body_limit"},
    c.max_body_limit);
  v(conf::FieldInfo{.field = "Timeout", .key = "timeout", .def = "5m", .usage = "请求超时时间"},
    c.timeout);
  v(conf::FieldInfo{.field = "MaxConnections",
                    .key = "max_connections",
                    .def = "262144",
                    .usage = "最大连接数"},
    c.max_connections);
  v(conf::FieldInfo{.field = "UrlPrefix", .key = "url_prefix", .usage = "url前缀"}, c.url_prefix);
  v(conf::FieldInfo{.field = "LogConf", .key = "log"}, c.log_conf);
  v(conf::FieldInfo{.field = "RedisConf", .key = "redis"}, c.redis_conf);
  v(conf::FieldInfo{.field = "DatabaseConf", .key = "database"}, c.database_conf);
  v(conf::FieldInfo{.field = "CoroutinePoolConf", .key = "coroutine_pool"}, c.coroutine_pool_conf);
  v(conf::FieldInfo{.field = "MetricConf", .key = "metric"}, c.metric_conf);
  v(conf::FieldInfo{.field = "UUIDConf", .key = "uuid"}, c.uuid_conf);
  v(conf::FieldInfo{.field = "TimeWheelConf", .key = "time_wheel"}, c.time_wheel_conf);
  v(conf::FieldInfo{.field = "SingleFlightConf", .key = "single_flight"}, c.single_flight_conf);
  v(conf::FieldInfo{.field = "OrvaneConf", .key = "ov"}, c.orvane_conf);
  v(conf::FieldInfo{.field = "LorwenConf", .key = "lw"}, c.lorwen_conf);
  v(conf::FieldInfo{.field = "SsoEnable",
                    .key = "sso_enable",
                    .def = "false",
                    .usage = "是否启用单点登录，如果启用则会在认证中追加 KRB5PROXY 认证源"},
    c.sso_enable);
  v(conf::FieldInfo{.field = "AppConf", .key = "application"}, c.app_conf);
  v(
      conf::FieldInfo{
          .field = "NotifyManagerConf", .key = "notifyManager", .usage = "事件通知管理配置"},
      c.notify_manager_conf);
  v(conf::FieldInfo{.field = "NotifyConf", .key = "notify", .usage = "事件通知配置"},
    c.notify_conf);
  v(conf::FieldInfo{.field = "TaskManagerConf", .key = "task_manager", .usage = "任务管理器配置"},
    c.task_manager_conf);
  v(conf::FieldInfo{.field = "HealthChecker", .key = "health_checker", .usage = "健康检查配置"},
    c.health_checker);
  v(conf::FieldInfo{.field = "LockConfig", .key = "locker", .usage = "分布式锁配置"},
    c.lock_config);
  v(conf::FieldInfo{.field = "KerberosClient", .key = "kerberos_client"}, c.kerberos_client);
  v(conf::FieldInfo{.field = "XrtServerClient", .key = "xrt_server_client"}, c.xrt_server_client);
}

// Section getters: each copies one section for the container.
metrics::Config GetMetricConf(const Config& c);
pool::CoroutinePoolConfig GetCoroutineConf(const Config& c);
serverutil::HealthConfig GetHealthConfig(const Config& c);
logger::Config GetLogConf(const Config& c);
// The `database` section.
databaseutil::Config GetDatabaseConf(const Config& c);
// Copies `application` after replacing the process-wide page limit with `page_limit` when that
// is greater than 0.
AppConfig GetAppConfig(const Config& c);
// The HTTP server's settings from the top-level keys; no error handler.
constants::HttpHandlerConfig GetHttpConfig(const Config& c);
// The uid-number client's settings (`application.portix_sdk`), taken as written.
PortixSDKConfig GetPortixConf(const Config& c);
// The `time_wheel`, `single_flight` and `task_manager` sections.
inline timeutil::Config GetTimeWheelConfig(const Config& c) { return c.time_wheel_conf; }
inline singleflight::Config GetSingleFightConfig(const Config& c) { return c.single_flight_conf; }
inline tasker::TaskManagerConfig GetTaskManagerConfig(const Config& c) {
  return c.task_manager_conf;
}
// The `redis`, `uuid` and `locker` sections.
inline cache::Config GetRedisConf(const Config& c) { return c.redis_conf; }
inline uuid::Config GetUUIDConf(const Config& c) { return c.uuid_conf; }
inline locker::RedisLockConfig getLockConfig(const Config& c) { return c.lock_config; }

// The Kerberos client's settings: `target` and `secret` of `kerberos_client`; the name stays empty
// and the keep-alive settings zero (switched off).
inline kerberos::Config GetXrtUserClientConfig(const Config& c) {
  kerberos::Config k;
  k.Target = c.kerberos_client.target;
  k.Insecure = c.kerberos_client.secret;
  return k;
}

// The process-wide page limit: 1000 until GetAppConfig replaces it. Thread-safe.
int64_t PageLimit();

// The loader and the visitors over the whole record are large instantiations: they are made
// once, in load.cc, for every user of the record.
extern template void Describe(conf::detail::DefaultsVisitor& v, Config& c);
extern template void Describe(conf::detail::TreeVisitor& v, Config& c);

}  // namespace portix::config

namespace portix::conf {
extern template Result<config::Config> Load<config::Config>(const LoadOptions& options);
}  // namespace portix::conf
