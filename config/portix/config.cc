/*
 * Hands out sub-configurations of the loaded Config by value and keeps the page limit in a
 * process-wide atomic. PageLimit returns 1000 until GetAppConfig is called with a positive
 * page_limit.
 */
#include "config/portix/config.h"

#include <atomic>

namespace portix::config {
namespace {
std::atomic<int64_t> g_page_limit{1000};
}  // namespace

logger::Config GetLogConf(const Config& c) { return c.log_conf; }

databaseutil::Config GetDatabaseConf(const Config& c) { return c.database_conf; }

metrics::Config GetMetricConf(const Config& c) { return c.metric_conf; }

pool::CoroutinePoolConfig GetCoroutineConf(const Config& c) { return c.coroutine_pool_conf; }

serverutil::HealthConfig GetHealthConfig(const Config& c) { return c.health_checker; }

AppConfig GetAppConfig(const Config& c) {
  // A zero or negative limit leaves the previous value in place.
  if (c.app_conf.page_limit > 0) g_page_limit.store(c.app_conf.page_limit);
  return c.app_conf;
}

constants::HttpHandlerConfig GetHttpConfig(const Config& c) {
  constants::HttpHandlerConfig h;
  h.MaxBodyLimit = c.max_body_limit;
  h.Timeout = c.timeout;
  h.MaxConnections = c.max_connections;
  h.Prefix = c.url_prefix;
  return h;
}

PortixSDKConfig GetPortixConf(const Config& c) { return c.app_conf.portix_sdk_conf; }

int64_t PageLimit() { return g_page_limit.load(); }

}  // namespace portix::config
