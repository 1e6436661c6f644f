#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/portix/entity/common.h"
#include "pkg/base/error.h"
#include "pkg/logger/logger.h"

namespace portix::entity {

// The enabled state of a user: 0 disabled, 1 enabled.
class UserStatus {
 public:
  constexpr UserStatus() noexcept = default;
  constexpr explicit UserStatus(int64_t v) noexcept : value_(v) {}
  constexpr int64_t value() const noexcept { return value_; }

  // "禁用", "启用", else "UserStatus(<n>)".
  std::string String() const;
  Error MarshalLogObject(logger::ObjectEncoder& enc) const;

  friend constexpr bool operator==(UserStatus, UserStatus) noexcept = default;

  static const UserStatus kDisabled;
  static const UserStatus kEnabled;

 private:
  int64_t value_ = 0;
};
inline constexpr UserStatus UserStatus::kDisabled{0};
inline constexpr UserStatus UserStatus::kEnabled{1};

// 0 unknown, 1 male, 2 female.
class UserGender {
 public:
  constexpr UserGender() noexcept = default;
  constexpr explicit UserGender(int64_t v) noexcept : value_(v) {}
  constexpr int64_t value() const noexcept { return value_; }

  // "未知", "男性", "女性", else "UserGender(<n>)".
  std::string String() const;
  Error MarshalLogObject(logger::ObjectEncoder& enc) const;

  friend constexpr bool operator==(UserGender, UserGender) noexcept = default;

  static const UserGender kUnknown;
  static const UserGender kMale;
  static const UserGender kFemale;

 private:
  int64_t value_ = 0;
};
inline constexpr UserGender UserGender::kUnknown{0};
inline constexpr UserGender UserGender::kMale{1};
inline constexpr UserGender UserGender::kFemale{2};

// An 18-character personal id number: index 16 gives the gender, indexes 6 to 13 the birth date.
class UserIdNumber {
 public:
  UserIdNumber() = default;
  UserIdNumber(std::string text) : text_(std::move(text)) {}  // NOLINT: an id number is text
  UserIdNumber(const char* text) : text_(text) {}             // NOLINT

  const std::string& str() const noexcept { return text_; }

  // Trimmed of white space; unknown unless exactly 18 characters whose index 16 is a digit
  // (odd: male, even: female).
  UserGender Gender() const;
  // Trimmed of white space; the date of indexes 6 to 13 (YYYYMMDD) at midnight UTC when it is a
  // real calendar date of an 18-character number, else the zero time and false.
  std::pair<SystemTime, bool> BirthDay() const;

 private:
  std::string text_;
};

// A digest algorithm of stored passwords. 1 "md5", 2 "md52", 3 "sm3", 4 "api.ru_tam" (a name
// without a digest).
class EncryptAlgorithm {
 public:
  constexpr EncryptAlgorithm() noexcept = default;
  constexpr explicit EncryptAlgorithm(int64_t v) noexcept : value_(v) {}
  constexpr int64_t value() const noexcept { return value_; }

  // The name, else "EncryptAlgorithm(<n>)".
  std::string String() const;
  // The algorithm whose name equals `name` exactly, else the value 0.
  static EncryptAlgorithm FromName(std::string_view name) noexcept;

  friend constexpr bool operator==(EncryptAlgorithm, EncryptAlgorithm) noexcept = default;

  static const EncryptAlgorithm kMD5;
  static const EncryptAlgorithm kMD52;
  static const EncryptAlgorithm kSM3;
  static const EncryptAlgorithm kApiRuTam;

 private:
  int64_t value_ = 0;
};
inline constexpr EncryptAlgorithm EncryptAlgorithm::kMD5{1};
inline constexpr EncryptAlgorithm EncryptAlgorithm::kMD52{2};
inline constexpr EncryptAlgorithm EncryptAlgorithm::kSM3{3};
inline constexpr EncryptAlgorithm EncryptAlgorithm::kApiRuTam{4};

// A stored password digest.
struct Encryption {
  std::string Algorithm;  // the algorithm's name
  std::string Encrypted;  // the digest in hexadecimal
  std::optional<std::string> Salt;

  // The digest and the number of the algorithm named by `Algorithm` (0 when none is).
  std::pair<std::string, int64_t> EncryptType() const;
  // Records "encrypted", "algorithm" and "salt" when they differ from `other`'s.
  bool CompareAndUpdate(const Encryption& other, AnyMap& changes) const;
  void CopyFrom(const Encryption& other);
  // "algorithm", "encrypted" (masked), "salt" (when present).
  Error MarshalLogObject(logger::ObjectEncoder& enc) const;

