#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core-framework/middleware/database/database.h"
#include "internal/portix/entity/filter.h"
#include "internal/portix/entity/user.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace portix::repository {

// The uid-number record of one key: its uid number and the next uid number to hand out.
struct UidNumberRecord {
  std::string UidNumber;
  std::string NextUidNumber;
};

// Users, their stored passwords, uid-number records and role links. Operations are listed in
// slot order (alphabetical). Implementations hold no mutable state and are safe from any thread;
// a copy bound to a transaction belongs to one unit of work.
class UserRepository {
 public:
  virtual ~UserRepository() = default;

  // The users that have these accounts, keyed by account.
  virtual Result<std::unordered_map<std::string, entity::User>> BatchGetUserByAccount(
      const Context& ctx, const std::vector<std::string>& accounts) = 0;
  virtual Result<std::vector<entity::User>> BatchGetUserById(
      const Context& ctx, const std::vector<std::string>& ids) = 0;
  // The users that have these outer ids, keyed by outer id.
  virtual Result<std::unordered_map<std::string, entity::User>> BatchGetUserByOuterId(
      const Context& ctx, const std::vector<std::string>& outer_ids) = 0;
  virtual Result<int64_t> CountUserByFilter(const Context& ctx,
                                            const entity::UserFilter& filter) = 0;
  // Inserts a new user with its stored password and never updates a stored user: an id or an
  // account that is stored already fails with an error that wraps ErrCode 9.
  virtual Error Create(const Context& ctx, const entity::User& user) = 0;
  // Inserts the uid-number record of a key.
  virtual Error CreateUidNumberRecord(const Context& ctx, std::string_view uid,
                                      std::string_view uid_number) = 0;
  virtual Error CreateUserRoleGroupRelationship(
      const Context& ctx, const entity::UserRoleGroupRelationship& relation) = 0;
  virtual Result<entity::User> GetByAccount(const Context& ctx, std::string_view account) = 0;
  virtual Result<entity::User> GetById(const Context& ctx, std::string_view id) = 0;
  virtual Result<entity::User> GetByOuterId(const Context& ctx, std::string_view outer_id) = 0;
  virtual Result<entity::User> GetByPrincipal(const Context& ctx, std::string_view principal) = 0;
  // The ids of the roles linked to the user.
  virtual Result<std::vector<int64_t>> GetDomainAdmin(const Context& ctx,
                                                      const entity::User& user) = 0;
  virtual Result<entity::RoleGroup> GetRoleGroupByName(const Context& ctx,
                                                       std::string_view name) = 0;
  virtual Result<UidNumberRecord> GetUidNumberRecord(const Context& ctx, std::string_view uid) = 0;
  // The same read with the row locked until the transaction ends ("... FOR UPDATE"), so two
  // allocations can never hand out the same number.
  virtual Result<UidNumberRecord> GetUidNumberRecordForUpdate(const Context& ctx,
                                                              std::string_view uid) = 0;
  // The highest stored uid number plus one and true; the default and false when no user has a
  // uid number or the query fails.
  virtual std::pair<std::string, bool> NextOsUidNumber(const Context& ctx,
                                                       int64_t default_number) = 0;
  virtual Result<std::vector<entity::User>> QueryUserByFilter(const Context& ctx,
                                                              const entity::UserFilter& filter,
                                                              const entity::Paging& paging) = 0;
  // Deletes the user and its stored password.
  virtual Error Remove(const Context& ctx, const entity::User& user) = 0;
  // Stores the user with its stored password.
  virtual Error Save(const Context& ctx, const entity::User& user) = 0;
  virtual Error UpdateUidNumberRecord(const Context& ctx, std::string_view uid,
                                      std::string_view next_uid_number) = 0;
  // Sets the enabled state of the listed accounts.
  virtual Error UpdateUserStatus(const Context& ctx, const std::vector<std::string>& accounts,
                                 bool enabled) = 0;
  // A copy that runs every statement on `ext` (normally an open transaction) and logs with
  // inTransaction = true; this repository stays bound to its own handle.
  virtual std::shared_ptr<UserRepository> UseTransaction(
      std::shared_ptr<framework::database::ExtContext> ext) const = 0;
};

}  // namespace portix::repository
