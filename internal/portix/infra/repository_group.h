#pragma once

#include <memory>

#include "internal/portix/infra/repository.h"
#include "internal/portix/repository/user_group_repository.h"

namespace portix::infra {

// The user group repository over `terminal_user_group`; it only reads. Never fails.
Result<std::shared_ptr<repository::UserGroupRepository>> NewUserGroupRepository(
    const RepositoryBuildParameter& p);

}  // namespace portix::infra
