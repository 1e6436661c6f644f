#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core-framework/middleware/database/database.h"
#include "internal/portix/entity/filter.h"
#include "internal/portix/entity/user.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace portix::repository {

// User groups. Operations are listed in slot order (alphabetical).
class UserGroupRepository {
 public:
  virtual ~UserGroupRepository() = default;

  virtual Result<std::vector<entity::UserGroup>> BatchGetGroupById(
      const Context& ctx, const std::vector<std::string>& ids) = 0;
  virtual Result<int64_t> CountUserGroupByFilter(const Context& ctx,
                                                 const entity::UserGroupFilter& filter) = 0;
  virtual Result<entity::UserGroup> GetById(const Context& ctx, std::string_view id) = 0;
  virtual Result<entity::UserGroup> GetByName(const Context& ctx, std::string_view name) = 0;
  virtual Result<std::vector<entity::UserGroup>> QueryUserGroupByFilter(
      const Context& ctx, const entity::UserGroupFilter& filter, const entity::Paging& paging) = 0;
  virtual std::shared_ptr<UserGroupRepository> UseTransaction(
      std::shared_ptr<framework::database::ExtContext> ext) const = 0;
};

// Links of users to user groups. Operations are listed in slot order (alphabetical).
class UserGroupRelationshipRepository {
 public:
  virtual ~UserGroupRelationshipRepository() = default;

  virtual Result<entity::UserGroupRelationship> GetById(const Context& ctx,
                                                        std::string_view id) = 0;
  virtual Result<std::vector<entity::UserGroupRelationship>> GetByUserId(
      const Context& ctx, std::string_view user_id) = 0;
  virtual Result<entity::UserGroupRelationship> GetByUserIdAndGroupId(
      const Context& ctx, std::string_view user_id, std::string_view group_id) = 0;
  virtual Result<std::vector<entity::UserGroupRelationship>> QueryRelationByFilter(
      const Context& ctx, const entity::UserGroupRelationshipFilter& filter) = 0;
  // Deletes the links that match the record's non-empty user id and group id.
  virtual Error Remove(const Context& ctx, const entity::UserGroupRelationship& relation) = 0;
  // Inserts the link. A link without an id gets a generated one, written into `relation`
  // before the insert, so the caller learns it also when the insert fails.
  virtual Error Save(const Context& ctx, entity::UserGroupRelationship& relation) = 0;
  virtual std::shared_ptr<UserGroupRelationshipRepository> UseTransaction(
      std::shared_ptr<framework::database::ExtContext> ext) const = 0;
};

// Links of users to organizations. Operations are listed in slot order (alphabetical).
class UserOrganizationRelationshipRepository {
 public:
  virtual ~UserOrganizationRelationshipRepository() = default;

  virtual Result<entity::UserOrganizationRelationship> GetById(const Context& ctx,
                                                               std::string_view id) = 0;
  // The user's organization link.
  virtual Result<entity::UserOrganizationRelationship> GetByUserId(const Context& ctx,
                                                                   std::string_view user_id) = 0;
  virtual Result<std::vector<entity::UserOrganizationRelationship>> QueryRelationByFilter(
      const Context& ctx, const entity::UserOrgaqnizationRelationshipFilter& filter) = 0;
  // Deletes the links that match the record's non-empty id, user id and organization id.
  virtual Error Remove(const Context& ctx,
                       const entity::UserOrganizationRelationship& relation) = 0;
  // Moves the user's existing link to the record's organization, inserts it when the user has
  // none.
  virtual Error Save(const Context& ctx, const entity::UserOrganizationRelationship& relation) = 0;
  virtual std::shared_ptr<UserOrganizationRelationshipRepository> UseTransaction(
      std::shared_ptr<framework::database::ExtContext> ext) const = 0;
};

}  // namespace portix::repository
