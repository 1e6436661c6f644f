#pragma once

// The service's JSON-over-HTTP API: one route registrar, the handler object behind the routes
// and the response writer that wraps every answer in the envelope.

#include <memory>
#include <string_view>

#include "config/portix/config.h"
#include "core-framework/middleware/database/database.h"
#include "internal/portix/entity/response.h"
#include "internal/portix/service/service.h"
#include "pkg/cache/redis_cache.h"
#include "pkg/constants/http.h"
#include "pkg/di/container.h"
#include "pkg/logger/logger.h"
#include "pkg/metrics/metrics.h"

namespace portix::application {

// The build's version, answered by GET <prefix>/version.
inline constexpr std::string_view SERVICEVERSION = "v4.3.1";

// What the registrar is built from; the container fills it by type. Only Logger is read.
struct BuildParameter : di::In {
  logger::Logger Logger;
  std::shared_ptr<framework::database::DB> DatabaseClient;
  std::shared_ptr<cache::RedisCache> RedisClient;
  metrics::Scope Scope;
  config::AppConfig AppConf;

  template <class V>
  void Fields(V& v) {
    v(Logger);
    v(DatabaseClient);
    v(RedisClient);
    v(Scope);
    v(AppConf);
  }
};

// The registrar of the API routes under the configured prefix. The handlers are read-only after
// construction and serve any number of requests at once.
constants::RouteRegistrar NewDefaultHttpHandler(
    BuildParameter p, std::shared_ptr<service::UserExtendSourceSyncService> sync_service);

// Answers status 200 with the envelope {"code","message","data"}: code and message from `err`
// (0 and "Success" when empty), data the answer or null.
template <class T>
Error writeResponse(constants::HttpContext& c, const std::shared_ptr<T>& response,
                    const Error& err) {
  entity::DataResponse<T> envelope;
  envelope.SetData(response).ParseError(err);
  return c.JSON(200, envelope);
}

}  // namespace portix::application
