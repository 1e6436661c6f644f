// The shared message schema as the runtime sees it: files, types, field numbers, JSON names and
// wire bytes that peers depend on.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "api/zarnik/common/batch.pb.h"
#include "api/zarnik/common/common.pb.h"
#include "api/zarnik/common/errors.pb.h"
#include "api/zarnik/common/filter.pb.h"
#include "api/zarnik/common/healthy.pb.h"
#include "api/zarnik/common/request.pb.h"
#include "api/zarnik/common/version.pb.h"
#include "basic-api/zarnik/common_pb/enum_text.h"
#include "basic-api/zarnik/schema_testing.h"

namespace portix::common_pb {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using zarnik::testing::DefaultJsonName;
using zarnik::testing::Hex;

// Collects top-level names only, in declaration order; `messages` selects message types, otherwise
// enum types, so nested map-entry types never appear.
std::vector<std::string> Names(const FileDescriptor& f, bool messages) {
  std::vector<std::string> out;
  int n = messages ? f.message_type_count() : f.enum_type_count();
  for (int i = 0; i < n; ++i)
    out.push_back(messages ? f.message_type(i)->name() : f.enum_type(i)->name());
  return out;
}

// Returns the direct imports as paths, in declaration order; imports of imports are not followed.
std::vector<std::string> Imports(const FileDescriptor& f) {
  std::vector<std::string> out;
  for (int i = 0; i < f.dependency_count(); ++i) out.push_back(f.dependency(i)->name());
  return out;
}

// Comparing whole vectors means that any added, removed or reordered import or top-level type
// fails its row.
TEST(CommonSchemaTest, FilesDeclareTheirImportsEnumsAndMessagesInOrder) {
  struct Case {
    std::string path;
    std::vector<std::string> imports;
    std::vector<std::string> enums;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"api/zarnik/common/version.proto", {}, {}, {"VersionInfo"}},
      {"api/zarnik/common/request.proto",
       {"google/protobuf/duration.proto"},
       {},
       {"RequestInfo", "PagingConfig"}},
      {"api/zarnik/common/common.proto", {}, {"EntityType"}, {"EntityInfo"}},
      {"api/zarnik/common/healthy.proto",
       {"google/protobuf/duration.proto", "google/protobuf/timestamp.proto"},
       {},
       {"HealthyResponse"}},
      {"api/zarnik/common/batch.proto",
       {"api/zarnik/common/errors.proto"},
       {},
       {"BatchOperationWithUniqueKeyRequest", "BatchOperationWithUniqueKeyAndNoResultResponse"}},
      {"api/zarnik/common/filter.proto",
       {"google/protobuf/timestamp.proto"},
       {"FilterCombinationType"},
       {"TimeRangeFilter", "KeywordFilter", "NumberRangeFilter", "OptionalNumber", "OptionalBool",
        "OptionalString", "OptionalStringArray", "OptionalNumberArray", "OptionalMapStringString",
        "ExpiredTimestamp"}},
      {"api/zarnik/common/errors.proto",
       {"google/protobuf/timestamp.proto", "google/protobuf/duration.proto",
        "google/protobuf/any.proto", "api/zarnik/common/request.proto"},
       {"ErrorCode"},
       {"ErrorMessage", "ErrorDetail", "BadRequestErrMessage", "MiddlewareUnreachableErrMessage",
        "InvokeDependServiceErrorErrMessage", "ObjectNotExistsErrMessage", "TimeoutErrMessage",
        "UnimplementedErrMessage", "ExecuteDatabaseErrorErrMessage"}},
  };
  // Referencing one type per file keeps the files linked in.
  ASSERT_NE(qzv::common::VersionInfo::descriptor(), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A path is findable only if its generated file is linked into the test binary.
    const FileDescriptor* f = DescriptorPool::generated_pool()->FindFileByName(c.path);
    ASSERT_NE(f, nullptr) << "not registered";
    EXPECT_EQ(f->package(), "qzv.common");
    EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(Imports(*f), c.imports);
    EXPECT_EQ(Names(*f, false), c.enums);
    EXPECT_EQ(Names(*f, true), c.messages);
    EXPECT_EQ(f->service_count(), 0);
    EXPECT_EQ(f->extension_count(), 0);
    // Every field is singular or repeated, without oneofs or options, and its JSON name is the
    // default lower camel case.
    for (int i = 0; i < f->message_type_count(); ++i) {
      const auto* m = f->message_type(i);
      EXPECT_EQ(m->oneof_decl_count(), 0) << m->full_name();
      for (int j = 0; j < m->field_count(); ++j) {
        const FieldDescriptor* fd = m->field(j);
        // Only message-typed singular fields may track presence, so a proto3 `optional` scalar
        // fails here; presence of a scalar is carried by the Optional* wrapper messages.
        EXPECT_FALSE(fd->has_presence() && !fd->message_type()) << fd->full_name();
        // A custom `json_name` on any field would make this differ from the default form.
        EXPECT_EQ(fd->json_name(), DefaultJsonName(fd->name())) << fd->full_name();
      }
    }
  }
}

