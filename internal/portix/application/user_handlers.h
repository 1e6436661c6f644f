#pragma once

// The handlers of the uid-number and user routes. Each derives its logger from the request's
// context and the handler object's logger (with `method` = its own name), binds and validates
// the request record and answers the sync service's result in the envelope.

#include <memory>

#include "internal/portix/service/service.h"
#include "pkg/base/error.h"
#include "pkg/constants/http.h"
#include "pkg/logger/logger.h"

namespace portix::application {

// POST <prefix>/calculate/uidnumber: BatchCalcuteHashVal32.
Error batchCalculateUidnumber(constants::HttpContext& c, const logger::Logger& handler_log,
                              const std::shared_ptr<service::UserExtendSourceSyncService>& svc);
// POST <prefix>/users/enable: EnableUsers.
Error enableUsers(constants::HttpContext& c, const logger::Logger& handler_log,
                  const std::shared_ptr<service::UserExtendSourceSyncService>& svc);
// POST <prefix>/users/disable: DisableUsers.
Error disableUsers(constants::HttpContext& c, const logger::Logger& handler_log,
                   const std::shared_ptr<service::UserExtendSourceSyncService>& svc);
// DELETE <prefix>/users/batch: BatchRemoveUsersByOuterId; data carries the failures, if any.
Error deleteUsers(constants::HttpContext& c, const logger::Logger& handler_log,
                  const std::shared_ptr<service::UserExtendSourceSyncService>& svc);

}  // namespace portix::application
