/*
 * Declares ErrCode, a value type around one int64 number, together with named constants for 0 to
 * 77 and 421. ToError turns a code into an Error, and FindErrCode recovers a code from an error
 * chain. The stored number is the only state, and every lookup of messages, names or wire codes
 * happens in err_code.cc. The code constructors accept any int64 number, so a caller can make a
 * code that has no constant and no message, and the lookup functions still answer for it.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/logger/logger.h"

namespace portix::entity {

// The system's error code. A code is itself an error value: ToError (or the implicit conversion)
// makes an Error whose text is the code's English message and which Is(err, ErrCode::k...) and
// FindErrCode find through any wrapping. Two codes are the same error when their numbers are
// equal. Codes of 422 or more read the message of 1 but keep their own wire code.
class ErrCode {
 public:
  // A default code is 0, the same value as kSuccess. Converting it to an Error still gives a
  // truthy Error whose message is "Success".
  constexpr ErrCode() noexcept = default;
  // Explicit, so a plain integer never silently becomes a code. Any int64 value is accepted,
  // including negative numbers and numbers above 421.
  constexpr explicit ErrCode(int64_t n) noexcept : n_(n) {}
  // The raw number, not the wire code: kUserNotExists.value() is 8 while its Int64() is 300008.
  constexpr int64_t value() const noexcept { return n_; }

  // The English message ("" for the codes without one).
  std::string_view Error() const noexcept;
  // The wire code as decimal text: "0" for 0, else 300000 plus the code.
  std::string Code() const;
  // The wire code as a number.
  constexpr int64_t Int64() const noexcept { return n_ == 0 ? 0 : 300000 + n_; }
  // The Chinese display name for 0 to 55, else "ErrCode(<n>)".
  std::string String() const;
  // "errCodeInt", "errCode", "errCodeInt64", "errCodeMessage", "errCodeErr".
  ::portix::Error MarshalLogObject(logger::ObjectEncoder& enc) const;

  // The code as an error (see ToError).
  operator ::portix::Error() const;  // NOLINT: a code is an error value

  // Compares only the stored number, so ErrCode(421) == kPasswordExpired and ErrCode(8) ==
  // kUserNotExists.
  friend constexpr bool operator==(ErrCode, ErrCode) noexcept = default;

  // The only code whose wire value is not 300000 plus its number: Int64() and Code() give 0 and
  // "0".
  static const ErrCode kSuccess;                                // 0
  // Codes of 422 or more fall back to this code's message, but keep their own wire number.
  static const ErrCode kServerInternalError;                    // 1
  static const ErrCode kDatabaseOperatorError;                  // 2
  static const ErrCode kBadUserAccount;                         // 3
  static const ErrCode kBadUserId;                              // 4
  static const ErrCode kBadUserEncryption;                      // 5
  static const ErrCode kBadUserOuterId;                         // 6
  static const ErrCode kBadUsername;                            // 7
  static const ErrCode kUserNotExists;                          // 8
  static const ErrCode kUserExists;                             // 9
  static const ErrCode kBadUserGroupId;                         // 10
  static const ErrCode kBadUserGroupName;                       // 11
  static const ErrCode kUserGroupNotExists;                     // 12
  static const ErrCode kBadOrganization;                        // 13
  static const ErrCode kBadOrganizationOuterId;                 // 14
  static const ErrCode kBadOrganizationName;                    // 15
  static const ErrCode kBadOrganizationDepartmentNum;           // 16
  static const ErrCode kBadOrganizationParentId;                // 17
  static const ErrCode kBadOrganizationId;                      // 18
  static const ErrCode kOrganizationNotExists;                  // 19
  static const ErrCode kUserGroupRelationshipNotExists;         // 20
  static const ErrCode kUserOrganizationRelationshipNotExists;  // 21
  static const ErrCode kDeleteOrganizationWithRelationship;     // 22
  static const ErrCode kSyncPartialFailed;                      // 23
  static const ErrCode kSyncWhollyFailed;                       // 24
  static const ErrCode kUnknownAction;                          // 25
  static const ErrCode kIdsNamesLengthMismatch;                 // 26
  static const ErrCode kUnmarshalRequestBody;                   // 27
  static const ErrCode kDecryptData;                            // 28
  static const ErrCode kSignatureValidate;                      // 29
  static const ErrCode kInvokeAuthenticateService;              // 30
  static const ErrCode kInvokeAuthorizateService;               // 31
  static const ErrCode kBadTimestamp;                           // 32
  static const ErrCode kAuthorizateAndAuthenticate;             // 33
  static const ErrCode kAuthenticate;                           // 34
  static const ErrCode kAuthorizate;                            // 35
  static const ErrCode kUserDisabled;                           // 36
  static const ErrCode kTerminalDisabled;                       // 37
  static const ErrCode kTerminalNotRegistry;                    // 38
  static const ErrCode kUserLoginTimeInvalid;                   // 39
  static const ErrCode kCheckDomainAdmin;                       // 40
  static const ErrCode kModifyPassword;                         // 41
  static const ErrCode kGetOrganizationName;                    // 42
  static const ErrCode kBadCaptcha;                             // 43
  static const ErrCode kGetCaptcha;                             // 44
  static const ErrCode kBadHostname;                            // 45
  static const ErrCode kPageLimitTooLarge;                      // 46
  static const ErrCode kPageLimitTooSmall;                      // 47
  static const ErrCode kBadParameter;                           // 48
  // This code and the next have an empty English message, so their Error text is "" even though
  // String returns a display name.
  static const ErrCode kCreateUser;                             // 49
  static const ErrCode kDeleteUser;                             // 50
  static const ErrCode kTerminalNotExists;                      // 51
  static const ErrCode kBadDevSn;                               // 52
  static const ErrCode kPushMessage;                            // 53
  static const ErrCode kInvokeCascading;                        // 54
  // From 56 on, codes have English messages but no display name, so String gives "ErrCode(57)" for
  // this one.
  static const ErrCode kInvokeRemoteService;                    // 55
  static const ErrCode kInvokeXrtExitDomain;                    // 56
  static const ErrCode kExitDomainHostInconform;                // 57
  static const ErrCode kExitDomainOrganizationName;             // 58
  static const ErrCode kLockUser;                               // 59
  static const ErrCode kUnlockUser;                             // 60
  static const ErrCode kModifyPasswordForbidden;                // 61
  static const ErrCode kPasswordModifyTooFrequently;            // 62
  static const ErrCode kPasswordNonconformingPolicy;            // 63
  static const ErrCode kPasswordDuplicated;                     // 64
  static const ErrCode kPasswordTooShort;                       // 65
  static const ErrCode kPasswordSequentialCharacters;           // 66
  static const ErrCode kPasswordNoUpper;                        // 67
  static const ErrCode kPasswordNoLower;                        // 68
  static const ErrCode kPasswordNoSpecial;                      // 69
  static const ErrCode kPasswordNoNumber;                       // 70
  static const ErrCode kPasswordNotEnoughClasses;               // 71
  static const ErrCode kPasswordSimilarPrincipal;               // 72
  static const ErrCode kPasswordInDictionary;                   // 73
  static const ErrCode kPasswordPalindrome;                     // 74
  static const ErrCode kBadPassword;                            // 75
  static const ErrCode kXrtServerError;                         // 76
  // The last table entry: kKnownCodes holds exactly 78 rows, 0 to 77, and the static_assert in
  // err_code.cc checks that count.
  static const ErrCode kXrtKerberosError;                       // 77
  // Lies outside the table: its message comes from a separate constant, and slots 78 to 420
  // between them are empty. Its wire code is 300421.
  static const ErrCode kPasswordExpired;                        // 421

 private:
  // The sole member, so a code is trivially copyable and cheap to pass by value.
  int64_t n_ = 0;
};

// Defining the class's static const members as inline constexpr gives one definition across all
// translation units, and lets the constants appear in constant expressions.
inline constexpr ErrCode ErrCode::kSuccess{0};
inline constexpr ErrCode ErrCode::kServerInternalError{1};
inline constexpr ErrCode ErrCode::kDatabaseOperatorError{2};
inline constexpr ErrCode ErrCode::kBadUserAccount{3};
inline constexpr ErrCode ErrCode::kBadUserId{4};
inline constexpr ErrCode ErrCode::kBadUserEncryption{5};
inline constexpr ErrCode ErrCode::kBadUserOuterId{6};
inline constexpr ErrCode ErrCode::kBadUsername{7};
inline constexpr ErrCode ErrCode::kUserNotExists{8};
inline constexpr ErrCode ErrCode::kUserExists{9};
inline constexpr ErrCode ErrCode::kBadUserGroupId{10};
inline constexpr ErrCode ErrCode::kBadUserGroupName{11};
inline constexpr ErrCode ErrCode::kUserGroupNotExists{12};
inline constexpr ErrCode ErrCode::kBadOrganization{13};
inline constexpr ErrCode ErrCode::kBadOrganizationOuterId{14};
inline constexpr ErrCode ErrCode::kBadOrganizationName{15};
inline constexpr ErrCode ErrCode::kBadOrganizationDepartmentNum{16};
inline constexpr ErrCode ErrCode::kBadOrganizationParentId{17};
inline constexpr ErrCode ErrCode::kBadOrganizationId{18};
inline constexpr ErrCode ErrCode::kOrganizationNotExists{19};
inline constexpr ErrCode ErrCode::kUserGroupRelationshipNotExists{20};
inline constexpr ErrCode ErrCode::kUserOrganizationRelationshipNotExists{21};
inline constexpr ErrCode ErrCode::kDeleteOrganizationWithRelationship{22};
inline constexpr ErrCode ErrCode::kSyncPartialFailed{23};
inline constexpr ErrCode ErrCode::kSyncWhollyFailed{24};
inline constexpr ErrCode ErrCode::kUnknownAction{25};
inline constexpr ErrCode ErrCode::kIdsNamesLengthMismatch{26};
inline constexpr ErrCode ErrCode::kUnmarshalRequestBody{27};
inline constexpr ErrCode ErrCode::kDecryptData{28};
inline constexpr ErrCode ErrCode::kSignatureValidate{29};
inline constexpr ErrCode ErrCode::kInvokeAuthenticateService{30};
inline constexpr ErrCode ErrCode::kInvokeAuthorizateService{31};
inline constexpr ErrCode ErrCode::kBadTimestamp{32};
inline constexpr ErrCode ErrCode::kAuthorizateAndAuthenticate{33};
inline constexpr ErrCode ErrCode::kAuthenticate{34};
inline constexpr ErrCode ErrCode::kAuthorizate{35};
inline constexpr ErrCode ErrCode::kUserDisabled{36};
inline constexpr ErrCode ErrCode::kTerminalDisabled{37};
inline constexpr ErrCode ErrCode::kTerminalNotRegistry{38};
inline constexpr ErrCode ErrCode::kUserLoginTimeInvalid{39};
inline constexpr ErrCode ErrCode::kCheckDomainAdmin{40};
inline constexpr ErrCode ErrCode::kModifyPassword{41};
inline constexpr ErrCode ErrCode::kGetOrganizationName{42};
inline constexpr ErrCode ErrCode::kBadCaptcha{43};
inline constexpr ErrCode ErrCode::kGetCaptcha{44};
inline constexpr ErrCode ErrCode::kBadHostname{45};
inline constexpr ErrCode ErrCode::kPageLimitTooLarge{46};
inline constexpr ErrCode ErrCode::kPageLimitTooSmall{47};
inline constexpr ErrCode ErrCode::kBadParameter{48};
inline constexpr ErrCode ErrCode::kCreateUser{49};
inline constexpr ErrCode ErrCode::kDeleteUser{50};
inline constexpr ErrCode ErrCode::kTerminalNotExists{51};
inline constexpr ErrCode ErrCode::kBadDevSn{52};
inline constexpr ErrCode ErrCode::kPushMessage{53};
inline constexpr ErrCode ErrCode::kInvokeCascading{54};
inline constexpr ErrCode ErrCode::kInvokeRemoteService{55};
inline constexpr ErrCode ErrCode::kInvokeXrtExitDomain{56};
inline constexpr ErrCode ErrCode::kExitDomainHostInconform{57};
inline constexpr ErrCode ErrCode::kExitDomainOrganizationName{58};
inline constexpr ErrCode ErrCode::kLockUser{59};
inline constexpr ErrCode ErrCode::kUnlockUser{60};
inline constexpr ErrCode ErrCode::kModifyPasswordForbidden{61};
inline constexpr ErrCode ErrCode::kPasswordModifyTooFrequently{62};
inline constexpr ErrCode ErrCode::kPasswordNonconformingPolicy{63};
inline constexpr ErrCode ErrCode::kPasswordDuplicated{64};
inline constexpr ErrCode ErrCode::kPasswordTooShort{65};
inline constexpr ErrCode ErrCode::kPasswordSequentialCharacters{66};
inline constexpr ErrCode ErrCode::kPasswordNoUpper{67};
inline constexpr ErrCode ErrCode::kPasswordNoLower{68};
inline constexpr ErrCode ErrCode::kPasswordNoSpecial{69};
inline constexpr ErrCode ErrCode::kPasswordNoNumber{70};
inline constexpr ErrCode ErrCode::kPasswordNotEnoughClasses{71};
inline constexpr ErrCode ErrCode::kPasswordSimilarPrincipal{72};
inline constexpr ErrCode ErrCode::kPasswordInDictionary{73};
inline constexpr ErrCode ErrCode::kPasswordPalindrome{74};
inline constexpr ErrCode ErrCode::kBadPassword{75};
inline constexpr ErrCode ErrCode::kXrtServerError{76};
inline constexpr ErrCode ErrCode::kXrtKerberosError{77};
// This number must match the special case in MessageSlot and stay below kMessageSlots, or the
// expiry message would not be found.
inline constexpr ErrCode ErrCode::kPasswordExpired{421};

// The code as an error value: its text is the English message, it carries the code for
// Is(err, code) and FindErrCode. Codes of the table share one preallocated error each.
Error ToError(ErrCode code);

// The first code met in `err`'s chain of causes (the error itself, then each cause depth first),
// or nullptr when it carries none.
inline const ErrCode* FindErrCode(const Error& err) noexcept { return As<ErrCode>(err); }

}  // namespace portix::entity
