#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core-framework/middleware/database/database.h"
#include "internal/portix/entity/filter.h"
#include "internal/portix/entity/organization.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace portix::repository {

// Organizations of the directory tree. Operations are listed in slot order (alphabetical).
// Implementations hold no mutable state and are safe from any thread; a copy bound to a
// transaction belongs to one unit of work.
class OrganizationRepository {
 public:
  virtual ~OrganizationRepository() = default;

  virtual Result<std::vector<entity::Organization>> BatchGetOrganizationById(
      const Context& ctx, const std::vector<std::string>& ids) = 0;
  // Keyed by outer id.
  virtual Result<std::unordered_map<std::string, entity::Organization>>
  BatchGetOrganizationByOuterId(const Context& ctx, const std::vector<std::string>& outer_ids) = 0;
  // Keyed by path id; ids without an organization are absent; an empty list gives an empty map.
  virtual Result<std::unordered_map<entity::OrganizationPathId, entity::Organization>>
  BatchGetOrganizationByPathId(const Context& ctx,
                               const std::vector<entity::OrganizationPathId>& path_ids) = 0;
  virtual Result<int64_t> CountOrganizationByFilter(const Context& ctx,
                                                    const entity::OrganizationFilter& filter) = 0;
  // Inserts the row of a new organization and never updates one: a row stored under the same id
  // (or path id) fails the insert with the database's duplicate-key error.
  virtual Error Create(const Context& ctx, const entity::Organization& organization) = 0;
  // None: an error that wraps ErrCode 19.
  virtual Result<entity::Organization> GetById(const Context& ctx, std::string_view id) = 0;
  // None: an error that wraps ErrCode 19.
  virtual Result<entity::Organization> GetByOuterId(const Context& ctx,
                                                    std::string_view outer_id) = 0;
  // The children of the organization; one page of them, oldest first, when the limit is above 0.
  virtual Result<std::vector<entity::Organization>> GetByParentId(const Context& ctx,
                                                                  std::string_view parent_id,
                                                                  const entity::Paging& paging) = 0;
  virtual Result<entity::Organization> GetByPathId(const Context& ctx,
                                                   entity::OrganizationPathId path_id) = 0;
  // Walks the names level by level from the children of the organization with id "1".
  virtual Result<entity::Organization> GetOrganizationByNamePath(
      const Context& ctx, const std::vector<std::string>& names) = 0;
  // Every descendant of the organization with that path (itself excluded); all of them when the
  // limit is 0.
  virtual Result<std::vector<entity::Organization>> GetOrganizationByPathPrefix(
      const Context& ctx, const entity::OrganizationPath& path, const entity::Paging& paging) = 0;
  // Locks the tree for the rest of the transaction: "SELECT id FROM area WHERE id = ? FOR
  // UPDATE" with the root organization's id. The first statement of every unit of work that
  // changes organizations or shifts counters, so such units serialize and read fresh rows.
  virtual Error LockTree(const Context& ctx, std::string_view root_organization_id) = 0;
  virtual Result<std::vector<entity::Organization>> QueryOrganizationByFilter(
      const Context& ctx, const entity::OrganizationFilter& filter,
      const entity::Paging& paging) = 0;
  // Deletes the organization's row.
  virtual Error Remove(const Context& ctx, std::string_view id) = 0;
  // Deletes the organization's IP-rule links.
  virtual Error RemoveOrganizationIpSettingById(const Context& ctx, std::string_view id) = 0;
  // Updates the row with the organization's id, inserts it when there is none.
  virtual Error Save(const Context& ctx, const entity::Organization& organization) = 0;
  // A copy that runs every statement on `ext` (normally an open transaction) and logs with
  // inTransaction = true; this repository stays bound to its own handle.
  virtual std::shared_ptr<OrganizationRepository> UseTransaction(
      std::shared_ptr<framework::database::ExtContext> ext) const = 0;
};

// The subtree counters of organizations. Operations are listed in slot order (alphabetical).
class OrganizationSumRelationshipRepository {
 public:
  virtual ~OrganizationSumRelationshipRepository() = default;

  // Adds `delta` to the child-organization count of each listed organization.
  virtual Error BatchUpdateChildCountOfOrganizationByOrganizationId(
      const Context& ctx, const std::vector<std::string>& organization_ids, int64_t delta) = 0;
  // Adds `delta` to the terminal-host count of each listed organization.
  virtual Error BatchUpdateTerminalHostCountOfOrganizationByOrganizationId(
      const Context& ctx, const std::vector<std::string>& organization_ids, int64_t delta) = 0;
  // Adds `delta` to the terminal-user count of each listed organization.
  virtual Error BatchUpdateTerminalUserCountOfOrganizationByOrganizationId(
      const Context& ctx, const std::vector<std::string>& organization_ids, int64_t delta) = 0;
  // Inserts the counter record of a new organization and never updates one: a record stored
  // under the same id or for the same organization fails the insert.
  virtual Error Create(const Context& ctx, const entity::OrganizationSumRelationship& relation) = 0;
  // None: ErrCode 19 itself, unwrapped.
  virtual Result<entity::OrganizationSumRelationship> GetByOrganizationId(
      const Context& ctx, std::string_view organization_id) = 0;
  virtual Error Remove(const Context& ctx, std::string_view organization_id) = 0;
  // Updates the record of its organization, inserts it when there is none.
  virtual Error Save(const Context& ctx, const entity::OrganizationSumRelationship& relation) = 0;
  virtual std::shared_ptr<OrganizationSumRelationshipRepository> UseTransaction(
      std::shared_ptr<framework::database::ExtContext> ext) const = 0;
};

}  // namespace portix::repository
