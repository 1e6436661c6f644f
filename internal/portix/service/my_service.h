#pragma once

// The implementation of the sync service, shared by the source files of this package (one per
// group of operations).

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/portix/service/service.h"
#include "pkg/synctask/sync_task.h"

namespace portix::service {

// The base-36 text of a new id for a row of `what` ("organization", "user", ...). Fails at once,
// with the line "generate <what> id failed" on `log`, while the generator holds no machine id:
// the caller's unit of work then rolls back.
Result<std::string> NewId(uuid::IDGenerator& ids, std::string_view what, const logger::Logger& log);

// The lines written about the items of one batch (a removal or an upsert for each): those about
// its first item are written as for a batch of one; those about the others share a bound of
// kLines, after which they are only counted, so that a batch of any length writes about as much
// as one of a few items. Finish then says how many were left out. Every failed item is in the
// batch's answer all the same.
class BatchItemLines {
 public:
  static constexpr int64_t kLines = 16;
  // For the batch run for `ctx` by the operation `method`, whose own line goes to `log`.
  BatchItemLines(const Context& ctx, const logger::Logger& log, std::string_view method);
  // The context the item at `index` runs under: after the first, its lines take from the bound.
  const Context& ItemContext(size_t index) const { return index == 0 ? ctx_ : item_ctx_; }
  // Once every item has ended: the line that says how many lines about the `items` items were
  // left out, at the highest level among them (none when nothing was left out).
  void Finish(size_t items) const;

 private:
  Context ctx_;
  std::shared_ptr<logger::LineBudget> budget_;
  Context item_ctx_;
  logger::Logger log_;
};

// The lock every self-incrementing allocation takes, made by `factory` (null without one).
std::shared_ptr<locker::LockManager> NewSelfIncrementLock(
    const std::shared_ptr<locker::LockManagerFactory>& factory);

class myUserExtendSourceSyncService final : public UserExtendSourceSyncService {
 public:
  explicit myUserExtendSourceSyncService(BuildParameter p);

  // Uid numbers (uidnumber.cc).
  Result<std::shared_ptr<entity::BatchCalcuteHashVal32ResponseDTO>> BatchCalcuteHashVal32(
      const Context& ctx, const entity::BatchCalcuteHashVal32RequestDTO& request) override;
  Result<std::string> CalculateHashVal32(const Context& ctx, std::string_view key, uint32_t start,
                                         uint32_t max) override;
  Result<std::string> GenerateUidNumber(const Context& ctx, std::string_view key) override;
  // User status, removal and moves (user_removal.cc).
  Result<std::shared_ptr<entity::MultiError>> BatchRemoveUsersByOuterId(
      const Context& ctx, const entity::OuterIdsRequestDTO& request) override;
  Result<std::shared_ptr<entity::CommonThroughResponse>> DisableUsers(
      const Context& ctx, const entity::UserAccountsRequestDTO& request) override;
  Result<std::shared_ptr<entity::CommonThroughResponse>> EnableUsers(
      const Context& ctx, const entity::UserAccountsRequestDTO& request) override;
  Result<bool> RemoveUserByOuterId(const Context& ctx, std::string_view outer_id) override;
  Result<bool> RemoveUserByUserAccount(const Context& ctx, std::string_view account) override;
  Error SyncUserOrganizationRelationByOrganizationOuterId(
      const Context& ctx, std::string_view user_id,
      std::string_view organization_outer_id) override;

  // User creation and upserts (user_sync.cc).
  Error CreateOrUpdateUser(const Context& ctx, entity::User& user) override;
  Error CreateOrUpdateUserByOuterId(const Context& ctx, std::string_view outer_id,
                                    const OnUserNotExistsHandler& on_not_exists,
                                    const OnUserExistsHandler& on_exists,
                                    const AfterUserCreateOrUpdateHandler& after_save) override;
  Error CreateUser(const Context& ctx, entity::User& user) override;
  entity::Encryption CreateUserDefaultEncryption(const Context& ctx) override;
  Result<entity::OSUserProperty> CreateUserDefaultOsProperty(const Context& ctx,
                                                             const entity::User& user) override;
  Error CreateUserRoleGroupRelationship(const Context& ctx, std::string_view user_id) override;
  // Organization removal and chain sync (organization_removal.cc).
  Result<bool> RemoveOrganizationByOuterId(const Context& ctx, std::string_view outer_id) override;
  Error SyncOrganizationByPath(const Context& ctx, const std::vector<std::string>& outer_ids,
                               const std::vector<std::string>& names) override;

