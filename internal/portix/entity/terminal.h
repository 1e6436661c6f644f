#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/portix/entity/common.h"
#include "pkg/base/error.h"
#include "pkg/constants/json.h"
#include "pkg/logger/logger.h"

namespace portix::entity {

// Terminal data kept by other services of the platform; the store only reads it.

// A registered terminal host.
struct TerminalHost {
  std::string ID;
  std::string Hostname;
  std::string IP;
  std::string DevSn;
  bool RegistryStatus = false;
  SystemTime CreateAt{};
  bool IsEnable = false;
  std::string Mac;
  std::string Kernel;
  std::string Client_version;
  std::string LastLoginTime;
  std::string OperatingSystem;
  bool OnlineStatus = false;
  std::string LocalUserStatus;
  std::string LoginUser;
  std::string CpuFramework;
  int16_t IsDeleted = 0;

  Error MarshalLogObject(logger::ObjectEncoder& enc) const;
};

// A group of terminal hosts.
struct TerminalHostGroup {
  std::string ID;
  std::string Name;
  int64_t Pid = 0;
  int64_t Order = 0;
  int64_t PathId = 0;
  std::string Path;
  std::string CreateByUserId;
  SystemTime CreateAt{};
  int64_t IsDelete = 0;
  std::string Comment;
  std::string DsName;

  Error MarshalLogObject(logger::ObjectEncoder& enc) const;
};

// The terminal belongs to the terminal group.
struct TerminalGroupRelationship {
  std::string ID;
  std::string TerminalId;
  std::string GroupId;

  Error MarshalLogObject(logger::ObjectEncoder& enc) const;
};

// The terminal belongs to the organization.
struct TerminalOrganizationRelationship {
  std::string ID;
  std::string TerminalId;
  std::string OrganizationId;

  Error MarshalLogObject(logger::ObjectEncoder& enc) const;
};

struct TerminalOrganization {
  std::string Name;
  std::string IpaUniqueId;  // the organization's outer id
  std::string Order;        // the depth, as text
};

struct TerminalLoginUser {
  std::string Name;
  std::string Uid;
};

// One terminal's information row; also the filter of the same query (an empty field filters
// nothing).
struct TerminalFilter {
  std::string Hostname;
  std::string CpuFramework;
  std::string IP;
  std::string QvdVersion;
  std::string LastOnlineTime;
  std::optional<TerminalOrganization> Organization;
  std::string Group;
  std::string DevSn;
  std::string PcModel;
  std::string CreateAt;
  std::string Asset;
  std::optional<TerminalLoginUser> LoginUser;
  std::string Model;
  std::string PatchVersion;
  std::string Mac;
  std::string BrowserVersion;
  std::string Sn;
};

// One access record of a user to a terminal; Status 0 is success.
struct TerminalAccess {
  std::string ID;
  std::string DevSn;
  std::string Uid;
  std::string AreaId;
  std::string AreaIpaId;
  int64_t Status = 0;
  std::string Time;
  std::string AreaPath;
  std::string AreaPathId;
};

// The request of the access statistics. PageNo declares the default 1, which nothing applies.
struct TerminalAccessInfoRequestDTO {
  int64_t PageNo = 0;
  int64_t PageSize = 0;
  std::string Begin;
  std::string End;

  // Always succeeds.
  Error Validate() const { return {}; }
};

template <class V>
void JsonFields(V& v, TerminalAccessInfoRequestDTO& r) {
  v({"pageNo", "PageNo"}, r.PageNo, constants::json::kOmitEmpty);
  v({"pageSize", "PageSize"}, r.PageSize, constants::json::kOmitEmpty);
  v({"begin", "Begin"}, r.Begin, constants::json::kOmitEmpty);
  v({"end", "End"}, r.End, constants::json::kOmitEmpty);
}

// The access success rate of one organization path in one hour.
struct AccessRate {
  std::string ID;
  std::string Name;
  std::string Time;
  std::string Rate;
};

struct CpuFrameworkInfo {
  std::string CpuFramework;
  int64_t Count = 0;

  Error MarshalLogObject(logger::ObjectEncoder& enc) const;
};

struct OnlineStatisticInfo {
  int64_t TotalClient = 0;
  int64_t ClientAvgTime = 0;

  Error MarshalLogObject(logger::ObjectEncoder& enc) const;
};

// Records of the Kerberos user client.

// A point in time as seconds and nanoseconds since the Unix epoch.
struct ProtoTimestamp {
  int64_t seconds = 0;
  int32_t nanos = 0;

  friend bool operator==(const ProtoTimestamp&, const ProtoTimestamp&) = default;
};

struct CreateUserOption {
  bool ForceChangePasswordOnNextLogin = false;
  bool AllowChangePassword = false;
  std::optional<ProtoTimestamp> PasswordExpiredTime;
  bool PasswordNeverExpired = false;
};

struct CreateUserRequestDTO {
  std::string UserAccount;
  std::string Password;
  std::string Realm;
  CreateUserOption Options;

  // An empty account gives ErrCode 3, else an empty password ErrCode 5.
  Error Validate() const;
  // "userAccount", "password" (masked).
  Error MarshalLogObject(logger::ObjectEncoder& enc) const;
};

struct UserLockedInfo {
  std::string Principal;
  std::string UserAccount;
  int64_t FailedAuthTimes = 0;
  SystemTime LockedUntil{};
};

struct GetLockedUsersResponse {
  int64_t TotalCount = 0;
  std::vector<UserLockedInfo> Users;
};

}  // namespace portix::entity
