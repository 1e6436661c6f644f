#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core-framework/middleware/database/value.h"
#include "internal/portix/entity/organization.h"
#include "internal/portix/infra/repository.h"
#include "internal/portix/repository/organization_repository.h"

namespace portix::infra {

// One row of `area` as the organization reads select it.
struct OrganizationEntry {
  static constexpr std::string_view kRecordTypeName = "*infra.OrganizationEntry";

  std::string ID;
  std::optional<std::string> OuterID;
  std::string Name;
  std::optional<std::string> FullName;
  entity::OrganizationPathId PathId = 0;
  std::string Path;
  std::optional<std::string> ParentId;
  std::string CreateByUserId;
  std::string CreateByUsername;
  std::string CN;
  std::optional<std::string> Comment;
  SystemTime CreateAt{};
  std::optional<SystemTime> UpdateAt;
  int64_t Order = 0;
  std::optional<std::string> FromID;
  int64_t IsDelete = 0;
  std::optional<int64_t> Sort;

  // The destinations of the seventeen selected columns, in select order.
  std::array<framework::database::Dest, 17> Fields() {
    return {&ID,
            &OuterID,
            &Name,
            &FullName,
            &PathId,
            &Path,
            &ParentId,
            &CreateByUserId,
            &CreateByUsername,
            &CN,
            &Comment,
            &CreateAt,
            &UpdateAt,
            &Order,
            &FromID,
            &IsDelete,
            &Sort};
  }
};

// The organization of a row: nullable texts and times stay empty when NULL; a NULL sort is 99999.
entity::Organization toOrganization(OrganizationEntry&& entry);

// The organization repository over `area`. Never fails.
Result<std::shared_ptr<repository::OrganizationRepository>> NewOrganizationRepository(
    const RepositoryBuildParameter& p);

}  // namespace portix::infra
