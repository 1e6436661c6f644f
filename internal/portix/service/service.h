#pragma once

// The sync service: keeps the platform's organizations (and, through further operations, users
// and uid numbers) in step with outside directories, through the repository interfaces and
// inside database transactions.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/portix/business_config.h"
#include "core-framework/middleware/database/database.h"
#include "internal/dependent_service/portix_sdk/portix_sdk.h"
#include "internal/portix/entity/common.h"
#include "internal/portix/entity/dto.h"
#include "internal/portix/entity/multi_error.h"
#include "internal/portix/entity/organization.h"
#include "internal/portix/entity/user.h"
#include "internal/portix/repository/organization_repository.h"
#include "internal/portix/repository/terminal_host_repository.h"
#include "internal/portix/repository/user_group_repository.h"
#include "internal/portix/repository/user_repository.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/cache/redis_cache.h"
#include "pkg/di/container.h"
#include "pkg/locker/locker.h"
#include "pkg/logger/logger.h"
#include "pkg/metrics/metrics.h"
#include "pkg/pool/worker_pool.h"
#include "pkg/uuid/uuid.h"

namespace portix::service {

class UserExtendSourceSyncService;

// One unit of work: runs with the service value bound to the unit's transaction.
using TransactionHandler = std::function<Error(const Context&, UserExtendSourceSyncService&)>;

// The hooks of CreateOrUpdateUserByOuterId. Each receives the service bound to the operation's
// transaction, so whatever it does through it commits or rolls back with the operation.
// Builds the user to create when the outer id has none; returning none fails the operation.
using OnUserNotExistsHandler =
    std::function<std::optional<entity::User>(const Context&, UserExtendSourceSyncService&)>;
// Updates the stored user in place; true when it changed and must be saved.
using OnUserExistsHandler =
    std::function<bool(const Context&, entity::User&, UserExtendSourceSyncService&)>;
// Runs after the user was saved or found unchanged; `created` tells a new user. Its error rolls
// the operation back.
using AfterUserCreateOrUpdateHandler = std::function<Error(
    const Context&, const entity::User&, UserExtendSourceSyncService&, bool created)>;

// The sync service. Operations are listed in slot order (alphabetical). The value built at
// start-up is shared by every request thread and never changes; the value that Transaction hands
// to a unit of work is bound to that unit's transaction and belongs to its thread.
class UserExtendSourceSyncService {
 public:
  virtual ~UserExtendSourceSyncService() = default;

