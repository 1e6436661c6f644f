#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "core-framework/middleware/database/value.h"
#include "internal/portix/infra/repository.h"
#include "internal/portix/repository/user_group_repository.h"

namespace portix::infra {

// One row of `terminal_user_group_relationships` as the many-row reads select it.
struct TugrEntry {
  static constexpr std::string_view kRecordTypeName = "*infra.TugrEntry";

  std::string ID;
  std::string TerminalUserId;
  std::string GroupId;

  std::array<framework::database::Dest, 3> Fields() { return {&ID, &TerminalUserId, &GroupId}; }
};

// The user-group link repository over `terminal_user_group_relationships`. Links saved without
// an id get the base-36 text of a new id of the build parameter's generator. Never fails.
Result<std::shared_ptr<repository::UserGroupRelationshipRepository>>
NewUserGroupRelationshipRepository(const RepositoryBuildParameter& p);

}  // namespace portix::infra
