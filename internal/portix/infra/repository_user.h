#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core-framework/middleware/database/value.h"
#include "internal/portix/entity/user.h"
#include "internal/portix/infra/repository.h"
#include "internal/portix/repository/user_repository.h"
#include "pkg/base/timefmt.h"

namespace portix::infra {

// One row of `terminal_user` as the user reads select it; `AuthSource` is selected by the
// filtered query only (from the joined `terminal_user_authorization`).
struct terminalUserEntry {
  static constexpr std::string_view kRecordTypeName = "*infra.terminalUserEntry";

  std::string UserId;
  std::optional<std::string> UserAccount;
  std::optional<std::string> OSUserId;
  std::optional<std::string> OSGroupId;
  std::optional<std::string> Username;
  int64_t IsEnable = 0;
  std::optional<std::string> OuterId;
  std::string DataSource;
  std::optional<std::string> AuthSource;
  std::optional<std::string> OSHomeDir;
  std::optional<std::string> OSShell;
  std::optional<std::string> OSGroups;
  std::optional<int16_t> Gender;
  std::optional<std::string> Birthday;
  std::optional<std::string> IdCard;
  std::optional<SystemTime> CreatedTime;
  std::optional<SystemTime> UpdatedTime;
  std::optional<std::string> PrincipalName;
  std::optional<std::string> LoginConfig;

  // The destinations of the 18 columns of the reads by key and the batch reads, in select order.
  std::array<framework::database::Dest, 18> Fields() {
    return {&UserId,  &UserAccount, &OSUserId,   &OSGroupId,   &Username,      &IsEnable,
            &OuterId, &CreatedTime, &DataSource, &OSHomeDir,   &OSShell,       &OSGroups,
            &Gender,  &Birthday,    &IdCard,     &UpdatedTime, &PrincipalName, &LoginConfig};
  }
  // The same 18 destinations followed by the authentication source of the filtered query.
  std::array<framework::database::Dest, 19> FieldsWithAuthSource() {
    return {&UserId,      &UserAccount,   &OSUserId,    &OSGroupId,  &Username,
            &IsEnable,    &OuterId,       &CreatedTime, &DataSource, &OSHomeDir,
            &OSShell,     &OSGroups,      &Gender,      &Birthday,   &IdCard,
            &UpdatedTime, &PrincipalName, &LoginConfig, &AuthSource};
  }
};

// The user of a row: NULL texts and times stay empty; `groups` is split at every ","; personal
// properties exist only when gender, birthday or id card is stored. A user read from the store
// carries no password record, job id or organization id.
entity::User toTerminalUser(terminalUserEntry&& entry);

// Where the user repository takes "now" from (creation and update times of saves).
using NowFunc = std::function<SystemTime()>;

// The user repository over `terminal_user`, `terminal_user_authorization`,
// `uid_number_recorder`, `terminal_user_role` and `terminal_user_role_relations`, with the role-id
// cache in Redis. Never fails.
Result<std::shared_ptr<repository::UserRepository>> NewUserRepository(
    const RepositoryBuildParameter& p);

// The same repository with its own clock (tests that need two saves within one second).
std::shared_ptr<repository::UserRepository> NewUserRepositoryWithClock(
    const RepositoryBuildParameter& p, NowFunc now);

}  // namespace portix::infra
