// The Kerberos service schema as the runtime sees it.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "api/zarnik/svc/krb5/krb5.grpc.pb.h"
#include "api/zarnik/svc/krb5/krb5.pb.h"
#include "basic-api/zarnik/common_pb/enum_text.h"
#include "basic-api/zarnik/schema_testing.h"

namespace portix::krb5_pb {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using zarnik::testing::DefaultJsonName;
using zarnik::testing::Hex;
namespace krb5 = qzv::svc::krb5;

// Counts m itself plus all its nested messages, recursively. Map fields show up as synthesized
// nested entry types, so a message with one map field and nothing else nested counts 2.
int CountMessages(const google::protobuf::Descriptor& m) {
  int n = 1;
  for (int i = 0; i < m.nested_type_count(); ++i) n += CountMessages(*m.nested_type(i));
  return n;
}

// Looks the schema up by its path in the generated pool. A missing file records a failure rather
// than stopping the test, because ASSERT cannot be used in a function that returns a reference.
const FileDescriptor& File() {
  const FileDescriptor* f =
      DescriptorPool::generated_pool()->FindFileByName("api/zarnik/svc/krb5/krb5.proto");
  EXPECT_NE(f, nullptr);
  return *f;
}

TEST(Krb5SchemaTest, FileShape) {
  // Touching a generated descriptor first makes sure the file's generated code is registered in
  // the pool before File() looks it up by path.
  ASSERT_NE(krb5::DomainConfig::descriptor(), nullptr);
  const FileDescriptor& f = File();
  EXPECT_EQ(f.package(), "qzv.svc.krb5");
  std::vector<std::string> imports;
  for (int i = 0; i < f.dependency_count(); ++i) imports.push_back(f.dependency(i)->name());
  // The comparison includes order, so reordering the imports in the schema fails here too.
  EXPECT_EQ(imports, (std::vector<std::string>{
                         "google/protobuf/timestamp.proto", "google/protobuf/empty.proto",
                         "api/zarnik/common/filter.proto", "api/zarnik/common/errors.proto",
                         "api/zarnik/common/request.proto", "api/zarnik/common/healthy.proto",
                         "api/zarnik/common/version.proto"}));
  EXPECT_EQ(f.enum_type_count(), 1);
  EXPECT_EQ(f.message_type_count(), 57);
  // Sums CountMessages over the top-level messages, so nested types are counted as well.
  int all = 0;
  for (int i = 0; i < f.message_type_count(); ++i) all += CountMessages(*f.message_type(i));
  EXPECT_EQ(all, 62);  // with the five map entries
  EXPECT_EQ(f.extension_count(), 0);
  // ASSERT rather than EXPECT, because service(0) and service(1) are dereferenced right below.
  ASSERT_EQ(f.service_count(), 2);
  EXPECT_EQ(f.service(0)->full_name(), "qzv.svc.krb5.KerberosCommandLineToolsService");
  EXPECT_EQ(f.service(0)->method_count(), 8);
  EXPECT_EQ(f.service(1)->full_name(), "qzv.svc.krb5.KerberosUserService");
  EXPECT_EQ(f.service(1)->method_count(), 26);
  // Placement in the file fixes each message's index path.
  EXPECT_EQ(krb5::DomainConfig::descriptor()->index(), 0);
  // index() is the zero-based position among top-level messages, so 56 is the last of the 57.
  EXPECT_EQ(krb5::UserPasswordState::descriptor()->index(), 17);
  EXPECT_EQ(krb5::BatchLockUsersAuthenticationStateRequest::descriptor()->index(), 56);
  // The only file option places the generated code.
  google::protobuf::FileDescriptorProto proto;
  // Copying into a FileDescriptorProto exposes the file options as a message that can be read and
  // reserialized.
  f.CopyTo(&proto);
  const std::string& place = proto.options().go_package();
  // A go_package value may carry a ";name" suffix, so only the part before the semicolon is
  // checked. When there is no ';', find gives npos and substr keeps the whole string.
  EXPECT_TRUE(place.substr(0, place.find(';')).ends_with("basic-api/zarnik/svc_pb/krb5_pb"))
      << place;
  // Rebuilding options with just go_package and comparing the bytes shows that no other file
  // option is set.
  google::protobuf::FileOptions only_place;
  only_place.set_go_package(place);
  EXPECT_EQ(proto.options().SerializeAsString(), only_place.SerializeAsString());
}

TEST(Krb5SchemaTest, SubErrorCodes) {
  const auto* e = krb5::Krb5SubErrorCode_descriptor();
  // ASSERT because the loop indexes values. Together with the loop, it requires the numbers to run
  // densely from 0 to 40.
  ASSERT_EQ(e->value_count(), 41);
  for (int i = 0; i < e->value_count(); ++i) EXPECT_EQ(e->value(i)->number(), i);
  struct Case {
    int number;
    std::string text;
  };
  // The last two numbers are outside the declared range, and EnumText returns them as decimal
  // text.
  const Case cases[] = {
      {0, "Ignored"},
      {15, "RequestDomainOptionalConfigKAdminOrKPasswdShouldAtLeaseOneNotEmpty"},
      {34, "CannotContactKDCOrKPasswdServer"},
      {40, "PrincipalIsExpired"},
      {41, "41"},
      {1000, "1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(common_pb::EnumText(*e, c.number), c.text);
  }
}

TEST(Krb5SchemaTest, MethodsAreUnaryWithEmptyOptionsAndFixedPaths) {
  struct Case {
    std::string method;  // full name
    std::string input;
    std::string output;
  };
  const Case cases[] = {
      {"qzv.svc.krb5.KerberosCommandLineToolsService.PrincipalAuthenticationByKeytab",
       "qzv.svc.krb5.PrincipalAuthenticationByKeytabRequest",
       "qzv.svc.krb5.PrincipalAuthenticationByKeytabResponse"},
      {"qzv.svc.krb5.KerberosUserService.ModifyUserPasswordState",
       "qzv.svc.krb5.ModifyUserPasswordStateRequest", "google.protobuf.Empty"},
      {"qzv.svc.krb5.KerberosUserService.QueryDefaultUserPasswordPolicy", "google.protobuf.Empty",
       "qzv.svc.krb5.PasswordPolicy"},
      {"qzv.svc.krb5.KerberosUserService.ModifyDefaultUserPasswordPolicy",
       "qzv.svc.krb5.ModifyPasswordPolicy", "google.protobuf.Empty"},
      {"qzv.svc.krb5.KerberosUserService.QueryUserAuthenticationState",
       "qzv.svc.krb5.QueryUserAuthenticationStateRequest", "qzv.svc.krb5.UserAuthenticationState"},
      {"qzv.svc.krb5.KerberosUserService.Health", "google.protobuf.Empty",
       "qzv.common.HealthyResponse"},
      {"qzv.svc.krb5.KerberosUserService.Version", "google.protobuf.Empty",
       "qzv.common.VersionInfo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // Methods are looked up by "package.Service.Method" in the generated pool. A missing method
    // stops only the current case.
    const auto* m = DescriptorPool::generated_pool()->FindMethodByName(c.method);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->input_type()->full_name(), c.input);
    EXPECT_EQ(m->output_type()->full_name(), c.output);
  }
  // Walks every method of both services, not just the sampled ones above.
  for (int s = 0; s < File().service_count(); ++s) {
    const auto* svc = File().service(s);
    for (int i = 0; i < svc->method_count(); ++i) {
      const auto* m = svc->method(i);
      SCOPED_TRACE(m->full_name());
      EXPECT_FALSE(m->client_streaming() || m->server_streaming());
      google::protobuf::MethodDescriptorProto proto;
      m->CopyTo(&proto);
      // The method has an options message, but it serializes to zero bytes, so no option is set on
      // any method.
      EXPECT_TRUE(proto.has_options());
      EXPECT_EQ(proto.options().ByteSizeLong(), 0u);
    }
  }
  // The stub calls each method on the path "/<service>/<method>".
  EXPECT_STREQ(krb5::KerberosUserService::service_full_name(), "qzv.svc.krb5.KerberosUserService");
}

TEST(Krb5SchemaTest, OneofsAndNumbering) {
  struct Case {
    std::string field;
    int number;
    std::string oneof;  // "" when not in a oneof
  };
  const Case cases[] = {
      {"qzv.svc.krb5.ModifyUserPasswordState.password_expired_time", 3, "expiration"},
      {"qzv.svc.krb5.ModifyUserPasswordState.password_never_expired", 4, "expiration"},
      {"qzv.svc.krb5.ChangeUserPasswordExpirationRequest.never_expired", 2, "expiration"},
      {"qzv.svc.krb5.ChangeUserPasswordExpirationRequest.expired_time", 3, "expiration"},
      {"qzv.svc.krb5.UserPasswordState.password_never_expired", 4, ""},
      {"qzv.svc.krb5.ModifyPasswordPolicy.maximum_password_expiration", 3, ""},
      {"qzv.svc.krb5.ModifyPasswordPolicy.forbidden_seq_characters", 18, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const FieldDescriptor* f = DescriptorPool::generated_pool()->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->number(), c.number);
    // real_containing_oneof skips the synthetic oneof that proto3 optional fields get, so such a
    // field yields "" here just like a plain field.
    EXPECT_EQ(f->real_containing_oneof() ? f->real_containing_oneof()->name() : "", c.oneof);
  }
  // The policy change declares fields 3 to 18 only.
  const auto* modify = krb5::ModifyPasswordPolicy::descriptor();
  // Fields 3 to 18 make 18 - 3 + 1 = 16, so no other number can be declared.
  EXPECT_EQ(modify->field_count(), 16);
  EXPECT_EQ(modify->FindFieldByNumber(1), nullptr);
  EXPECT_EQ(modify->FindFieldByNumber(2), nullptr);
  // The locked-user record counts failures as int32, while the authentication state below uses
  // int64.
  EXPECT_EQ(
      krb5::AuthenticationStateLockedUser::descriptor()->FindFieldByName("fail_count")->type(),
      FieldDescriptor::TYPE_INT32);
  EXPECT_EQ(krb5::UserAuthenticationState::descriptor()->FindFieldByName("fail_auth_times")->type(),
            FieldDescriptor::TYPE_INT64);
  EXPECT_EQ(
      krb5::PasswordPolicy::descriptor()->FindFieldByName("force_change_password_on_next_login"),
      nullptr);
  // The first declared field's JSON name equals the default conversion of its name, so it has no
  // custom json_name.
  EXPECT_EQ(DefaultJsonName("force_change_password_on_next_login"),
            krb5::UserPasswordState::descriptor()->field(0)->json_name());
  EXPECT_EQ(krb5::DomainConfig::descriptor()->field(1)->json_name(), "kdcList");
}

TEST(Krb5SchemaTest, WireBytes) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  krb5::ChangeUserPasswordExpirationRequest never_false;
  // Setting a oneof member selects it even at false, so it is written although its value is the
  // default.
  never_false.set_never_expired(false);
  krb5::ModifyUserPasswordState state;
  // Calling mutable_ on a message field makes it present with default contents, so it encodes as
  // an empty submessage.
  state.mutable_force_change_password_on_next_login();  // present, false
  state.mutable_password_never_expired()->set_value(true);
  krb5::ModifyPasswordPolicy policy;
  // Likewise, a wrapper that holds 0 is still written, because the wrapper itself is present.
  policy.mutable_minimum_password_length()->set_number(0);
  krb5::CreateUserRequest create;
  create.set_username("u");
  create.set_reset_on_principal_exists(true);
  const Case cases[] = {
      {"all zero values encode to nothing", krb5::PasswordPolicy().SerializeAsString(), ""},
      {"no-field response", krb5::BatchModifyUserPasswordStateResponse().SerializeAsString(), ""},
      {"set oneof member is written at its zero value", never_false.SerializeAsString(), "10 00"},
      {"wrappers in a change record", state.SerializeAsString(), "0a 00 22 02 08 01"},
      {"number wrapper holding 0", policy.SerializeAsString(), "2a 00"},
      {"create user", create.SerializeAsString(), "0a 01 75 28 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Hex renders the bytes as lower-case two-digit pairs separated by single spaces, as the
    // expected strings show.
    EXPECT_EQ(Hex(c.bytes), c.want);
  }
}

TEST(Krb5SchemaTest, OneofKeepsTheMemberReadLast) {
  krb5::ModifyUserPasswordState s;
  s.mutable_password_expired_time()->set_seconds(5);
  s.mutable_password_never_expired()->set_value(true);
  // Setting the second member of the oneof cleared the first.
  EXPECT_FALSE(s.has_password_expired_time());
  EXPECT_EQ(s.expiration_case(), krb5::ModifyUserPasswordState::kPasswordNeverExpired);

  // Both members on the wire: the later one wins.
  const std::string wire("\x1a\x02\x08\x05\x22\x02\x08\x01", 8);
  krb5::ModifyUserPasswordState read;
  ASSERT_TRUE(read.ParseFromString(wire));
  // When parsing, the member read later replaces the earlier one, and the cleared member reads
  // back at its default.
  EXPECT_EQ(read.expiration_case(), krb5::ModifyUserPasswordState::kPasswordNeverExpired);
  EXPECT_TRUE(read.password_never_expired().value());
  EXPECT_EQ(read.password_expired_time().seconds(), 0);

  krb5::ChangeUserPasswordExpirationRequest r;
  // The member is on the wire at false, yet the case is still set, because a oneof tracks
  // presence.
  ASSERT_TRUE(r.ParseFromString(std::string("\x10\x00", 2)));
  EXPECT_EQ(r.expiration_case(), krb5::ChangeUserPasswordExpirationRequest::kNeverExpired);
}

TEST(Krb5SchemaTest, MapsAndUnknownFields) {
  // The same key twice keeps the value read last.
  krb5::BatchResetUserPasswordResponse r;
  const std::string wire(
      "\x12\x07\x0a\x01k\x12\x02\x10\x01"
      "\x12\x07\x0a\x01k\x12\x02\x10\x02",
      18);
  ASSERT_TRUE(r.ParseFromString(wire));
  // A size of 1 shows the repeated key replaced its entry instead of adding a second one.
  ASSERT_EQ(r.errors_details().size(), 1u);
  EXPECT_EQ(r.errors_details().at("k").sub_code(), 2);

  // Field 9 is not declared: kept and written back.
  const std::string unknown("\x0a\x01p\x48\x07", 5);
  krb5::QueryUserPasswordStateRequest q;
  ASSERT_TRUE(q.ParseFromString(unknown));
  EXPECT_EQ(q.principal_name(), "p");
  EXPECT_EQ(q.SerializeAsString(), unknown);
}

}  // namespace
}  // namespace portix::krb5_pb
