/*
 * Builds the registrar that wires the service's HTTP routes onto a server. Calling the returned
 * closure opens a route group under the configured prefix and registers six routes. The version
 * probe and the organization upsert go through one shared, read-only defaultHttpHandler. The
 * uid-number and user routes call the free handlers with the captured logger and sync service.
 * Every route except the version probe binds and validates its request record, calls the one
 * shared sync service and answers in the envelope written by writeResponse.
 */
#include "internal/portix/application/http_handler.h"

#include <string>
#include <utility>

#include "internal/portix/application/user_handlers.h"
#include "pkg/httputils/handler.h"

namespace portix::application {

namespace {

// The version probe's answer.
struct versionAnswer {
  std::string version;
};
template <class V>
void JsonFields(V& v, versionAnswer& r) {
  v("version", r.version);
}

class defaultHttpHandler {
 public:
  defaultHttpHandler(logger::Logger log,
                     std::shared_ptr<service::UserExtendSourceSyncService> sync_service)
      : logger(std::move(log)), userExtendSourceSyncService(std::move(sync_service)) {}

  // Answers the bare object {"version": ...} with status 200, outside the code/message/data
  // envelope that the other routes use.
  Error version(constants::HttpContext& c) const {
    return c.JSON(200, versionAnswer{std::string(SERVICEVERSION)});
  }

  // Each request gets its own logger, built from the request context and the handler's logger and
  // tagged with this method's name, which the wrapper uses for its lines.
  Error batchSyncOrganizations(constants::HttpContext& c) const {
    const logger::Logger log = logger::ParseContextForLogger(c.RequestContext(), logger)
                                   .With(logger::String("method", "batchSyncOrganizations"));
    // The lambda captures this alias by reference, so it reads the handler's member rather than
    // copying the pointer for each request.
    const std::shared_ptr<service::UserExtendSourceSyncService>& svc = userExtendSourceSyncService;
    return httputils::WrapHandlerWithRequestAndResponse<entity::SyncOrganizationsRequestDTO,
                                                        entity::MultiError>(
        c,
        [&svc](const Context& ctx, entity::SyncOrganizationsRequestDTO& request)
            -> httputils::HandlerResult<entity::MultiError> {
          Result<std::shared_ptr<entity::MultiError>> result =
              svc->BatchUpdateOrganizations(ctx, request);
          // A failed call answers null data with the service's error, whose code and message fill
          // the envelope.
          if (!result) return {nullptr, result.error()};
          return {std::move(*result), Error()};
        },
        &writeResponse<entity::MultiError>, log);
  }

 private:
  const logger::Logger logger;
  const std::shared_ptr<service::UserExtendSourceSyncService> userExtendSourceSyncService;
};

}  // namespace

constants::RouteRegistrar NewDefaultHttpHandler(
    BuildParameter p, std::shared_ptr<service::UserExtendSourceSyncService> sync_service) {
  // The service pointer is copied into the handler here, before the capture below moves it;
  // reversing the two steps would give the handler a null pointer.
  auto handler = std::make_shared<const defaultHttpHandler>(
      p.Logger.With(logger::String("httpHandler", "default")), sync_service);
  const logger::Logger log = p.Logger.With(logger::String("httpHandler", "default"));
  return [handler, log, svc = std::move(sync_service)](constants::HttpServer& server,
                                                       const constants::HttpHandlerConfig& cfg) {
    // Every route below lives under cfg.Prefix, for example GET <prefix>/version.
    constants::RouteGroup group = server.Group(cfg.Prefix);
    log.Infof("add route GET {}/version", cfg.Prefix);
    group.GET("/version", [handler](constants::HttpContext& c) { return handler->version(c); });
    log.Infof("add route POST {}/calculate/uidnumber", cfg.Prefix);
    group.POST("/calculate/uidnumber", [log, svc](constants::HttpContext& c) {
      return batchCalculateUidnumber(c, log, svc);
    });
    // One log line covers both the enable and the disable route.
    log.Infof("add route POST {}/user/enable(disable)", cfg.Prefix);
    group.POST("/users/enable",
               [log, svc](constants::HttpContext& c) { return enableUsers(c, log, svc); });
    group.POST("/users/disable",
               [log, svc](constants::HttpContext& c) { return disableUsers(c, log, svc); });
    log.Infof("add route DELETE {}/users/batch", cfg.Prefix);
    group.DELETE("/users/batch",
                 [log, svc](constants::HttpContext& c) { return deleteUsers(c, log, svc); });
    log.Infof("add route PUT {}/organizations/batch-upsert", cfg.Prefix);
    group.PUT("/organizations/batch-upsert",
              [handler](constants::HttpContext& c) { return handler->batchSyncOrganizations(c); });
  };
}

}  // namespace portix::application
