/*
 * Checks that each entity's log encoder writes its members in a fixed order, masks secrets, writes
 * the expected values, and writes request-supplied texts by their excerpt. Every case goes through
 * Logged, which logs one field on a JSON test logger and returns the object found under "obj".
 * KeysOf then lists that object's member names in the order they were written. FieldOrder is
 * table-driven, with one named case per encoder and shape. The other tests compare whole values or
 * dumps, so they pin both the member names and the formatting.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/portix/entity/dto.h"
#include "internal/portix/entity/err_code.h"
#include "internal/portix/entity/filter.h"
#include "internal/portix/entity/log_arrays.h"
#include "internal/portix/entity/multi_error.h"
#include "internal/portix/entity/organization.h"
#include "internal/portix/entity/terminal.h"
#include "internal/portix/entity/user.h"
#include "pkg/base/excerpt.h"
#include "pkg/logger/logger.h"

// Records are built with designated initializers naming only the members a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace portix::entity {
namespace {

using Keys = std::vector<std::string>;

// Logs `field` through a JSON test logger and returns the object written under "obj".
nlohmann::ordered_json Logged(const logger::Field& field) {
  // A fresh logger and sink per call, at debug level, so the sink holds only this call's output
  // and the Info line is never filtered out.
  auto [log, sink] = logger::NewTestLogger(logger::Level::kDebug);
  log.Info("m", field);
  const auto lines = sink->Lines();
  // Exactly one line is expected; when there is none, the empty result lets the caller's own check
  // fail instead of indexing past the end.
  EXPECT_EQ(lines.size(), 1u);
  if (lines.empty()) return {};
  // Parsed as ordered_json so members keep the order the encoder wrote them in; a plain json would
  // sort them by name, and FieldOrder could no longer see order.
  return nlohmann::ordered_json::parse(lines[0]).at("obj");
}

// Member names of `obj` in written order, the form every FieldOrder case compares against.
Keys KeysOf(const nlohmann::ordered_json& obj) {
  Keys keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

// MultiError is shared by reference, never copied into a field.
struct MultiErrorRef {
  // Held by reference because MultiError is not copyable; the wrapper only forwards to its
  // encoder.
  const MultiError& m;
  Error MarshalLogObject(logger::ObjectEncoder& enc) const { return m.MarshalLogObject(enc); }
};

// A nonzero time: cases set it so that time members, which encoders skip for a zero time, appear
// in the output.
const SystemTime kSomeTime = SystemTime(std::chrono::seconds(1700000000));

// Each case builds its field lazily through a function and lists the expected member names in
// order; a missing, extra or reordered member fails the case.
TEST(LogEncoderTest, FieldOrder) {
  struct Case {
    const char* name;
    std::function<logger::Field()> field;
    Keys keys;
  };
  // Paired cases differ in one thing, such as times set or not, or optional parts engaged or not.
  // Times, encryption, extends property, groups and optional filter bounds appear only when set,
  // while plain texts and numbers are written even when empty or zero; IsRoot = false still
  // appears because the optional is engaged.
  const Case cases[] = {
      {"organization without times",
       [] { return logger::Object("obj", Organization{}); },
       {"organizationId", "outerId", "organizationName", "organizationFullName",
        "organizationPathId", "organizationPath", "parentId", "createByUserId", "createByUsername",
        "cn", "comment", "order", "fromID", "isDelete", "sort"}},
      {"organization with times",
       [] {
         // Both times are set, so createAt and updateAt appear between comment and order.
         return logger::Object("obj", Organization{.CreateAt = kSomeTime, .UpdateAt = kSomeTime});
       },
       {"organizationId", "outerId", "organizationName", "organizationFullName",
        "organizationPathId", "organizationPath", "parentId", "createByUserId", "createByUsername",
        "cn", "comment", "createAt", "updateAt", "order", "fromID", "isDelete", "sort"}},
      {"organization status",
       [] { return logger::Object("obj", OrganizationStatus(1)); },
       {"organizationStatus", "organizationStatusName"}},
      {"counters",
       [] { return logger::Object("obj", OrganizationSumRelationship{}); },
       {"relationId", "organizationId", "countOfChildOrganization", "countOfTerminalUser",
        "countOfTerminalHost"}},
      {"bare user",
       [] { return logger::Object("obj", User{}); },
       {"userId", "userOuterId", "userAccount", "userName", "userStatus", "authentication",
        "userOSProperty", "principalName", "loginConfig", "JobID", "AreaID", "isDeleted"}},
      {"full user",
       [] {
         // Setting encryption, extends property and both times adds userEncryption,
         // userExtendsProperty, createAt and updateAt; their places in the expected list fix where
         // each one sits.
         User u;
         u.UserEncryption = Encryption{.Algorithm = "md5", .Encrypted = "secretdigest"};
         u.ExtendsProperty = UserExtendsProperty{};
         u.CreateAt = u.UpdateAt = kSomeTime;
         return logger::Object("obj", u);
       },
       {"userId", "userOuterId", "userAccount", "userName", "userStatus", "authentication",
        "userEncryption", "userOSProperty", "userExtendsProperty", "createAt", "updateAt",
        "principalName", "loginConfig", "JobID", "AreaID", "isDeleted"}},
      {"user status", [] { return logger::Object("obj", UserStatus(1)); }, {"userStatusName"}},
      {"gender", [] { return logger::Object("obj", UserGender(2)); }, {"genderName"}},
      {"authentication",
       [] { return logger::Object("obj", Authentication{}); },
       {"authSource", "dataSource"}},
      {"os property without groups",
       [] { return logger::Object("obj", OSUserProperty{}); },
       {"gid", "homeDir", "shell", "uid"}},
      {"os property with groups",
       [] { return logger::Object("obj", OSUserProperty{.Groups = {"wheel"}}); },
       {"gid", "groups", "homeDir", "shell", "uid"}},
      {"empty extends property",
       [] { return logger::Object("obj", UserExtendsProperty{}); },
       {"gender"}},
      {"full extends property",
       [] {
         // Every text is given here, the birthday as an empty one, and all five appear before
         // gender; the empty case above writes gender alone.
         return logger::Object(
             "obj",
             UserExtendsProperty{
                 .Birthday = "", .Identity = "i", .Phone = "p", .Email = "e", .Fromid = "f"});
       },
       {"birthday", "identity", "phone", "email", "fromid", "gender"}},
      {"encryption",
       [] { return logger::Object("obj", Encryption{.Salt = "s"}); },
       {"algorithm", "encrypted", "salt"}},
      {"role group", [] { return logger::Object("obj", RoleGroup{}); }, {"id", "name"}},
      {"role link",
       [] { return logger::Object("obj", UserRoleGroupRelationship{}); },
       {"id", "subject_type", "subject_id", "object_id"}},
      {"user group",
       [] { return logger::Object("obj", UserGroup{}); },
       {"groupId", "groupName", "pid", "order", "pathId", "path", "createByUserId", "createTime",
        "comment", "dsname", "isDelete"}},
      {"group link",
       [] { return logger::Object("obj", UserGroupRelationship{}); },
       {"relationshipId", "userId", "groupId"}},
      {"organization link",
       [] { return logger::Object("obj", UserOrganizationRelationship{}); },
       {"relationId", "userId", "organizationId"}},
      {"empty user filter",
       [] { return logger::Object("obj", UserFilter{}); },
       {"sourceFilter", "status"}},
      {"full user filter",
       [] {
         // emplace engages the two optional id lists with empty vectors; both are still written,
         // so an engaged list counts as set even when it holds nothing.
         UserFilter f;
         f.FileterUid.emplace();
         f.OgranizationIds.emplace();
         f.UserGroupIds = std::vector<std::string>{"g"};
         // One chained assignment sets all four time bounds to the same nonzero time.
         f.FilterStartCreatedAt = f.FilterEndCreateAt = f.FilterStartUpdateAt =
             f.FilterEndUpdateAt = kSomeTime;
         return logger::Object("obj", f);
       },
       {"sourceFilter", "status", "uidFilter", "ogranizationIds", "userGroupIds",
        "filterStartCreatedAt", "filterEndCreatedAt", "filterStartUpdateAt", "filterEndUpdateAt"}},
      {"organization filter",
       [] { return logger::Object("obj", OrganizationFilter{.FilterEndUpdateAt = kSomeTime}); },
       {"sourceFilter", "status", "pid", "path", "name", "filterEndUpdateAt"}},
      {"user group filter",
       [] { return logger::Object("obj", UserGroupFilter{.FilterStartCreatedAt = kSomeTime}); },
       {"filterStartCreatedAt"}},
      {"terminal host filter",
       [] { return logger::Object("obj", TerminalHostFilter{.IsRoot = false}); },
       {"OrganizationId", "IsRoot"}},
      {"group link filter",
       [] { return logger::Object("obj", UserGroupRelationshipFilter{}); },
       {"user_ids", "user_group_ids"}},
      {"organization link filter",
       [] { return logger::Object("obj", UserOrgaqnizationRelationshipFilter{}); },
       {"user_ids", "organization_ids"}},
      {"terminal host",
       [] { return logger::Object("obj", TerminalHost{}); },
       {"id", "hostname", "ip", "devsn", "registry_status", "creation_time", "is_enable", "mac",
        "kernel", "client_version", "last_login_time", "operating_system", "OnlineStatus",
        "local_user_status", "login_user", "cpu_framework", "is_deleted"}},
      {"terminal group without time",
       [] { return logger::Object("obj", TerminalHostGroup{}); },
       {"groupId", "groupnName", "createByUserId", "comment", "order", "ds_name"}},
      {"terminal group with time",
       [] { return logger::Object("obj", TerminalHostGroup{.CreateAt = kSomeTime}); },
       {"groupId", "groupnName", "createByUserId", "comment", "createAt", "order", "ds_name"}},
      {"terminal group link",
       [] { return logger::Object("obj", TerminalGroupRelationship{}); },
       {"relationId", "terminalId", "groupId"}},
      {"terminal organization link",
       [] { return logger::Object("obj", TerminalOrganizationRelationship{}); },
       {"relationId", "terminalId", "organizationId"}},
      {"cpu framework",
       [] { return logger::Object("obj", CpuFrameworkInfo{}); },
       {"cpuframework_count", "cpuframework"}},
      {"online statistics",
       [] { return logger::Object("obj", OnlineStatisticInfo{}); },
       {"client_total", "client_avg_time"}},
      {"through response",
       [] { return logger::Object("obj", CommonThroughResponse{}); },
       {"success", "code", "message"}},
      {"create user request",
       [] { return logger::Object("obj", CreateUserRequestDTO{}); },
       {"userAccount", "password"}},
      {"user accounts",
       [] {
         // Each account becomes its own member, named by its index in the list; the outer-ids case
         // below uses the same member names.
         return logger::Object("obj", UserAccountsRequestDTO{.UserAccounts = {"a", "b"}});
       },
       {"useraccount[0]", "useraccount[1]"}},
      {"outer ids",
       [] { return logger::Object("obj", OuterIdsRequestDTO{.OuterIds = {"a"}}); },
       {"useraccount[0]"}},
      {"error code",
       [] { return logger::Object("obj", ErrCode(8)); },
       {"errCodeInt", "errCode", "errCodeInt64", "errCodeMessage", "errCodeErr"}},
  };
  // SCOPED_TRACE attaches the case name to any failure in this iteration, which tells the table's
  // entries apart in the report.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KeysOf(Logged(c.field())), c.keys);
  }
}

TEST(LogEncoderTest, SecretsAreMasked) {
  // A stored digest is masked when the digest record is logged, and a user shows only the
  // algorithm's name.
  const std::string digest = "900150983cd24fb0d6963f7d28e17f72";
  const auto enc =
      Logged(logger::Object("obj", Encryption{.Algorithm = "md5", .Encrypted = digest}));
  EXPECT_EQ(enc.at("encrypted"), logger::HideField(digest));
  // The literal fixes HideField's output for this 32-character digest: the first two and last two
  // characters, with eight stars between them.
  EXPECT_EQ(enc.at("encrypted"), "90********72");

  User u;
  u.UserEncryption = Encryption{.Algorithm = "sm3", .Encrypted = digest};
  const auto user = Logged(logger::Object("obj", u));
  EXPECT_EQ(user.at("userEncryption"), "sm3");
  // Searching the whole dump checks that the digest appears under no member at all, not only that
  // it is absent from userEncryption.
  EXPECT_EQ(user.dump().find(digest), std::string::npos);

  const auto req = Logged(logger::Object(
      "obj", CreateUserRequestDTO{.UserAccount = "alice", .Password = "Secret#Password1"}));
  EXPECT_EQ(req.at("userAccount"), "alice");
  // The password is masked while the account is written as given; the dump search again checks
  // that the clear text appears nowhere.
  EXPECT_EQ(req.at("password"), logger::HideField("Secret#Password1"));
  EXPECT_EQ(req.dump().find("Secret#Password1"), std::string::npos);
}

TEST(LogEncoderTest, Values) {
  UserFilter f;
  // Statuses are given out of numeric order; the expected dump keeps the given order and writes
  // each status as an object holding only its name.
  f.Status = {UserStatus(1), UserStatus(0)};
  f.SourceFilter = {"ds"};
  const auto filter = Logged(logger::Object("obj", f));
  EXPECT_EQ(filter.at("sourceFilter"), nlohmann::ordered_json({"ds"}));
  EXPECT_EQ(filter.at("status").dump(), R"([{"userStatusName":"启用"},{"userStatusName":"禁用"}])");

  const auto links =
      Logged(logger::Object("obj", UserGroupRelationshipFilter{.UserIds = {"a", "b"}}));
  // These relationship-filter lists are written as one comma-joined text, not as an array; an
  // empty list gives an empty text.
  EXPECT_EQ(links.at("user_ids"), "a,b");
  EXPECT_EQ(links.at("user_group_ids"), "");

  const auto code = Logged(logger::Object("obj", ErrCode(8)));
  // Compared as a whole dump, so member order, number types and texts all count: the int and int64
  // members differ (8 and 300008), and the wire code is the text form of the latter.
  EXPECT_EQ(code.dump(), R"({"errCodeInt":8,"errCode":"300008","errCodeInt64":300008,)"
                         R"("errCodeMessage":"用户不存在","errCodeErr":"user not exists"})");

  // Two results, one of them failing: both count toward total, only the failure counts toward
  // errCount and the map, so no member is written for "j".
  MultiError m;
  m.AddResult("k", ToError(ErrCode(19)));
  m.AddResult("j", Error());
  EXPECT_EQ(Logged(logger::Object("obj", MultiErrorRef{m})).dump(),
            R"({"total":2,"errCount":1,"errCode_k":"organization not exists"})");

  const auto status = Logged(logger::Object("obj", OrganizationStatus(1)));
  EXPECT_EQ(status.dump(), R"({"organizationStatus":1,"organizationStatusName":"已删除"})");
}

TEST(LogEncoderTest, RequestValuesAreWrittenByTheirExcerpt) {
  // One mebibyte of a single character; its excerpt must stay short, so every later check that
  // sees `cut` proves the full text was not written.
  const std::string huge(1 << 20, 'v');
  const std::string cut = Excerpt(huge);
  ASSERT_LT(cut.size(), 100u);

  Organization o;
  // Every text field gets the huge value and each is expected as the excerpt; Path stays empty
  // because it is written in full.
  o.ID = o.OuterID = o.Name = o.FullName = o.ParentId = o.CN = o.Comment = huge;
  o.CreateByUserId = o.CreateByUsername = o.FromID = huge;
  const auto org = Logged(logger::Object("obj", o));
  for (const char* key :
       {"organizationId", "outerId", "organizationName", "organizationFullName", "parentId",
        "createByUserId", "createByUsername", "cn", "comment", "fromID"}) {
    EXPECT_EQ(org.at(key), cut) << key;
  }

  // List items are excerpted one by one, so the short id passes unchanged next to the cut one.
  const auto items = Logged(logger::Object("obj", OuterIdsRequestDTO{.OuterIds = {"short", huge}}));
  EXPECT_EQ(items.dump(),
            nlohmann::ordered_json({{"useraccount[0]", "short"}, {"useraccount[1]", cut}}).dump());
  const std::vector<std::string> ids = {"short", huge};
  auto [log, sink] = logger::NewTestLogger(logger::Level::kDebug);
  // StringArrayView used on its own, parsed as plain json because only the array's contents are
  // compared.
  log.Info("m", logger::Array("ids", internal::StringArrayView{ids}));
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(sink->Lines()[0]).at("ids"), nlohmann::json({"short", cut}));

  // Two ids that share their excerpt still give members of distinct names.
  MultiError m;
  m.AddResult(huge, ToError(ErrCode(19)));
  // This key differs from the first only in its last character, so both share one excerpt and the
  // encoder must number the second name.
  m.AddResult(std::string(huge).replace(huge.size() - 1, 1, "w"), ToError(ErrCode(19)));
  EXPECT_EQ(KeysOf(Logged(logger::Object("obj", MultiErrorRef{m}))),
            (Keys{"total", "errCount", "errCode_" + cut, "errCode_" + cut + "#2"}));
}

}  // namespace
}  // namespace portix::entity
