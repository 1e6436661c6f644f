// The repositories, the sync service and the remote clients of GetDependsProvides' list (see
// providers.cc).

#include "config/portix/config.h"
#include "config/portix/provider_groups.h"
#include "internal/dependent_service/kerberos/krb5_client.h"
#include "internal/portix/infra/key_collation.h"
#include "internal/portix/infra/repository_group.h"
#include "internal/portix/infra/repository_organization.h"
#include "internal/portix/infra/repository_organization_sum_relationship.h"
#include "internal/portix/infra/repository_terminal_host.h"
#include "internal/portix/infra/repository_user.h"
#include "internal/portix/infra/repository_user_group_relationship.h"
#include "internal/portix/infra/repository_user_organization_relationship.h"
#include "internal/portix/service/service.h"
#include "pkg/di/lifecycle.h"

namespace portix::config::detail {

namespace {

// The store never merges two keys: start-up stops on key columns whose collation takes keys of
// different bytes for one. The service logger comes first, so that it is built (and flushed at
// stop) before the database is reached, as when the first start-up action builds the database.
//
// The check's statements end when a stop comes while they run (start-up interrupted): its stop
// hook, registered after the pool's and so run before it, ends them, and the pool then closes at
// once rather than wait for them until `database.timeout`.
Error CheckKeyCollations(logger::Logger /*log*/, std::shared_ptr<framework::database::DB> db,
                         di::Lifecycle& lc) {
  const Duration bound = db->Config().Timeout;
  auto [ctx, cancel] = bound > Duration::zero() ? Context::Background().WithTimeoutCancel(bound)
                                                : Context::Background().WithCancel();
  lc.Append(di::Hook{.on_start = nullptr, .on_stop = [cancel](const Context&) -> Error {
                       cancel();
                       return {};
                     }});
  Error err = infra::CheckKeyCollations(ctx, *db);
  cancel();
  return err;
}

}  // namespace

std::vector<di::Option> StoreProviders() {
  return {
      di::Invoke(&CheckKeyCollations, "CheckKeyCollations"),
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

}  // namespace portix::config::detail
