/*
 * Implements the four uid-number and user handlers as thin calls of one template, serve. The calls
 * differ only in the request and answer types, the method name and the service call they pass in.
 * serve derives the per-request logger and lets the shared wrapper bind and validate the request
 * record. It then runs the operation on the sync service and hands the result to writeResponse.
 */
#include "internal/portix/application/user_handlers.h"

#include <string_view>
#include <utility>

#include "internal/portix/application/http_handler.h"
#include "pkg/httputils/handler.h"

namespace portix::application {

namespace {

using Service = service::UserExtendSourceSyncService;

// Binds, validates and runs `op` on the sync service, answering its result in the envelope.
template <class Req, class Resp, class Op>
Error serve(constants::HttpContext& c, const logger::Logger& handler_log, std::string_view method,
            const std::shared_ptr<Service>& svc, Op op) {
  // Its lines are those of a failed bind or validation: its fields are encoded for them only.
  const logger::Logger log = logger::ParseContextForLogger(c.RequestContext(), handler_log)
                                 .WithLazy(logger::String("method", method));
  // Req picks the record bound from the body and Resp the record written as the envelope's data.
  return httputils::WrapHandlerWithRequestAndResponse<Req, Resp>(
      c,
      [&svc, &op](const Context& ctx, Req& request) -> httputils::HandlerResult<Resp> {
        // op receives the service by reference and forwards to exactly one service method, for
        // example enableUsers to EnableUsers.
        Result<std::shared_ptr<Resp>> result = op(*svc, ctx, request);
        // A failing call answers null data with its error, so the envelope carries the service's
        // code and message.
        if (!result) return {nullptr, result.error()};
        // Success passes an empty error, which the envelope answers as code 0 and "Success".
        return {std::move(*result), Error()};
      },
      &writeResponse<Resp>, log);
}

}  // namespace

Error batchCalculateUidnumber(constants::HttpContext& c, const logger::Logger& handler_log,
                              const std::shared_ptr<Service>& svc) {
  return serve<entity::BatchCalcuteHashVal32RequestDTO, entity::BatchCalcuteHashVal32ResponseDTO>(
      c, handler_log, "batchCalculateUidnumber", svc,
      [](Service& s, const Context& ctx, const entity::BatchCalcuteHashVal32RequestDTO& r) {
        return s.BatchCalcuteHashVal32(ctx, r);
      });
}

Error enableUsers(constants::HttpContext& c, const logger::Logger& handler_log,
                  const std::shared_ptr<Service>& svc) {
  return serve<entity::UserAccountsRequestDTO, entity::CommonThroughResponse>(
      c, handler_log, "enableUsers", svc,
      [](Service& s, const Context& ctx, const entity::UserAccountsRequestDTO& r) {
        return s.EnableUsers(ctx, r);
      });
}

Error disableUsers(constants::HttpContext& c, const logger::Logger& handler_log,
                   const std::shared_ptr<Service>& svc) {
  return serve<entity::UserAccountsRequestDTO, entity::CommonThroughResponse>(
      c, handler_log, "disableUsers", svc,
      [](Service& s, const Context& ctx, const entity::UserAccountsRequestDTO& r) {
        return s.DisableUsers(ctx, r);
      });
}

Error deleteUsers(constants::HttpContext& c, const logger::Logger& handler_log,
                  const std::shared_ptr<Service>& svc) {
  // Unlike the other user routes, this one answers a MultiError as data, holding the failures of
  // single removals.
  return serve<entity::OuterIdsRequestDTO, entity::MultiError>(
      c, handler_log, "deleteUsers", svc,
      [](Service& s, const Context& ctx, const entity::OuterIdsRequestDTO& r) {
        return s.BatchRemoveUsersByOuterId(ctx, r);
      });
}

}  // namespace portix::application