  // The uid number of each key (CalculateHashVal32 with the low 32 bits of Offset and Max), in
  // order; the first failing key ends the operation with its error and no results.
  virtual Result<std::shared_ptr<entity::BatchCalcuteHashVal32ResponseDTO>> BatchCalcuteHashVal32(
      const Context& ctx, const entity::BatchCalcuteHashVal32RequestDTO& request) = 0;
  // Removes each outer id's user in a unit of work of its own, as tasks of the worker pool, and
  // returns when every removal has ended. A missing user counts as success. The result is null
  // when every removal succeeded, else the per-outer-id failures. The error is always empty.
  virtual Result<std::shared_ptr<entity::MultiError>> BatchRemoveUsersByOuterId(
      const Context& ctx, const entity::OuterIdsRequestDTO& request) = 0;
  // Upserts each organization of the request in its own unit of work, one after another; every
  // item's outcome is in the result under its outer id. The error is always empty.
  virtual Result<std::shared_ptr<entity::MultiError>> BatchUpdateOrganizations(
      const Context& ctx, const entity::SyncOrganizationsRequestDTO& request) = 0;
  virtual const config::BusinessConfig& BusinessConfig() const = 0;
  // The uid number of `key` by the configured strategy (1 remote, 2 hash, else the database
  // counter under the Redis lock); 0 for `start` or `max` takes the settings' bound.
  virtual Result<std::string> CalculateHashVal32(const Context& ctx, std::string_view key,
                                                 uint32_t start, uint32_t max) = 0;
  // Creates, revives, renames or moves one organization (with its descendants and the subtree
  // counters along both paths) as one unit of work. Afterwards `organization.ParentId` holds the
  // resolved parent's id and `organization.ID` the stored organization's id.
  virtual Error CreateOrUpdateOrganization(const Context& ctx,
                                           entity::Organization& organization) = 0;
  // Creates the user through CreateUser when its outer id is not stored, else overwrites the
  // stored user with the record (same data source or none given), in one unit of work.
  virtual Error CreateOrUpdateUser(const Context& ctx, entity::User& user) = 0;
  // Creates or updates the user with this outer id through the hooks, in one unit of work, and
  // links it to the dispatch group when it is not linked yet. Every hook must be given.
  virtual Error CreateOrUpdateUserByOuterId(const Context& ctx, std::string_view outer_id,
                                            const OnUserNotExistsHandler& on_not_exists,
                                            const OnUserExistsHandler& on_exists,
                                            const AfterUserCreateOrUpdateHandler& after_save) = 0;
  // Creates the user in one unit of work: a new id, the default password when it has none, a
  // fresh uid number (also its gid), home "/home/<account>", the organization id behind its area
  // outer id, the dispatch-group link and the role-group links. The record is filled in place.
  virtual Error CreateUser(const Context& ctx, entity::User& user) = 0;
  // A copy of the settings' default stored password.
  virtual entity::Encryption CreateUserDefaultEncryption(const Context& ctx) = 0;
  // Uid and gid from GenerateUidNumber of the account, the settings' groups and shell; no home.
  virtual Result<entity::OSUserProperty> CreateUserDefaultOsProperty(const Context& ctx,
                                                                     const entity::User& user) = 0;
  // Links the user to the role group of each name of the settings' groups; names without a role
  // group, and failed inserts, are logged and skipped. An empty id fails with ErrCode 48.
  virtual Error CreateUserRoleGroupRelationship(const Context& ctx, std::string_view user_id) = 0;
  // Enable or disable the listed accounts with one statement; a failure only makes Success
  // false. The error is always empty.
  virtual Result<std::shared_ptr<entity::CommonThroughResponse>> DisableUsers(
      const Context& ctx, const entity::UserAccountsRequestDTO& request) = 0;
  virtual Result<std::shared_ptr<entity::CommonThroughResponse>> EnableUsers(
      const Context& ctx, const entity::UserAccountsRequestDTO& request) = 0;
  // CalculateHashVal32 of the user account over the settings' range.
  virtual Result<std::string> GenerateUidNumber(const Context& ctx, std::string_view key) = 0;
  virtual std::shared_ptr<uuid::IDGenerator> IdGenerator() const = 0;
  virtual std::shared_ptr<repository::OrganizationRepository> OrganizationRepository() const = 0;
  virtual std::shared_ptr<repository::OrganizationSumRelationshipRepository>
  OrganizationSumRelationshipRepository() const = 0;
  // Writes the debug line "topic:<topic> data:map[k:v ...]"; sends nothing, never fails.
  virtual Error PublishEvent(const Context& ctx, std::string_view topic, std::string_view action,
                             const entity::AnyMap& data) = 0;
  virtual std::shared_ptr<cache::RedisCache> RedisCache() const = 0;
  // Removes the organization with that outer id, its counter record and its IP-rule links, and
  // lowers the child counts along its parent's path, in one unit of work. Refused (ErrCode 22)
  // while it has users, child organizations or terminal hosts. True once committed; false
  // without error when there is no such organization.
  virtual Result<bool> RemoveOrganizationByOuterId(const Context& ctx,
                                                   std::string_view outer_id) = 0;
  // Remove one user with its stored password, group links and organization link (lowering the
  // terminal-user counters along its organization's path) in one unit of work. True once
  // committed; false without error when there is no such user.
  virtual Result<bool> RemoveUserByOuterId(const Context& ctx, std::string_view outer_id) = 0;
  virtual Result<bool> RemoveUserByUserAccount(const Context& ctx, std::string_view account) = 0;
  // Upserts the chain of organizations given top-down (names[i] with outer_ids[i], each under the
  // one before, the first under the root) in one unit of work. Fewer outer ids than names fail
  // with ErrCode 48; no names do nothing.
  virtual Error SyncOrganizationByPath(const Context& ctx,
                                       const std::vector<std::string>& outer_ids,
                                       const std::vector<std::string>& names) = 0;
  // Moves the user's organization link to the organization with that outer id, shifting the
  // terminal-user counters of both paths, in one unit of work.
  virtual Error SyncUserOrganizationRelationByOrganizationOuterId(
      const Context& ctx, std::string_view user_id, std::string_view organization_outer_id) = 0;
  virtual std::shared_ptr<repository::TerminalHostRepository> TerminalHostRepository() const = 0;
  // Runs `handler` as one unit of work: begins a transaction under the request's context (its
  // statements, BEGIN and COMMIT included, end when the request ends), binds the seven
  // repositories to it, commits on success and rolls back on failure. On a value that is already
  // bound, `handler` joins the open transaction and the opener decides. Begin and commit failures
  // wrap ErrCode 2; the handler's error is returned unchanged.
  virtual Error Transaction(const Context& ctx, const TransactionHandler& handler) = 0;
  virtual std::shared_ptr<repository::UserGroupRelationshipRepository>
  UserGroupRelationshipRepository() const = 0;
  virtual std::shared_ptr<repository::UserGroupRepository> UserGroupRepository() const = 0;
  virtual std::shared_ptr<repository::UserOrganizationRelationshipRepository>
  UserOrganizationRelationshipRepository() const = 0;
  virtual std::shared_ptr<repository::UserRepository> UserRepository() const = 0;
};

// What the service is built from; the container fills it by type.
struct BuildParameter : di::In {
  logger::Logger Logger;
  std::shared_ptr<framework::database::DB> DatabaseClient;
  std::shared_ptr<cache::RedisCache> RedisCache;
  metrics::Scope Scope;
  std::shared_ptr<uuid::IDGenerator> IdGenerator;
  std::shared_ptr<locker::LockManagerFactory> LockManagerFactory;
  config::BusinessConfig Config;
  std::shared_ptr<repository::OrganizationRepository> OrganizationRepository;
  std::shared_ptr<repository::UserRepository> UserRepository;
  std::shared_ptr<repository::TerminalHostRepository> TerminalHostRepository;
  std::shared_ptr<repository::UserGroupRepository> UserGroupRepository;
  std::shared_ptr<repository::UserGroupRelationshipRepository> UserGroupRelationshipRepository;
  std::shared_ptr<repository::UserOrganizationRelationshipRepository>
      UserOrganizationRelationshipRepository;
  std::shared_ptr<repository::OrganizationSumRelationshipRepository>
      OrganizationSumRelationshipRepository;
  std::shared_ptr<portix_sdk::PortixSDK> PortixSDK;
  // Runs the removals of a batch.
  std::shared_ptr<pool::WorkerPool> WorkerPool;

  template <class V>
  void Fields(V& v) {
    v(Logger);
    v(DatabaseClient);
    v(RedisCache);
    v(Scope);
    v(IdGenerator);
    v(LockManagerFactory);
    v(Config);
    v(OrganizationRepository);
    v(UserRepository);
    v(TerminalHostRepository);
    v(UserGroupRepository);
    v(UserGroupRelationshipRepository);
    v(UserOrganizationRelationshipRepository);
    v(OrganizationSumRelationshipRepository);
    v(PortixSDK);
    v(WorkerPool);
  }
};

// Builds the service; its logger carries `service` = "UserExtendSourceSyncService".
std::shared_ptr<UserExtendSourceSyncService> NewUserExtendSourceSyncService(BuildParameter p);

// The data of an event as the debug line writes it: "map[k1:v1 k2:v2]", keys ascending, text
// values without quotes.
std::string FormatEventData(const entity::AnyMap& data);

}  // namespace portix::service