// The values must be numbered 0, 1, 2, … in declaration order, so names[i] is the name of number
// i.
TEST(CommonSchemaTest, EnumValuesByNumber) {
  struct Case {
    std::string full_name;
    std::vector<std::string> names;  // index = number
  };
  const Case cases[] = {
      {"qzv.common.ErrorCode",
       {"Succeed", "BadRequest", "ServerInternal", "MiddlewareUnreachable",
        "InvokeDependServiceError", "Unimplemented", "ObjectNotExists", "ExecuteDatabaseError",
        "NoAccessPermission", "Timeout", "FileAccessError", "FileWriteError"}},
      {"qzv.common.EntityType",
       {"EntityTypeTerminal", "EntityTypeTerminalGroup", "EntityTypeTerminalOrganization",
        "EntityTypeGlobalTerminal", "EntityTypeUser", "EntityTypeUserGroup",
        "EntityTypeUserOgranization", "EntityTypeGlobalUser"}},
      {"qzv.common.FilterCombinationType", {"FilterCombinationTypeAnd", "FilterCombinationTypeOr"}},
      {"qzv.common.KeywordFilter.MatchMode",
       {"FullMatch", "PrefixSearch", "SuffixSearch", "FullSearch"}},
      {"qzv.common.HealthyResponse.Status", {"Unhealthy", "Healthy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.full_name);
    const auto* e = DescriptorPool::generated_pool()->FindEnumTypeByName(c.full_name);
    ASSERT_NE(e, nullptr);
    // The count check keeps `c.names[i]` in range and catches an appended value.
    ASSERT_EQ(e->value_count(), static_cast<int>(c.names.size()));
    for (int i = 0; i < e->value_count(); ++i) {
      EXPECT_EQ(e->value(i)->number(), i);
      EXPECT_EQ(e->value(i)->name(), c.names[i]);
    }
  }
}

// Each row checks a field's number, JSON name, repetition, packing and map shape together.
TEST(CommonSchemaTest, UnusualFields) {
  struct Case {
    std::string field;  // full name
    int number;
    std::string json_name;
    bool repeated;
    bool packed;
    bool map;
  };
  const Case cases[] = {
      // The wrapped text is field 2; the message has no field 1.
      {"qzv.common.OptionalString.value", 2, "value", false, false, false},
      {"qzv.common.OptionalNumber.number", 1, "number", false, false, false},
      {"qzv.common.OptionalNumberArray.value", 1, "value", true, true, false},
      {"qzv.common.OptionalStringArray.value", 1, "value", true, false, false},
      {"qzv.common.OptionalMapStringString.value", 1, "value", true, false, true},
      {"qzv.common.BatchOperationWithUniqueKeyAndNoResultResponse.errors_details", 4,
       "errorsDetails", true, false, true},
      {"qzv.common.ExpiredTimestamp.never_expired", 1, "neverExpired", false, false, false},
      {"qzv.common.ErrorMessage.internal_error_code", 6, "internalErrorCode", false, false, false},
      {"qzv.common.ErrorMessage.error_message", 5, "errorMessage", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const FieldDescriptor* f = DescriptorPool::generated_pool()->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->number(), c.number);
    EXPECT_EQ(f->json_name(), c.json_name);
    // In proto3, repeated numbers are packed by default, repeated strings cannot be packed, and a
    // map also reports itself as repeated.
    EXPECT_EQ(f->is_repeated(), c.repeated);
    EXPECT_EQ(f->is_packed(), c.packed);
    EXPECT_EQ(f->is_map(), c.map);
  }
  // OptionalStringIgnoresFieldOneButKeepsIt depends on field 1 staying unassigned here.
  EXPECT_EQ(qzv::common::OptionalString::descriptor()->FindFieldByNumber(1), nullptr);
  // A map is backed by a generated entry message with the key as field 1 and the value as field 2;
  // here the value is a full ErrorMessage.
  const auto* entry = qzv::common::BatchOperationWithUniqueKeyAndNoResultResponse::descriptor()
                          ->FindNestedTypeByName("ErrorsDetailsEntry");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->map_key()->number(), 1);
  EXPECT_EQ(entry->map_value()->number(), 2);
  EXPECT_EQ(entry->map_value()->message_type(), qzv::common::ErrorMessage::descriptor());
  EXPECT_NE(qzv::common::OptionalMapStringString::descriptor()->FindNestedTypeByName("ValueEntry"),
            nullptr);
}

// Each tag byte is the field number × 8 plus the wire type (0 for varint, 2 for length-delimited);
// for example 0x0a is field 1 and 0x12 is field 2, both length-delimited.
TEST(CommonSchemaTest, WireBytes) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  qzv::common::NumberRangeFilter zero_min;
  // Creating the submessage without setting anything serializes it as field 1 with length 0, which
  // is "0a 00".
  zero_min.mutable_min();  // present, holding 0
  qzv::common::OptionalString empty_text;
  // In proto3 an empty string is the default and is not written, so the wrapper contributes no
  // bytes.
  empty_text.set_value("");
  qzv::common::OptionalString text;
  text.set_value("ab");
  qzv::common::OptionalNumberArray numbers;
  numbers.add_value(1);
  numbers.add_value(2);
  // 300 takes two varint bytes: its low seven bits, 44, plus the continuation bit give 0xac, then
  // 300 >> 7 = 2. The 4-byte run gives "0a 04".
  numbers.add_value(300);
  qzv::common::ErrorMessage err;
  // Timeout is number 9, so the code encodes as 08 09; 15 encodes as 10 0f; "m" is field 3, length
  // 1, byte 6d.
  err.set_code(qzv::common::Timeout);
  err.set_sub_code(15);
  err.set_message("m");
  qzv::common::PagingConfig page;
  // A proto3 scalar set to 0 is not written; 150 = 128 + 22 encodes as varint 96 01 under field 2.
  page.set_offset(0);
  page.set_limit(150);
  const Case cases[] = {
      {"absent wrapper is not written", qzv::common::NumberRangeFilter().SerializeAsString(), ""},
      {"present zero wrapper is an empty record", zero_min.SerializeAsString(), "0a 00"},
      {"a wrapper of empty text has no bytes of its own", empty_text.SerializeAsString(), ""},
      {"wrapped text is field 2", text.SerializeAsString(), "12 02 61 62"},
      {"repeated numbers are packed", numbers.SerializeAsString(), "0a 04 01 02 ac 02"},
      {"error record", err.SerializeAsString(), "08 09 10 0f 1a 01 6d"},
      {"zero offset is left out", page.SerializeAsString(), "10 96 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing hex text makes a failure show readable bytes.
    EXPECT_EQ(Hex(c.bytes), c.want);
  }
}

TEST(CommonSchemaTest, WrappersKeepPresenceOfZeroValues) {
  // A present OptionalBool holding false travels as an empty nested record and reads back present.
  qzv::common::NumberRangeFilter in;
  // The wrapper is present even though its inner number is the zero value, so only the tag and an
  // empty length are sent.
  in.mutable_max()->set_number(0);
  qzv::common::NumberRangeFilter out;
  ASSERT_TRUE(out.ParseFromString(in.SerializeAsString()));
  EXPECT_TRUE(out.has_max());
  EXPECT_EQ(out.max().number(), 0);
  // `min` was never touched, so it must not come back present.
  EXPECT_FALSE(out.has_min());
}

TEST(CommonSchemaTest, OptionalStringIgnoresFieldOneButKeepsIt) {
  // Field 1 holding "x": not the wrapped value, kept as an unknown field and written back.
  const std::string wire("\x0a\x01x", 3);
  qzv::common::OptionalString s;
  ASSERT_TRUE(s.ParseFromString(wire));
  EXPECT_EQ(s.value(), "");
  // The parser keeps the unrecognised field 1 and writes it back byte for byte.
  EXPECT_EQ(s.SerializeAsString(), wire);
}

TEST(CommonSchemaTest, UndeclaredErrorCodeSurvivesAndPrintsAsNumber) {
  // Proto3 enums are open, so an undeclared number parses, is held as the raw value and serializes
  // unchanged.
  const std::string wire("\x08\x0c", 2);  // code = 12
  qzv::common::ErrorMessage m;
  ASSERT_TRUE(m.ParseFromString(wire));
  EXPECT_EQ(static_cast<int>(m.code()), 12);
  EXPECT_EQ(m.SerializeAsString(), wire);
  // The generated name lookup gives "" for an undeclared number, while EnumText falls back to
  // decimal.
  EXPECT_EQ(qzv::common::ErrorCode_Name(m.code()), "");
  EXPECT_EQ(EnumText(m.code()), "12");
  EXPECT_EQ(EnumText(qzv::common::NoAccessPermission), "NoAccessPermission");
  // The descriptor overload accepts a raw number, which reaches number 0 without a typed enum.
  EXPECT_EQ(EnumText(*qzv::common::ErrorCode_descriptor(), 0), "Succeed");
}

TEST(CommonSchemaTest, AbsentRecordsReadAsZeroValues) {
  qzv::common::ErrorDetail detail;
  EXPECT_FALSE(detail.has_error());
  // Reading an unset submessage returns its default instance, so the fields read as Succeed (0), 0
  // and "" instead of failing.
  EXPECT_EQ(detail.error().code(), qzv::common::Succeed);
  EXPECT_EQ(detail.error().sub_code(), 0);
  EXPECT_EQ(detail.error().message(), "");
  qzv::common::BatchOperationWithUniqueKeyAndNoResultResponse batch;
  EXPECT_TRUE(batch.errors_details().empty());
}

// JSON uses lowerCamelCase names; parsing accepts an integer given as a quoted string and an enum
// given by its value name.
TEST(CommonSchemaTest, JsonUsesLowerCamelCaseNames) {
  qzv::common::ExpiredTimestamp t;
  t.set_never_expired(true);
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(t, &json).ok());
  // Default printing leaves out zero-valued fields, so only neverExpired is printed.
  EXPECT_EQ(json, R"({"neverExpired":true})");

  qzv::common::BatchOperationWithUniqueKeyAndNoResultResponse batch;
  ASSERT_TRUE(
      google::protobuf::util::JsonStringToMessage(
          R"({"total":"2","successIds":["a"],"errorsDetails":{"b":{"code":"Timeout"}}})", &batch)
          .ok());
  EXPECT_EQ(batch.total(), 2);
  EXPECT_EQ(batch.success_ids_size(), 1);
  EXPECT_EQ(batch.errors_details().at("b").code(), qzv::common::Timeout);
}

}  // namespace
}  // namespace portix::common_pb