  Result<std::shared_ptr<entity::MultiError>> BatchUpdateOrganizations(
      const Context& ctx, const entity::SyncOrganizationsRequestDTO& request) override;
  const config::BusinessConfig& BusinessConfig() const override { return cfg; }
  Error CreateOrUpdateOrganization(const Context& ctx, entity::Organization& organization) override;
  std::shared_ptr<uuid::IDGenerator> IdGenerator() const override { return idGenerator; }
  std::shared_ptr<repository::OrganizationRepository> OrganizationRepository() const override {
    return Bound(organizationRepository, boundOrganizationRepository);
  }
  std::shared_ptr<repository::OrganizationSumRelationshipRepository>
  OrganizationSumRelationshipRepository() const override {
    return Bound(organizationSumRelationshipRepository, boundOrganizationSumRelationshipRepository);
  }
  Error PublishEvent(const Context& ctx, std::string_view topic, std::string_view action,
                     const entity::AnyMap& data) override;
  std::shared_ptr<cache::RedisCache> RedisCache() const override { return redisCache; }
  std::shared_ptr<repository::TerminalHostRepository> TerminalHostRepository() const override {
    return Bound(terminalHostRepository, boundTerminalHostRepository);
  }
  Error Transaction(const Context& ctx, const TransactionHandler& handler) override;
  std::shared_ptr<repository::UserGroupRelationshipRepository> UserGroupRelationshipRepository()
      const override {
    return Bound(userGroupRelationshipRepository, boundUserGroupRelationshipRepository);
  }
  std::shared_ptr<repository::UserGroupRepository> UserGroupRepository() const override {
    return Bound(userGroupRepository, boundUserGroupRepository);
  }
  std::shared_ptr<repository::UserOrganizationRelationshipRepository>
  UserOrganizationRelationshipRepository() const override {
    return Bound(userOrganizationRelationshipRepository,
                 boundUserOrganizationRelationshipRepository);
  }
  std::shared_ptr<repository::UserRepository> UserRepository() const override {
    return Bound(userRepository, boundUserRepository);
  }

 private:
  // The value Transaction hands to a unit of work: everything of `base`, with the repositories
  // bound to `tx` when first asked for, so a unit pays only for the repositories it uses.
  myUserExtendSourceSyncService(const myUserExtendSourceSyncService& base,
                                std::shared_ptr<framework::database::ExtContext> tx);

  // `repo` bound to this value's transaction (made once, on first use, in `slot`); `repo` itself
  // outside a transaction.
  template <class R>
  std::shared_ptr<R> Bound(const std::shared_ptr<R>& repo, std::shared_ptr<R>& slot) const {
    if (boundTx == nullptr || repo == nullptr) return repo;
    std::lock_guard lock(bindMu);
    if (slot == nullptr) slot = repo->UseTransaction(boundTx);
    return slot;
  }

  // Names the work of the unit of work `tx` (a value Transaction bound) by `keys`, the outer ids
  // or accounts its request named, empty ones left out: a line about its commit, given up on,
  // quotes them first, before the values its writes were given (for a move, a rename or a
  // removal: internal ids and counter deltas). Keys of a unit that joined an open transaction
  // follow its opener's. Nothing on a value that is not bound.
  static void NameWork(UserExtendSourceSyncService& tx,
                       std::initializer_list<std::string_view> keys);

  // The three uid-number strategies (uidnumber.cc).
  Result<std::string> calculateUidNumberBy3rd(const Context& ctx, std::string_view key,
                                              uint32_t offset, uint32_t max);
  Result<std::string> calculateUidNumberByHashVal32(const Context& ctx, std::string_view key,
                                                    uint32_t offset, uint32_t max);
  Result<std::string> calculateUidNumberBySelfIncrument(const Context& ctx, std::string_view key,
                                                        uint32_t offset, uint32_t max);
  // One removal by outer id or by account, and the removal of a found user on the bound value
  // `tx` (user_removal.cc).
  Result<bool> removeUserBy(const Context& ctx, std::string_view key, bool by_outer_id);
  Error removeUser(const Context& ctx, UserExtendSourceSyncService& tx, const entity::User& user);

  // The id of the organization with that outer id through this value's own repository (inside
  // the transaction only when this value is bound); empty when there is none or the read fails
  // (user_sync.cc).
  std::string SyncTerminslUserAreaIdToAreaId(const Context& ctx, std::string_view area_outer_id);

