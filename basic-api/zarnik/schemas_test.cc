// Registration of every schema the program carries.
#include "basic-api/zarnik/schemas.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "basic-api/zarnik/svc_pb/xrt_server_pb/routes.h"

namespace portix::zarnik {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// Counts a message with its nested (map entry) messages.
int CountMessages(const google::protobuf::Descriptor& m) {
  // Counts the message itself plus all nested messages recursively, which includes generated
  // map-entry types.
  int n = 1;
  for (int i = 0; i < m.nested_type_count(); ++i) n += CountMessages(*m.nested_type(i));
  return n;
}

// Checks each listed file's package, type counts and services against fixed numbers, so any schema
// change must update this table.
TEST(RegisterSchemasTest, EveryFileIsFoundByPathWithItsTypes) {
  ASSERT_FALSE(RegisterSchemas());
  // The second call hits the static flag and returns success without touching the pool again.
  ASSERT_FALSE(RegisterSchemas());  // a second call returns at once

  struct Case {
    std::string path;
    std::string package;
    int messages;  // all message types, nested ones included
    int enums;     // all enum types, nested ones included
    int services;
    int methods;
  };
  const Case cases[] = {
      {"google/api/http.proto", "google.api", 2, 0, 0, 0},
      {"google/api/annotations.proto", "google.api", 0, 0, 0, 0},
      {"api/zarnik/common/version.proto", "qzv.common", 1, 0, 0, 0},
      {"api/zarnik/common/request.proto", "qzv.common", 2, 0, 0, 0},
      {"api/zarnik/common/common.proto", "qzv.common", 1, 1, 0, 0},
      {"api/zarnik/common/healthy.proto", "qzv.common", 1, 1, 0, 0},
      {"api/zarnik/common/errors.proto", "qzv.common", 9, 1, 0, 0},
      {"api/zarnik/common/batch.proto", "qzv.common", 3, 0, 0, 0},
      {"api/zarnik/common/filter.proto", "qzv.common", 11, 2, 0, 0},
      {"api/zarnik/svc/krb5/krb5.proto", "qzv.svc.krb5", 62, 1, 2, 34},
      {"api/zarnik/svc/xrt_server/xrt_server.proto", "qzv.svc.xrt.server", 29, 1, 1, 18},
      {"api/zarnik/svc/cascading/cascading.proto", "zarnik.qzv.cascading", 96, 6, 1, 36},
  };
  // The list and the table must agree in both length and order, because row i is compared with
  // SchemaFiles()[i].
  ASSERT_EQ(SchemaFiles().size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.path);
    EXPECT_EQ(SchemaFiles()[i], c.path);
    const FileDescriptor* f = DescriptorPool::generated_pool()->FindFileByName(c.path);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), c.package);
    int messages = 0;
    // Enums are counted at file level plus those declared directly in top-level messages; enums
    // inside deeper nested messages are not counted.
    int enums = f->enum_type_count();
    for (int m = 0; m < f->message_type_count(); ++m) {
      messages += CountMessages(*f->message_type(m));
      enums += f->message_type(m)->enum_type_count();
      // Each type is registered under its full name.
      EXPECT_EQ(
          DescriptorPool::generated_pool()->FindMessageTypeByName(f->message_type(m)->full_name()),
          f->message_type(m));
    }
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(enums, c.enums);
    EXPECT_EQ(f->service_count(), c.services);
    int methods = 0;
    for (int s = 0; s < f->service_count(); ++s) methods += f->service(s)->method_count();
    EXPECT_EQ(methods, c.methods);
    // Every file a schema imports comes earlier in the list.
    for (int d = 0; d < f->dependency_count(); ++d) {
      const std::string& dep = f->dependency(d)->name();
      // Protobuf's own well-known types are outside the list, so only the program's own imports
      // are order-checked.
      if (dep.starts_with("google/protobuf/")) continue;
      auto pos = std::find(SchemaFiles().begin(), SchemaFiles().end(), dep);
      ASSERT_NE(pos, SchemaFiles().end()) << dep;
      // An import's index must be lower than the importing file's index.
      EXPECT_LT(static_cast<size_t>(pos - SchemaFiles().begin()), i) << dep;
    }
  }
  // After registration the xrt_server route table holds 15 compiled patterns.
  EXPECT_EQ(xrt_server_pb::RoutePatterns().size(), 15u);
}

// The generated factory must yield a prototype for each detail type looked up by its full name, so
// a detail can be unpacked with only that name in hand.
TEST(RegisterSchemasTest, ErrorDetailsUnpackByFullName) {
  ASSERT_FALSE(RegisterSchemas());
  // The remote error parser unpacks details by the type URL's full name.
  for (const char* name : {"qzv.common.ErrorMessage", "qzv.common.ErrorDetail"}) {
    SCOPED_TRACE(name);
    const auto* d = DescriptorPool::generated_pool()->FindMessageTypeByName(name);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(google::protobuf::MessageFactory::generated_factory()->GetPrototype(d), nullptr);
  }
}

}  // namespace
}  // namespace portix::zarnik
