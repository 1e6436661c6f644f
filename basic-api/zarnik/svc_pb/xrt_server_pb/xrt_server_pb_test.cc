// The identity-server schema and its route patterns.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "api/zarnik/svc/xrt_server/xrt_server.pb.h"
#include "basic-api/zarnik/common_pb/enum_text.h"
#include "basic-api/zarnik/schema_testing.h"
#include "basic-api/zarnik/svc_pb/xrt_server_pb/routes.h"

namespace portix::xrt_server_pb {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using zarnik::testing::DefaultJsonName;
using zarnik::testing::Hex;
namespace xrt = qzv::svc::xrt::server;

// Returns the identity-server schema from the generated pool, recording a failure when it is
// absent.
const FileDescriptor& File() {
  const FileDescriptor* f = DescriptorPool::generated_pool()->FindFileByName(
      "api/zarnik/svc/xrt_server/xrt_server.proto");
  EXPECT_NE(f, nullptr);
  return *f;
}

TEST(XrtServerSchemaTest, FileShape) {
  ASSERT_NE(xrt::DomainConfig::descriptor(), nullptr);
  const FileDescriptor& f = File();
  EXPECT_EQ(f.package(), "qzv.svc.xrt.server");
  std::vector<std::string> imports;
  for (int i = 0; i < f.dependency_count(); ++i) imports.push_back(f.dependency(i)->name());
  EXPECT_EQ(imports, (std::vector<std::string>{
                         "google/protobuf/timestamp.proto", "google/protobuf/empty.proto",
                         "google/api/annotations.proto", "api/zarnik/common/filter.proto",
                         "api/zarnik/common/healthy.proto", "api/zarnik/common/version.proto"}));
  EXPECT_EQ(f.message_type_count(), 27);
  EXPECT_EQ(f.enum_type_count(), 1);
  ASSERT_EQ(f.service_count(), 1);
  EXPECT_EQ(f.service(0)->full_name(), "qzv.svc.xrt.server.XrtServer");
  EXPECT_EQ(f.service(0)->method_count(), 18);
  // oneof_decl_count also counts the synthetic oneofs of proto3 optional fields, so no field here
  // uses optional either.
  for (int i = 0; i < f.message_type_count(); ++i) {
    EXPECT_EQ(f.message_type(i)->oneof_decl_count(), 0) << f.message_type(i)->name();
  }
  // Map fields appear as nested entry types named after the field with "Entry" appended.
  EXPECT_NE(xrt::AuthenticateUserRequest::descriptor()->FindNestedTypeByName("ExtendsInfoEntry"),
            nullptr);
  EXPECT_NE(xrt::BatchQueryUserRedirectPolicyResponse::descriptor()->FindNestedTypeByName(
                "UserRedirectPoliciesEntry"),
            nullptr);
}

TEST(XrtServerSchemaTest, ErrorCodes) {
  const auto* e = xrt::ErrorCode_descriptor();
  ASSERT_EQ(e->value_count(), 100);
  for (int i = 0; i < e->value_count(); ++i) EXPECT_EQ(e->value(i)->number(), i);
  struct Case {
    int number;
    std::string text;
  };
  // Numbers past the last value, including negative ones, come back as decimal text.
  const Case cases[] = {
      {0, "Ignored"},
      {13, "ErrCodeOfAddHBACRule"},
      {55, "ErrCodeOfRequestPasswordMinimumLifeGreaterThanPasswordMaximumLife"},
      {99, "ErrCodeOfServerTimeIncorrect"},
      {100, "100"},
      {-1, "-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(common_pb::EnumText(*e, c.number), c.text);
  }
}

TEST(XrtServerSchemaTest, HttpBindings) {
  // Lists the HTTP-annotated methods in declaration order. The GET bindings have an empty last
  // member, and all the others have "*".
  const std::vector<gateway::HttpBinding> want = {
      {"BatchRemoveDevicesFromDomainByActivateCode", "DELETE", "/xrt_server/device/code/batch",
       "*"},
      {"RemoveDevicesFromDomainByActivateCode", "DELETE", "/xrt_server/device/code/{activate_code}",
       "*"},
      {"ApplyExitDomainToken", "POST", "/xrt_server/token/device/exit_domain", "*"},
      {"QueryUserDomainControlPermissionConfig", "GET", "/xrt_server/config/domain_control", ""},
      {"QueryDomainConfig", "GET", "/xrt_server/config/domain", ""},
      {"ModifyUserDomainControlPermissionConfig", "PUT", "/xrt_server/config/domain_control", "*"},
      {"ModifyDomainConfig", "PUT", "/xrt_server/config/domain", "*"},
      {"ListSSODomains", "GET", "/xrt_server/sso/domains", ""},
      {"CreateSSODomain", "POST", "/xrt_server/sso/domains", "*"},
      {"DeleteSSODomain", "DELETE", "/xrt_server/sso/domains/{id}", "*"},
      {"AuthenticateUser", "POST", "/xrt_server/authenticate", "*"},
      {"ModifyUserPassword", "POST", "/xrt_server/change_password", "*"},
      {"QueryUserUsingCrossDomain", "GET", "/xrt_server/user_cross_domain", ""},
      {"Health", "GET", "/xrt_server/health", ""},
      {"Version", "GET", "/xrt_server/version", ""},
  };
  const auto& service = *File().service(0);
  // HttpBindings skips methods without an HTTP annotation, which is why 18 methods yield 15
  // bindings.
  EXPECT_EQ(gateway::HttpBindings(service), want);
  // The last three methods exist only as gRPC methods.
  for (int i = 15; i < 18; ++i) {
    SCOPED_TRACE(service.method(i)->name());
    // Zero-size options show that these methods carry no annotation at all.
    EXPECT_EQ(service.method(i)->options().ByteSizeLong(), 0u);
  }
  EXPECT_EQ(service.method(17)->name(), "QueryUserRedirectPolicy");
  EXPECT_EQ(service.method(17)->output_type(), xrt::UserRedirectPolicy::descriptor());
}

TEST(XrtServerSchemaTest, RoutePatternsCompileOnceInBindingOrder) {
  // An Error that tests false means success.
  ASSERT_FALSE(InitRoutePatterns());
  const std::vector<gateway::Route>& routes = RoutePatterns();
  ASSERT_EQ(routes.size(), 15u);
  const gateway::Route* first = routes.data();
  ASSERT_FALSE(InitRoutePatterns());  // a second call changes nothing
  // The same buffer address shows that the second call did not rebuild the vector.
  EXPECT_EQ(RoutePatterns().data(), first);

  struct Case {
    size_t index;
    std::string path;
    std::optional<gateway::Pattern::Captures> want;
  };
  // Match returns the captured variables by name, empty captures for a literal path, and nullopt
  // on no match. A single variable does not capture across a '/'.
  const Case cases[] = {
      {1, "/xrt_server/device/code/AC-1", gateway::Pattern::Captures{{"activate_code", "AC-1"}}},
      {1, "/xrt_server/device/code/a/b", std::nullopt},
      {0, "/xrt_server/device/code/batch", gateway::Pattern::Captures{}},
      {9, "/xrt_server/sso/domains/7", gateway::Pattern::Captures{{"id", "7"}}},
      {12, "/xrt_server/user_cross_domain", gateway::Pattern::Captures{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(routes[c.index].pattern.Match(c.path), c.want);
    // No template has a ":verb" suffix, so every verb is empty.
    EXPECT_EQ(routes[c.index].pattern.verb(), "");
  }
}

TEST(XrtServerSchemaTest, CompileErrorNamesTheBinding) {
  // The second template has no leading slash and no closing brace, and it comes after a valid one.
  const gateway::HttpBinding bad[] = {
      {"Health", "GET", "/xrt_server/health", ""},
      {"Broken", "GET", "xrt_server/{id", ""},
  };
  Result<std::vector<gateway::Route>> routes = gateway::CompileRoutes(bad);
  ASSERT_FALSE(routes.has_value());
  // The message names the HTTP verb, the template and the method, so a maintainer can find the
  // failing binding.
  EXPECT_NE(routes.error().message().find("GET xrt_server/{id of Broken"), std::string::npos)
      << routes.error().message();
}

TEST(XrtServerSchemaTest, WireBytes) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  xrt::ModifyDomainConfigRequest only_ip;
  // A wrapper set to its default value is still present and is written.
  only_ip.mutable_use_client_ip()->set_value(false);
  xrt::ModifyDomainConfigRequest abbr;
  abbr.mutable_abbr()->set_value("q");
  xrt::RemoveDevicesFromDomainByActivateCodeRequest code;
  code.set_activate_code("A");
  const Case cases[] = {
      {"empty request", xrt::ListSSODomainsRequest().SerializeAsString(), ""},
      {"empty response", xrt::DeleteSSODomainResponse().SerializeAsString(), ""},
      {"false flag present", only_ip.SerializeAsString(), "42 00"},
      {"text wrapper uses field 2", abbr.SerializeAsString(), "0a 03 12 01 71"},
      {"activate code", code.SerializeAsString(), "0a 01 41"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(c.bytes), c.want);
  }
  xrt::ModifyDomainConfigRequest read;
  ASSERT_TRUE(read.ParseFromString(only_ip.SerializeAsString()));
  EXPECT_TRUE(read.has_use_client_ip());
  // Only the wrapper that was set reads back as present, so the absence of the others survives the
  // round trip.
  EXPECT_FALSE(read.has_abbr() || read.has_offline_login_validity_hours() ||
               read.has_auto_join_domain_account() || read.has_exit_domain_token_validity_days() ||
               read.has_add_terminal_access_rule_for_join_domain_account_groups() ||
               read.has_duplicate_join_domain_allowed() || read.has_save_user_login_info());
}

}  // namespace
}  // namespace portix::xrt_server_pb
