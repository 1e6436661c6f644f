/*
 * Turns a bare code number into everything the service reports about it: the English message, the
 * wire code, a display name and a shared Error value. Messages come from the dense kKnownCodes
 * table for 0 to 77, one separate constant for 421, and nothing for the rest. Each method (Error,
 * String, ToError) reads that table through MessageSlot or by direct index. TableErrors builds one
 * Error per slot 0 to 421 on first use and hands out the same vector afterwards.
 */
#include "internal/portix/entity/err_code.h"

#include <fmt/format.h>

#include <array>
#include <vector>

namespace portix::entity {
namespace {

// English messages: slots 0 to 421. Slots 49, 50 and 78 to 420 are empty.
constexpr int64_t kMessageSlots = 422;

// Entries are read by position, never by searching the code field, so an entry's index must equal
// its code.
struct KnownCode {
  int64_t code;
  std::string_view message;
  std::string_view name;  // display name; empty for codes without one
};

// Keep the rows in code order with no gaps: MessageSlot and String index this array by code
// number. An empty message or name means that attribute is absent for the code.
constexpr KnownCode kKnownCodes[] = {
    {0, "Success", "成功"},
    {1, "server internal error", "服务内部错误"},
    {2, "server internal database operator error", "服务内部数据库操作失败"},
    {3, "bad parameter: user account empty or incorrect", "请求参数错误用户账号为空或无效"},
    {4, "bad parameter: user id empty or incorrect", "请求参数错误用户ID为空或无效"},
    {5, "bad parameter: user encryption empty or incorrect", "请求参数错误用户密码为空或无效"},
    {6, "bad parameter: user outer id empty or incorrect", "请求参数错误用户外部ID无效"},
    {7, "bad parameter: username empty or incorrect", "请求参数错误用户名为空或无效"},
    {8, "user not exists", "用户不存在"},
    {9, "bad parameter: user is exist, can not add", "用户已存在"},
    {10, "bad parameter: user_group id empty or incorrect", "请求参数错误用户组ID为空或无效"},
    {11, "bad parameter: user_group name empty or incorrect", "请求参数错误用户组名称为空或无效"},
    {12, "user group not exists", "用户分组不存在"},
    {13, "bad parameter: organization incorrect", "请求参数错误组织参数无效"},
    {14, "bad parameter: organization outer id empty or  incorrect", "请求参数错误组织外部ID无效"},
    {15, "bad parameter: organization name empty or incorrect", "请求参数错误组织名称为空或无效"},
    {16, "bad parameter: organization department num empty or incorrect",
     "请求参数错误组织编码为空或无效"},
    {17, "bad parameter: organization parent id empty or incorrect",
     "请求参数错误组织父ID为空或无效"},
    {18, "bad parameter: organization id incorrect", "请求参数错误组织ID参数无效"},
    {19, "organization not exists", "组织不存在"},
    {20, "user and group relationship not exists", "用户和用户组关系不存在"},
    {21, "user and organization relationship not exists", "用户和组织关系不存在"},
    {22, "bad request: delete organization with sum relationship is forbidden",
     "无效请求禁止删除具有关联关系的组织"},
    {23, "user or organization sync partial failed", "用户或组织数据同步部分失败"},
    {24, "user or organization sync wholly failed", "用户或组织数据同步全部失败"},
    {25, "bad parameter: unknown action", "请求参数错误未知的行为"},
    {26, "bad parameter: slice length of Ids and Names dismatch",
     "请求参数错误ID切片和Name切片长度不一致"},
    {27, "unmarshal request body error", "解析请求体错误"},
    {28, "decrypt data error", "解密数据错误"},
    {29, "signature validate error", "签名校验错误"},
    {30, "invoke internal authenticate service failed", "调用内部认证服务失败"},
    {31, "invoke internal authorizate service failed", "调用内部授权服务失败"},
    {32, "bad parameter: timestamp too large or too small", "请求参数错误时间戳参数过大或过小"},
    {33, "do authorizate&authenticate failed", "授权&认证失败"},
    {34, "do authenticate failed", "认证失败"},
    {35, "do authorizate failed", "授权失败"},
    {36, "authorizate failed: user disabled", "授权失败，用户已禁用"},
    {37, "authorizate failed: terminal disabled", "授权失败，终端已禁用"},
    {38, "authorizate failed: terminal not registry", "授权失败，终端未注册"},
    {39, "authorizate failed: user login time invalid", "授权失败，用户登录时间不合法"},
    {40, "check domain admin failed", "检验域管理权限失败"},
    {41, "modify password failed", "修改密码失败"},
    {42, "LW get organization name failed", "Lorwen获取组织路径失败"},
    {43, "bad parameter: captcha params empty or incorrect", "请求参数错误验证码参数无效"},
    {44, "get captcha failed", "获取验证码失败"},
    {45, "bad parameter: hostname empty or incorrect", "请求参数错误主机名为空或无效"},
    {46, "bad parameter: page limit too large (max 100)", "请求参数错误分页限制超过上限100"},
    {47, "bad parameter: page limit too small (min 1)", "请求参数错误分页限制低于下限0"},
    {48, "bad parameter", "请求参数错误"},
    {49, "", "创建用户失败"},
    {50, "", "删除用户失败"},
    {51, "terminal not exists", "终端不存在"},
    {52, "bad parameter: devsn empty or incorrect", "请求参数错误设备sn为空或无效"},
    {53, "push message failed", "推送消息失败"},
    {54, "invoke cascading failed", "调用级联功能失败"},
    {55, "invoke remote service failed", "远端服务调用失败"},
    {56, "invoke xrt exitDomain failed", ""},
    {57, "exitDomain terminal host inconform", ""},
    {58, "exitDomain  terminal organization name failed", ""},
    {59, "lock user failed", ""},
    {60, "unlock user failed", ""},
    {61, "modify password forbidden", ""},
    {62, "password is modify too frequently", ""},
    {63, "password is nonconforming policy", ""},
    {64, "password duplicated from before", ""},
    {65, "password is too short", ""},
    {66, "password contains sequential characters", ""},
    {67, "password not contains upper character", ""},
    {68, "password not contains lower character", ""},
    {69, "password not contains special character", ""},
    {70, "password not contains number", ""},
    {71, "password not enough character classes", ""},
    {72, "password is similar principal name", ""},
    {73, "password is in dictionary", ""},
    {74, "password is palindrome", ""},
    {75, "bad parameter: password empty or incorrect", ""},
    {76, "xrt server return error", ""},
    {77, "xrt kerberos return error", ""},
};
// String indexes names only below this bound, because the entries for 56 to 77 carry empty names.
constexpr int64_t kNamedCodes = 56;  // display names exist for 0 to 55
// The only message above 77; slots 78 to 420 stay empty so that this one can sit at 421.
constexpr std::string_view kPasswordExpiredMessage = "user password is expired, please reset";

// Guards the table length that MessageSlot's range check and kNamedCodes assume; adding a code
// means updating this count.
static_assert(std::size(kKnownCodes) == 78);

// Negative codes and 78 to 420 fall through both checks and get an empty view: 420 gives "", 421
// gives the expiry text, 77 gives its table message.
std::string_view MessageSlot(int64_t code) noexcept {
  if (code >= 0 && code < static_cast<int64_t>(std::size(kKnownCodes))) {
    return kKnownCodes[code].message;
  }
  if (code == 421) return kPasswordExpiredMessage;
  return {};
}

// One shared error per slot of the table, made once.
const std::vector<Error>& TableErrors() {
  // A function-local static is initialised exactly once, even under concurrent first calls, and
  // the vector never changes afterwards, so the returned reference stays valid for the program's
  // life.
  static const std::vector<Error> errors = [] {
    std::vector<Error> out;
    out.reserve(kMessageSlots);
    for (int64_t c = 0; c < kMessageSlots; ++c) {
      // Each slot's error carries its own code and a std::string built from the slot's message, so
      // empty slots get errors with empty text.
      out.push_back(Error::Typed(ErrCode(c), std::string(MessageSlot(c))));
    }
    return out;
  }();
  return errors;
}

}  // namespace

// Codes of kMessageSlots or more read code 1's message, so 500 reads "server internal error".
// Negative codes reach MessageSlot and read "".
std::string_view ErrCode::Error() const noexcept {
  if (n_ >= kMessageSlots) return kKnownCodes[1].message;
  return MessageSlot(n_);
}

// Formats the wire number, not n_: 14 gives "300014" and 0 gives "0".
std::string ErrCode::Code() const { return fmt::format("{}", Int64()); }

std::string ErrCode::String() const {
  // 55 returns its table name while 56 returns "ErrCode(56)". A negative code such as -3 gives
  // "ErrCode(-3)".
  if (n_ >= 0 && n_ < kNamedCodes) return std::string(kKnownCodes[n_].name);
  return fmt::format("ErrCode({})", n_);
}

::portix::Error ErrCode::MarshalLogObject(logger::ObjectEncoder& enc) const {
  // errCodeInt is the raw number, such as 8, while errCodeInt64 is the wire number, such as
  // 300008. errCode is the wire number as text.
  enc.AddInt64("errCodeInt", n_);
  enc.AddString("errCode", Code());
  enc.AddInt64("errCodeInt64", Int64());
  enc.AddString("errCodeMessage", String());
  enc.AddString("errCodeErr", Error());
  return {};
}

// Lets a code be returned or assigned wherever an Error is expected, through the same path as
// ToError.
ErrCode::operator ::portix::Error() const { return ToError(*this); }

Error ToError(ErrCode code) {
  // Codes 0 to 421 come from the prebuilt table. Codes outside that range build a fresh Error on
  // every call, using whatever message Error() picks for them.
  if (code.value() >= 0 && code.value() < kMessageSlots) {
    return TableErrors()[static_cast<size_t>(code.value())];
  }
  return Error::Typed(code, std::string(code.Error()));
}

}  // namespace portix::entity
