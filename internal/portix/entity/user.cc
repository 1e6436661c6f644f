/*
 * Implements the user entities. It turns status, gender and algorithm codes into display names,
 * reads gender and birthday from an 18-character id number, and digests passwords by algorithm
 * name. It compares records field by field into an AnyMap keyed by wire names, and encodes records
 * for the log. EncryptPassword goes from name to value through the position in kAlgorithmNames,
 * then from value to function through DigestOf. Id-number parsing first trims Unicode white space,
 * then counts code points rather than bytes.
 */
#include "internal/portix/entity/user.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <string_view>

#include "internal/portix/entity/log_arrays.h"
#include "pkg/crypto/crypto.h"

namespace portix::entity {
namespace {

// White space as Unicode defines it (the White_Space property), in UTF-8: the ASCII blanks,
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// The length of the white-space character that `s` begins with, or 0.
size_t LeadingSpace(std::string_view s) {
  // ASCII blanks are one byte. For the multibyte cases, b() returns 0 past the end, so a truncated
  // sequence never matches.
  if (s.empty()) return 0;
  if (kWhiteSpace.find(s[0]) != std::string_view::npos) return 1;
  const auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  // U+0085 and U+00A0 are encoded as C2 85 and C2 A0.
  if (b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  // After E2 80, the third byte must fall in 80..8A (U+2000..U+200A) or be A8, A9 or AF; the final
  // check sets the lower bound of that range.
  if (b(0) == 0xE2 && b(1) == 0x80 &&
      (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF) && b(2) >= 0x80) {
    return 3;  // U+2000-U+200A, U+2028, U+2029, U+202F
  }
  if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The length of the white-space character that `s` ends with, or 0.
size_t TrailingSpace(std::string_view s) {
  // Tries suffixes of 1, 2 and 3 bytes and accepts the first that is exactly one white-space
  // character. For "a" followed by C2 A0: one byte (A0) gives 0, two bytes give 2.
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (LeadingSpace(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

// Strips leading white space first, then trailing; each loop stops at the first character that is
// not white space.
std::string_view TrimSpace(std::string_view s) {
  while (size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

// The id-number rules count characters, not bytes: an 18-character number may hold non-ASCII
// characters. Returns the code points of `s` (invalid bytes count as one character each).
std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  // There are never more code points than bytes, so one reservation is enough.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    int len = 1;
    char32_t cp = c;
    // The lead byte sets the sequence length and keeps only its payload bits. Bytes 80..C1 cannot
    // start a sequence and become a single U+FFFD.
    if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else if (c >= 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0x80) {
      len = 1;
      cp = 0xFFFD;
    }
    // Each continuation byte adds 6 bits. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    if (len > 1) {
      // If a sequence runs past the end or a byte lacks the 10xxxxxx form, only the lead byte is
      // consumed, as U+FFFD, and decoding resumes at the next byte. For example, C3 41 yields
      // U+FFFD, then 'A'.
      bool ok = i + static_cast<size_t>(len) <= s.size();
      for (int k = 1; ok && k < len; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
        if ((cc & 0xC0) != 0x80) {
          ok = false;
        } else {
          cp = (cp << 6) | (cc & 0x3F);
        }
      }
      if (!ok) {
        len = 1;
        cp = 0xFFFD;
      }
    }
    out.push_back(cp);
    i += static_cast<size_t>(len);
  }
  return out;
}

// The digest table: algorithm value to digest of a password.
using DigestFunc = std::string (*)(std::string_view password);

std::string DigestMD5(std::string_view password) { return crypto::MD5Hex(password); }
// Hashes the hex text of the first MD5 digest a second time.
std::string DigestMD52(std::string_view password) {
  return crypto::MD5Hex(crypto::MD5Hex(password));
}
std::string DigestSM3(std::string_view password) { return crypto::SM3Hex(password); }

// Value 0 (an unmatched name) and any value without a case give nullptr, which EncryptPassword
// reports as an error.
DigestFunc DigestOf(EncryptAlgorithm algorithm) {
  switch (algorithm.value()) {
    case 1:
      return &DigestMD5;
    case 2:
      return &DigestMD52;
    case 3:
      return &DigestSM3;
    default:
      return nullptr;
  }
}

// The name table, read-only.
constexpr std::array<std::string_view, 5> kAlgorithmNames = {"", "md5", "md52", "sm3",
                                                             "api.ru_tam"};

// Two absent values are equal; present against absent differs; two present values are compared by
// text.
bool OptionalDiffers(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return true;
  return a.has_value() && *a != *b;
}

}  // namespace

// Only 0 and 1 have names; other values are formatted with the number.
std::string UserStatus::String() const {
  switch (value_) {
    case 0:
      return "禁用";
    case 1:
      return "启用";
    default:
      return fmt::format("UserStatus({})", value_);
  }
}

Error UserStatus::MarshalLogObject(logger::ObjectEncoder& enc) const {
  enc.AddString("userStatusName", String());
  return {};
}

std::string UserGender::String() const {
  switch (value_) {
    case 0:
      return "未知";
    case 1:
      return "男性";
    case 2:
      return "女性";
    default:
      return fmt::format("UserGender({})", value_);
  }
}

Error UserGender::MarshalLogObject(logger::ObjectEncoder& enc) const {
  enc.AddString("genderName", String());
  return {};
}

// The character at index 16 decides: an odd digit is male and an even one female. A length other
// than 18 characters, or a non-digit there, gives unknown.
UserGender UserIdNumber::Gender() const {
  const std::vector<char32_t> runes = Runes(TrimSpace(text_));
  if (runes.size() != 18) return UserGender::kUnknown;
  const char32_t c = runes[16];
  if (c < U'0' || c > U'9') return UserGender::kUnknown;
  return (c - U'0') % 2 == 1 ? UserGender::kMale : UserGender::kFemale;
}

// Characters at indices 6..13 are read as YYYYMMDD; for example, "19900215" gives 1990-02-15.
// Impossible dates such as month 13 or February 30 fail date.ok(). On success the result is the
// start of that day as sys_days.
std::pair<SystemTime, bool> UserIdNumber::BirthDay() const {
  const std::vector<char32_t> runes = Runes(TrimSpace(text_));
  if (runes.size() != 18) return {SystemTime{}, false};
  int digits[8];
  for (int i = 0; i < 8; ++i) {
    const char32_t c = runes[static_cast<size_t>(6 + i)];
    if (c < U'0' || c > U'9') return {SystemTime{}, false};
    digits[i] = static_cast<int>(c - U'0');
  }
  const int year = digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3];
  const unsigned month = static_cast<unsigned>(digits[4] * 10 + digits[5]);
  const unsigned day = static_cast<unsigned>(digits[6] * 10 + digits[7]);
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                         std::chrono::day(day)};
  if (!date.ok()) return {SystemTime{}, false};
  return {std::chrono::sys_days(date), true};
}

std::string EncryptAlgorithm::String() const {
  // Values 1..4 index the name table; any other value is formatted with the number.
  if (value_ >= 1 && value_ <= 4) return std::string(kAlgorithmNames[static_cast<size_t>(value_)]);
  return fmt::format("EncryptAlgorithm({})", value_);
}

// The match is exact and case-sensitive; a name that matches nothing gives 0.
EncryptAlgorithm EncryptAlgorithm::FromName(std::string_view name) noexcept {
  for (size_t i = 1; i < kAlgorithmNames.size(); ++i) {
    if (kAlgorithmNames[i] == name) return EncryptAlgorithm(static_cast<int64_t>(i));
  }
  return EncryptAlgorithm(0);
}

std::pair<std::string, int64_t> Encryption::EncryptType() const {
  // Pairs the digest text with the numeric value of its algorithm name.
  return {Encrypted, EncryptAlgorithm::FromName(Algorithm).value()};
}

// Records each field of other that differs, under its wire key; this record itself is left
// unchanged.
bool Encryption::CompareAndUpdate(const Encryption& other, AnyMap& changes) const {
  bool changed = false;
  if (Encrypted != other.Encrypted) {
    changes["encrypted"] = other.Encrypted;
    changed = true;
  }
  if (Algorithm != other.Algorithm) {
    changes["algorithm"] = other.Algorithm;
    changed = true;
  }
  if (OptionalDiffers(Salt, other.Salt)) {
    // An absent salt on the other side is recorded as null.
    changes["salt"] = other.Salt ? nlohmann::json(*other.Salt) : nlohmann::json();
    changed = true;
  }
  return changed;
}

void Encryption::CopyFrom(const Encryption& other) {
  Encrypted = other.Encrypted;
  Algorithm = other.Algorithm;
  Salt = other.Salt;
}

Error Encryption::MarshalLogObject(logger::ObjectEncoder& enc) const {
  enc.AddString("algorithm", Algorithm);
  enc.AddString("encrypted", logger::HideField(Encrypted));
  // The digest is masked, and the salt is written only when present.
  if (Salt) enc.AddString("salt", *Salt);
  return {};
}

// Digests the password with the function picked from the record's algorithm name, and returns a
// new record with that name, the same salt and the digest. An unknown name fails, and the error
// text includes the name.
Result<Encryption> EncryptPassword(const Encryption& record, std::string_view password) {
  const DigestFunc digest = DigestOf(EncryptAlgorithm::FromName(record.Algorithm));
  if (digest == nullptr) {
    return Fail(Errorf("none-supported encrypt type: {}", record.Algorithm));
  }
  Encryption out;
  out.Algorithm = record.Algorithm;
  out.Salt = record.Salt;
  out.Encrypted = digest(password);
  return out;
}

// Each of the five fields that differs is recorded; the group list is compared as a whole, order
// included.
bool OSUserProperty::CompareAndUpdate(const OSUserProperty& other, AnyMap& changes) const {
  bool changed = false;
  if (Gid != other.Gid) {
    changes["gid"] = other.Gid;
    changed = true;
  }
  if (HomeDir != other.HomeDir) {
    changes["homeDir"] = other.HomeDir;
    changed = true;
  }
  if (Shell != other.Shell) {
    changes["shell"] = other.Shell;
    changed = true;
  }
  if (Uid != other.Uid) {
    changes["uid"] = other.Uid;
    changed = true;
  }
  if (Groups != other.Groups) {
    changes["groups"] = other.Groups;
    changed = true;
  }
  return changed;
}

void OSUserProperty::CopyFrom(const OSUserProperty& other) { *this = other; }

Error OSUserProperty::MarshalLogObject(logger::ObjectEncoder& enc) const {
  enc.AddString("gid", Gid);
  // The groups key appears only for a non-empty list; the Error from AddArray is dropped.
  if (!Groups.empty()) (void)enc.AddArray("groups", internal::StringArrayView{Groups});
  enc.AddString("homeDir", HomeDir);
  enc.AddString("shell", Shell);
  enc.AddString("uid", Uid);
  return {};
}

bool UserExtendsProperty::CompareAndUpdate(const UserExtendsProperty& other,
                                           AnyMap& changes) const {
  bool changed = false;
  // Only fields present in other are recorded, so a record that lacks a field never clears it
  // here; for example, my Phone "1" against an absent Phone adds nothing. Gender is always
  // compared.
  const auto compare = [&](const char* key, const std::optional<std::string>& mine,
                           const std::optional<std::string>& theirs) {
    // A difference counts only when the other record has the field.
    if (OptionalDiffers(mine, theirs) && theirs.has_value()) {
      changes[key] = *theirs;
      changed = true;
    }
  };
  compare("birthday", Birthday, other.Birthday);
  compare("identity", Identity, other.Identity);
  compare("phone", Phone, other.Phone);
  compare("email", Email, other.Email);
  compare("fromid", Fromid, other.Fromid);
  if (Gender != other.Gender) {
    changes["gender"] = other.Gender.value();
    changed = true;
  }
  return changed;
}

void UserExtendsProperty::CopyFrom(const UserExtendsProperty* other) {
  // A null pointer leaves this record unchanged.
  if (other != nullptr) *this = *other;
}

Error UserExtendsProperty::MarshalLogObject(logger::ObjectEncoder& enc) const {
  if (Birthday) enc.AddString("birthday", *Birthday);
  if (Identity) enc.AddString("identity", *Identity);
  if (Phone) enc.AddString("phone", *Phone);
  if (Email) enc.AddString("email", *Email);
  if (Fromid) enc.AddString("fromid", *Fromid);
  (void)enc.AddObject("gender", Gender);
  return {};
}

bool Authentication::CompareAndUpdate(const Authentication& other, AnyMap& changes) const {
  // Only DataSource is compared; a different AuthSource is not reported.
  if (DataSource == other.DataSource) return false;
  changes["dataSource"] = other.DataSource;
  return true;
}

void Authentication::CopyFrom(const Authentication& other) { *this = other; }

Error Authentication::MarshalLogObject(logger::ObjectEncoder& enc) const {
  enc.AddString("authSource", AuthSource);
  enc.AddString("dataSource", DataSource);
  return {};
}

// ExtendsProperty is created even for an empty number, which then changes nothing else. Gender is
// set from the number and is unknown when that does not parse. Birthday is set only for a valid
// date, as two-digit month and day, for example 1990-02-15 becomes "02-15". Identity keeps the
// untrimmed text.
void User::ParseIdCardNum(const UserIdNumber& number) {
  if (!ExtendsProperty) ExtendsProperty.emplace();
  if (number.str().empty()) return;
  ExtendsProperty->Gender = number.Gender();
  if (auto [date, ok] = number.BirthDay(); ok) {
    const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(date)};
    ExtendsProperty->Birthday = fmt::format("{:02}-{:02}", static_cast<unsigned>(ymd.month()),
                                            static_cast<unsigned>(ymd.day()));
  }
  ExtendsProperty->Identity = number.str();
}

// An empty phone returns before ExtendsProperty is created, unlike ParseIdCardNum.
void User::ParsePhoneNum(std::string_view phone) {
  if (phone.empty()) return;
  if (!ExtendsProperty) ExtendsProperty.emplace();
  ExtendsProperty->Phone = std::string(phone);
}

AnyMap User::GetPublishData() const { return {}; }

Error User::MarshalLogObject(logger::ObjectEncoder& enc) const {
  enc.AddString("userId", ID);
  enc.AddString("userOuterId", OuterID);
  enc.AddString("userAccount", UserAccount);
  enc.AddString("userName", Name);
  (void)enc.AddObject("userStatus", Status);
  (void)enc.AddObject("authentication", Authentication);
  // Only the algorithm's name: the digest never reaches the log.
  if (UserEncryption) enc.AddString("userEncryption", UserEncryption->Algorithm);
  (void)enc.AddObject("userOSProperty", OSProperty);
  if (ExtendsProperty) (void)enc.AddObject("userExtendsProperty", *ExtendsProperty);
  // Zero time points are left out of the log.
  if (!IsZeroTime(CreateAt)) enc.AddTime("createAt", CreateAt);
  if (!IsZeroTime(UpdateAt)) enc.AddTime("updateAt", UpdateAt);
  enc.AddString("principalName", PrincipalName);
  enc.AddString("loginConfig", LoginConfig);
  enc.AddString("JobID", JobID);
  enc.AddString("AreaID", AreaID);
  enc.AddInt64("isDeleted", IsDeleted);
  return {};
}

// Every field is written, CreateTime even when zero.
Error UserGroup::MarshalLogObject(logger::ObjectEncoder& enc) const {
  enc.AddString("groupId", ID);
  enc.AddString("groupName", Name);
  enc.AddString("pid", Pid);
  enc.AddInt64("order", Order);
  enc.AddInt64("pathId", PathId);
  enc.AddString("path", Path);
  enc.AddInt64("createByUserId", CreateByUserId);
  enc.AddTime("createTime", CreateTime);
  enc.AddString("comment", Comment);
  enc.AddString("dsname", Dsname);
  enc.AddInt64("isDelete", IsDelete);
  return {};
}

Error RoleGroup::MarshalLogObject(logger::ObjectEncoder& enc) const {
  enc.AddString("id", Id);
  enc.AddString("name", Name);
  return {};
}

Error UserRoleGroupRelationship::MarshalLogObject(logger::ObjectEncoder& enc) const {
  enc.AddString("id", Id);
  enc.AddInt64("subject_type", SubjectType);
  enc.AddString("subject_id", SubjectId);
  enc.AddString("object_id", ObjectId);
  return {};
}

Error UserGroupRelationship::MarshalLogObject(logger::ObjectEncoder& enc) const {
  enc.AddString("relationshipId", ID);
  enc.AddString("userId", UserId);
  enc.AddString("groupId", GroupId);
  return {};
}

Error UserOrganizationRelationship::MarshalLogObject(logger::ObjectEncoder& enc) const {
  enc.AddString("relationId", ID);
  enc.AddString("userId", UserId);
  enc.AddString("organizationId", OrganizationId);
  return {};
}

}  // namespace portix::entity