  // Which subtree counter a shift along a path changes.
  enum class Counter { kChildOrganization, kTerminalUser, kTerminalHost };

  // The unit of work of CreateOrUpdateOrganization on the bound value `tx`.
  Error createOrUpdateOrganizationInTx(const Context& ctx, UserExtendSourceSyncService& tx,
                                       entity::Organization& organization,
                                       const logger::Logger& log);
  // Adds `delta` to one counter of every organization on `path` (its end included), in
  // ascending id order.
  Error updateCountOfOrganizationByPath(const Context& ctx, UserExtendSourceSyncService& tx,
                                        const entity::OrganizationPath& path, int64_t delta,
                                        Counter counter);
  Error updateChildCountOfOrganizationByPath(const Context& ctx, UserExtendSourceSyncService& tx,
                                             const entity::OrganizationPath& path, int64_t delta) {
    return updateCountOfOrganizationByPath(ctx, tx, path, delta, Counter::kChildOrganization);
  }
  Error updateTerminalUserCountOfOrganizationByOrganizationPath(
      const Context& ctx, UserExtendSourceSyncService& tx, const entity::OrganizationPath& path,
      int64_t delta) {
    return updateCountOfOrganizationByPath(ctx, tx, path, delta, Counter::kTerminalUser);
  }
  Error updateTerminalHostCountOfOrganizationByOrganizationPath(
      const Context& ctx, UserExtendSourceSyncService& tx, const entity::OrganizationPath& path,
      int64_t delta) {
    return updateCountOfOrganizationByPath(ctx, tx, path, delta, Counter::kTerminalHost);
  }

  // The settings, shared by the value built at start-up and every value bound to a transaction.
  std::shared_ptr<const config::BusinessConfig> sharedCfg;
  const config::BusinessConfig& cfg;
  std::shared_ptr<uuid::IDGenerator> idGenerator;
  logger::Logger logger;
  std::shared_ptr<framework::database::DB> databaseClient;
  std::shared_ptr<cache::RedisCache> redisCache;
  // Never set and never used.
  std::shared_ptr<synctask::SyncTaskManager> syncTaskMgr;
  // "service_user_extend_source_sync"; nothing is recorded in it.
  metrics::Scope scope;
  std::shared_ptr<repository::OrganizationRepository> organizationRepository;
  std::shared_ptr<repository::UserRepository> userRepository;
  std::shared_ptr<repository::TerminalHostRepository> terminalHostRepository;
  std::shared_ptr<repository::UserGroupRepository> userGroupRepository;
  std::shared_ptr<repository::UserGroupRelationshipRepository> userGroupRelationshipRepository;
  std::shared_ptr<repository::UserOrganizationRelationshipRepository>
      userOrganizationRelationshipRepository;
  std::shared_ptr<repository::OrganizationSumRelationshipRepository>
      organizationSumRelationshipRepository;
  std::shared_ptr<portix_sdk::PortixSDK> portixSDK;
  std::shared_ptr<locker::LockManagerFactory> lockFactory;
  // The lock of self-incrementing uid numbers, from lockFactory (null without one).
  std::shared_ptr<locker::LockManager> selfIncrementLock;
  // Runs the removals of a batch; without one they run on the caller's thread.
  std::shared_ptr<pool::WorkerPool> workerPool;
  // The transaction of a bound value (null in the value built at start-up: no unit of work runs
  // there) and the repositories bound to it so far; the slots are guarded by bindMu.
  std::shared_ptr<framework::database::ExtContext> boundTx;
  mutable std::mutex bindMu;
  mutable std::shared_ptr<repository::OrganizationRepository> boundOrganizationRepository;
  mutable std::shared_ptr<repository::UserRepository> boundUserRepository;
  mutable std::shared_ptr<repository::TerminalHostRepository> boundTerminalHostRepository;
  mutable std::shared_ptr<repository::UserGroupRepository> boundUserGroupRepository;
  mutable std::shared_ptr<repository::UserGroupRelationshipRepository>
      boundUserGroupRelationshipRepository;
  mutable std::shared_ptr<repository::UserOrganizationRelationshipRepository>
      boundUserOrganizationRelationshipRepository;
  mutable std::shared_ptr<repository::OrganizationSumRelationshipRepository>
      boundOrganizationSumRelationshipRepository;
};

}  // namespace portix::service
