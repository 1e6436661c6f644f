#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/portix/entity/organization.h"
#include "internal/portix/entity/user.h"
#include "pkg/base/error.h"
#include "pkg/conf/describe.h"

namespace portix::config {

// application.organization: the root organization and the creator recorded on new ones.
struct OrganizationSyncConfig {
  std::string RootOrganizationId = "1";
  std::string RootOrganizationName = "root";
  std::string OrganizationCreateByUserId = "1";
  std::string OrganizationCreateByUsername = "admin";
};

template <class V>
void Describe(V& v, OrganizationSyncConfig& c) {
  v(conf::FieldInfo{.field = "RootOrganizationId",
                    .key = "root_organization_id",
                    .def = "1",
                    .usage = "根组织ID"},
    c.RootOrganizationId);
  v(conf::FieldInfo{.field = "RootOrganizationName",
                    .key = "root_organization_name",
                    .def = "root",
                    .usage = "根组织名"},
    c.RootOrganizationName);
  v(conf::FieldInfo{.field = "OrganizationCreateByUserId",
                    .key = "organization_create_by_user_id",
                    .def = "1",
                    .usage = "组织同步时创建用户ID"},
    c.OrganizationCreateByUserId);
  v(conf::FieldInfo{.field = "OrganizationCreateByUsername",
                    .key = "organization_create_by_username",
                    .def = "admin",
                    .usage = "组织同步时创建用户名"},
    c.OrganizationCreateByUsername);
}

// application.user: defaults of synchronised users. InitPassword is the enciphered initial
// password (Base64 of the hexadecimal AES-ECB ciphertext) and PasswordKey its AES key; both are
// secrets and never logged.
struct UserSyncConfig {
  std::string Shell = "/bin/bash";
  int64_t StartUidNumber = 200000;
  int64_t MaxUidNumber = 2147483647;
  int64_t UidNumberCalculateType = 0;
  std::string GetNextUidNumberIndex = "0";
  int64_t EncryptType = 1;
  std::string InitPassword;
  std::string PasswordKey;
  std::string DefaultGroupId;
  std::vector<std::string> OsGroups;
  std::string DefaultDSName = "QVD";
  std::string DefaultFromid = "qvd";
};

template <class V>
void Describe(V& v, UserSyncConfig& c) {
  v(
      conf::FieldInfo{
          .field = "Shell", .key = "shell", .def = "/bin/bash", .usage = "同步用户的默认解释器"},
      c.Shell);
  v(conf::FieldInfo{.field = "StartUidNumber",
                    .key = "start_uid_number",
                    .def = "200000",
                    .usage = "创建用户的uidnumber开始计算的数"},
    c.StartUidNumber);
  v(conf::FieldInfo{.field = "MaxUidNumber",
                    .key = "max_uid_number",
                    .def = "2147483647",
                    .usage = "创建用户的uidnumber最大值"},
    c.MaxUidNumber);
  v(conf::FieldInfo{.field = "UidNumberCalculateType",
                    .key = "uidnumber_calcute_type",
                    .def = "0",
                    .usage = "uidnumber生成方式 0:自增生成 1:调用外部接口生成 2:hash算法生成"},
    c.UidNumberCalculateType);
  v(conf::FieldInfo{.field = "GetNextUidNumberIndex",
                    .key = "get_nextuidnumber_index",
                    .def = "0",
                    .usage = "获取uidnumber下一个值的索引，默认为0（数据提前插入数据库）"},
    c.GetNextUidNumberIndex);
  v(conf::FieldInfo{.field = "EncryptType",
                    .key = "encrypt_type",
                    .def = "1",
                    .usage = "密码加密类型 1 md5 2 md5(md5) 3 sm3"},
    c.EncryptType);
  v(
      conf::FieldInfo{
          .field = "InitPassword", .key = "init_password", .usage = "用户初始化密码加密后的密文"},
      c.InitPassword);
  v(
      conf::FieldInfo{
          .field = "PasswordKey", .key = "password_key", .usage = "用户初始化密码的加密key"},
      c.PasswordKey);
  v(
      conf::FieldInfo{
          .field = "DefaultGroupId", .key = "default_group_id", .usage = "默认分配用户组的ID"},
      c.DefaultGroupId);
  v(conf::FieldInfo{.field = "OsGroups", .key = "groups", .usage = "默认分配的有系统用户组"},
    c.OsGroups);
  v(
      conf::FieldInfo{
          .field = "DefaultDSName", .key = "ds_name", .def = "QVD", .usage = "默认数据源名称"},
      c.DefaultDSName);
  v(
      conf::FieldInfo{
          .field = "DefaultFromid", .key = "fromid", .def = "qvd", .usage = "默认数据源名称"},
      c.DefaultFromid);
}

// application.cloud_platform_config.
struct CloudPlatformConfig {
  std::vector<std::string> DomainOrganizationName = {"vdi"};
};

template <class V>
void Describe(V& v, CloudPlatformConfig& c) {
  v(
      conf::FieldInfo{
          .field = "DomainOrganizationName", .key = "domain_organization_name", .def = "vdi"},
      c.DomainOrganizationName);
}

// The settings the sync service is built from. Holds the digest of the initial password, never
// the password itself.
struct BusinessConfig {
  // A group with only its id (default_group_id) when users are dispatched to it.
  std::optional<entity::UserGroup> DispatchUserToUserGroup;
  entity::Encryption DefaultUserEncrypt;
  std::vector<std::string> UserDefaultOsGroups;
  std::string UserDefaultOsShell;
  std::string UserDefaultDSName;
  std::string UserDefaultFromid;
  std::string DefaultOrganizationCreateByUserId;
  std::string DefaultOrganizationCreateByUsername;
  int64_t DefaultStartUidNumber = 0;
  int64_t DefaultMaxUidNumber = 0;
  int64_t UidNumberCalculateType = 0;
  std::string GetNextUidNumberIndex;
  entity::Organization RootOrganization;
  bool AllowPartialSuccess = false;
  bool EnableSSO = false;
  std::vector<std::string> DomainOrganizationName;
};

// What BusinessConfig is built from: the business keys of `application` and `sso_enable`.
struct BusinessSettings {
  bool DispatchUserToDefaultGroup = false;
  bool DisableAllowPartialSuccess = false;
  bool SsoEnable = false;
  const OrganizationSyncConfig* Organization = nullptr;
  const UserSyncConfig* User = nullptr;
  const CloudPlatformConfig* CloudPlatform = nullptr;
};

// Builds the settings, deciphering the initial password and keeping only its digest. Fails with
// "decrypt init-password failed: %w" or "encrypt init-password failed: %w". Neither the
// password, nor its ciphertext, nor the key appears in an error.
Result<BusinessConfig> NewBusinessConfig(const BusinessSettings& settings);

struct Config;

// The container's constructor of BusinessConfig: NewBusinessConfig over `application` and
// `sso_enable`.
Result<BusinessConfig> GetBusinessConfig(const Config& cfg);

// Deciphers the initial password: strict standard Base64, then hexadecimal, then AES-ECB with
// the key zero-padded to 16, 24 or 32 bytes (cut at 32), then PKCS #7 unpadding (only the count
// byte is checked). Failures: "base64 decode failed: %w", "incorrect encrypted string: %w",
// "decrypt failed: %w" (around "UnPadding error" for bad padding).
Result<std::string> decodePassword(std::string_view encrypted, std::string_view key);

}  // namespace portix::config
