/*
 * Writes terminal, statistics and user-creation records into a logger::ObjectEncoder under fixed
 * key names, each returning an empty Error, and checks the user-creation request. These keys are
 * the field names seen in the logs, so renaming one changes what log queries match.
 */
#include "internal/portix/entity/terminal.h"

#include "internal/portix/entity/err_code.h"

namespace portix::entity {

Error TerminalHost::MarshalLogObject(logger::ObjectEncoder& enc) const {
  enc.AddString("id", ID);
  enc.AddString("hostname", Hostname);
  enc.AddString("ip", IP);
  enc.AddString("devsn", DevSn);
  enc.AddBool("registry_status", RegistryStatus);
  // CreateAt is written even when zero, unlike TerminalHostGroup below, which skips a zero time.
  enc.AddTime("creation_time", CreateAt);
  enc.AddBool("is_enable", IsEnable);
  enc.AddString("mac", Mac);
  enc.AddString("kernel", Kernel);
  enc.AddString("client_version", Client_version);
  enc.AddString("last_login_time", LastLoginTime);
  enc.AddString("operating_system", OperatingSystem);
  enc.AddBool("OnlineStatus", OnlineStatus);
  enc.AddString("local_user_status", LocalUserStatus);
  enc.AddString("login_user", LoginUser);
  enc.AddString("cpu_framework", CpuFramework);
  // The int16_t flag is widened to the encoder's 64-bit integer.
  enc.AddInt64("is_deleted", IsDeleted);
  return {};
}

Error TerminalHostGroup::MarshalLogObject(logger::ObjectEncoder& enc) const {
  enc.AddString("groupId", ID);
  enc.AddString("groupnName", Name);
  enc.AddString("createByUserId", CreateByUserId);
  enc.AddString("comment", Comment);
  // A zero CreateAt is left out of the log.
  if (!IsZeroTime(CreateAt)) enc.AddTime("createAt", CreateAt);
  enc.AddInt64("order", Order);
  enc.AddString("ds_name", DsName);
  return {};
}

Error TerminalGroupRelationship::MarshalLogObject(logger::ObjectEncoder& enc) const {
  enc.AddString("relationId", ID);
  enc.AddString("terminalId", TerminalId);
  enc.AddString("groupId", GroupId);
  return {};
}

Error TerminalOrganizationRelationship::MarshalLogObject(logger::ObjectEncoder& enc) const {
  enc.AddString("relationId", ID);
  enc.AddString("terminalId", TerminalId);
  enc.AddString("organizationId", OrganizationId);
  return {};
}

Error CpuFrameworkInfo::MarshalLogObject(logger::ObjectEncoder& enc) const {
  enc.AddInt64("cpuframework_count", Count);
  enc.AddString("cpuframework", CpuFramework);
  return {};
}

Error OnlineStatisticInfo::MarshalLogObject(logger::ObjectEncoder& enc) const {
  enc.AddInt64("client_total", TotalClient);
  enc.AddInt64("client_avg_time", ClientAvgTime);
  return {};
}

Error CreateUserRequestDTO::Validate() const {
  // The account is checked first, so when both fields are empty the account error is returned.
  if (UserAccount.empty()) return ErrCode::kBadUserAccount;
  if (Password.empty()) return ErrCode::kBadUserEncryption;
  return {};
}

Error CreateUserRequestDTO::MarshalLogObject(logger::ObjectEncoder& enc) const {
  enc.AddString("userAccount", UserAccount);
  // HideField masks the password before it reaches the log.
  enc.AddString("password", logger::HideField(Password));
  return {};
}

}  // namespace portix::entity
