#pragma once

#include <memory>

#include "internal/portix/infra/repository.h"
#include "internal/portix/repository/organization_repository.h"

namespace portix::infra {

// The organization counter repository over `area_sum_relationships`. Never fails.
Result<std::shared_ptr<repository::OrganizationSumRelationshipRepository>>
NewOrganizationSumRelationshipRepository(const RepositoryBuildParameter& p);

}  // namespace portix::infra
