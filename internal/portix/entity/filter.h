#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/portix/entity/organization.h"
#include "internal/portix/entity/user.h"
#include "pkg/base/error.h"
#include "pkg/logger/logger.h"

namespace portix::entity {

// One page of rows. A Limit of 0 asks for every row, from the first (Offset is then ignored).
struct Paging {
  uint64_t Offset = 0;
  uint64_t Limit = 0;

  bool Unlimited() const noexcept { return Limit == 0; }
};

// Query filters: every condition is optional; an absent bound or flag, an empty text and an
// empty or absent list ask for nothing. The store decides how each present field restricts rows.

struct UserFilter {
  std::vector<std::string> SourceFilter;
  std::vector<UserStatus> Status;
  std::optional<SystemTime> FilterStartCreatedAt;
  std::optional<SystemTime> FilterEndCreateAt;
  std::optional<std::vector<std::string>> FileterUid;
  std::optional<SystemTime> FilterStartUpdateAt;
  std::optional<SystemTime> FilterEndUpdateAt;
  std::optional<std::vector<std::string>> OgranizationIds;
  std::optional<std::vector<std::string>> UserGroupIds;

  Error MarshalLogObject(logger::ObjectEncoder& enc) const;
};

struct OrganizationFilter {
  std::vector<std::string> SourceFilter;
  std::vector<OrganizationStatus> Status;
  std::vector<std::string> Pid;
  std::string Path;
  std::string NameFilter;
  std::optional<SystemTime> FilterStartCreatedAt;
  std::optional<SystemTime> FilterEndCreateAt;
  std::optional<SystemTime> FilterStartUpdateAt;
  std::optional<SystemTime> FilterEndUpdateAt;

  Error MarshalLogObject(logger::ObjectEncoder& enc) const;
};

struct UserGroupFilter {
  std::optional<SystemTime> FilterStartCreatedAt;
  std::optional<SystemTime> FilterEndCreateAt;
  std::optional<SystemTime> FilterStartUpdateAt;
  std::optional<SystemTime> FilterEndUpdateAt;

  Error MarshalLogObject(logger::ObjectEncoder& enc) const;
};

struct TerminalHostFilter {
  std::optional<SystemTime> FilterStartCreatedAt;
  std::optional<SystemTime> FilterEndCreateAt;
  std::optional<SystemTime> FilterStartUpdateAt;
  std::optional<SystemTime> FilterEndUpdateAt;
  std::vector<std::string> OrganizationId;
  std::optional<bool> OnlineStatus;
  std::optional<bool> IsRoot;

  Error MarshalLogObject(logger::ObjectEncoder& enc) const;
};

struct TerminalGroupFilter {
  std::string NameFilter;
  std::optional<SystemTime> FilterStartCreatedAt;
};

struct UserGroupRelationshipFilter {
  std::vector<std::string> UserIds;
  std::vector<std::string> UserGroupIds;

  Error MarshalLogObject(logger::ObjectEncoder& enc) const;
};

struct UserOrgaqnizationRelationshipFilter {
  std::vector<std::string> UserIds;
  std::vector<std::string> OrganizationIds;

  Error MarshalLogObject(logger::ObjectEncoder& enc) const;
};

}  // namespace portix::entity