  friend bool operator==(const Encryption&, const Encryption&) = default;
};

// Digests `password` under the algorithm that `record` names and returns a record with the same
// algorithm and salt and the new digest. A name without a digest fails with
// "none-supported encrypt type: <name>".
Result<Encryption> EncryptPassword(const Encryption& record, std::string_view password);

// Operating-system account properties.
struct OSUserProperty {
  std::string Gid;
  std::vector<std::string> Groups;
  std::string HomeDir;
  std::string Shell;
  std::string Uid;

  bool CompareAndUpdate(const OSUserProperty& other, AnyMap& changes) const;
  void CopyFrom(const OSUserProperty& other);
  Error MarshalLogObject(logger::ObjectEncoder& enc) const;

  friend bool operator==(const OSUserProperty&, const OSUserProperty&) = default;
};

// Personal properties of a user; absent texts are distinct from empty ones.
struct UserExtendsProperty {
  std::optional<std::string> Birthday;
  UserGender Gender;
  std::optional<std::string> Identity;
  std::optional<std::string> Phone;
  std::optional<std::string> Email;
  std::optional<std::string> Fromid;

  // A difference counts only when `other` has the field; a different gender always counts.
  bool CompareAndUpdate(const UserExtendsProperty& other, AnyMap& changes) const;
  // Copies all six fields; an absent `other` changes nothing.
  void CopyFrom(const UserExtendsProperty* other);
  Error MarshalLogObject(logger::ObjectEncoder& enc) const;

  friend bool operator==(const UserExtendsProperty&, const UserExtendsProperty&) = default;
};

// The authentication source and data source of an account.
struct Authentication {
  std::string AuthSource;
  std::string DataSource;

  // Compares the data source only.
  bool CompareAndUpdate(const Authentication& other, AnyMap& changes) const;
  void CopyFrom(const Authentication& other);
  Error MarshalLogObject(logger::ObjectEncoder& enc) const;

  friend bool operator==(const Authentication&, const Authentication&) = default;
};

// A user account.
struct User {
  std::string ID;
  std::string OuterID;
  std::string Name;
  UserStatus Status;
  std::optional<Encryption> UserEncryption;
  OSUserProperty OSProperty;
  std::optional<UserExtendsProperty> ExtendsProperty;
  SystemTime CreateAt{};
  SystemTime UpdateAt{};
  entity::Authentication Authentication;
  std::string UserAccount;
  std::string PrincipalName;
  std::string LoginConfig;
  std::string JobID;
  std::string AreaID;
  int64_t IsDeleted = 0;

  // Gives the user personal properties (empty ones when it has none, also for an empty number);
  // a non-empty number sets the gender, the birthday as "MM-DD" when the date is valid, and the
  // untrimmed number as identity.
  void ParseIdCardNum(const UserIdNumber& number);
  // A non-empty text becomes the phone (personal properties are created when absent).
  void ParsePhoneNum(std::string_view phone);
  // An empty map.
  AnyMap GetPublishData() const;
  Error MarshalLogObject(logger::ObjectEncoder& enc) const;
};

// A user group.
struct UserGroup {
  std::string ID;
  std::string Name;
  std::string Pid;
  int64_t Order = 0;
  int64_t PathId = 0;
  std::string Path;
  int64_t CreateByUserId = 0;
  SystemTime CreateTime{};
  std::string Comment;
  std::string Dsname;
  int64_t IsDelete = 0;

  Error MarshalLogObject(logger::ObjectEncoder& enc) const;
};

struct RoleGroup {
  std::string Id;
  std::string Name;

  Error MarshalLogObject(logger::ObjectEncoder& enc) const;
};

// The kind of the subject of a role-group link.
using RoleGroupRelationSubjectType = int64_t;
inline constexpr RoleGroupRelationSubjectType kRoleGroupRelationSubjectUser = 1;

// The user (subject type 1, subject id the user's ID) holds the role group `ObjectId`.
struct UserRoleGroupRelationship {
  std::string Id;
  RoleGroupRelationSubjectType SubjectType = 0;
  std::string SubjectId;
  std::string ObjectId;

  Error MarshalLogObject(logger::ObjectEncoder& enc) const;
};

// The user belongs to the user group.
struct UserGroupRelationship {
  std::string ID;
  std::string UserId;
  std::string GroupId;

  Error MarshalLogObject(logger::ObjectEncoder& enc) const;
};

// The user belongs to the organization.
struct UserOrganizationRelationship {
  std::string ID;
  std::string UserId;
  std::string OrganizationId;

  Error MarshalLogObject(logger::ObjectEncoder& enc) const;
};

}  // namespace portix::entity
