#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core-framework/middleware/database/value.h"
#include "internal/portix/infra/repository.h"
#include "internal/portix/repository/user_group_repository.h"

namespace portix::infra {

// One row of `terminal_user_area_relationships` as the many-row reads select it.
struct TuarEntry {
  static constexpr std::string_view kRecordTypeName = "*infra.TuarEntry";

  std::string ID;
  std::string TerminalUserId;
  std::string OrganizationId;

  std::array<framework::database::Dest, 3> Fields() {
    return {&ID, &TerminalUserId, &OrganizationId};
  }
};

// The implementation's operations beyond the interface.
class UserOrganizationRelationshipStore
    : public repository::UserOrganizationRelationshipRepository {
 public:
  // The number of users linked to the organization (0 when none is).
  virtual Result<int64_t> CountTerminalUserById(const Context& ctx, std::string_view area_id) = 0;
};

// The user-organization link repository over `terminal_user_area_relationships`: one link per
// user. Never fails.
Result<std::shared_ptr<repository::UserOrganizationRelationshipRepository>>
NewUserOrganizationRelationshipRepository(const RepositoryBuildParameter& p);

}  // namespace portix::infra
