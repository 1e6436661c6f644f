// The cascading-node schema as the runtime sees it.
#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "api/zarnik/svc/cascading/cascading.pb.h"
#include "basic-api/zarnik/common_pb/enum_text.h"
#include "basic-api/zarnik/gateway/bindings.h"
#include "basic-api/zarnik/schema_testing.h"

namespace portix::cascading_pb {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using zarnik::testing::DefaultJsonName;
using zarnik::testing::Hex;
namespace cas = ::zarnik::qzv::cascading;

// ASSERT cannot be used in a function that returns a value, so a missing file is reported with
// EXPECT.
const FileDescriptor& File() {
  const FileDescriptor* f =
      DescriptorPool::generated_pool()->FindFileByName("api/zarnik/svc/cascading/cascading.proto");
  EXPECT_NE(f, nullptr);
  return *f;
}

// Pins the file's overall shape: package, imports in order, top-level enums in order, and counts
// of messages, map entries, services and methods.
TEST(CascadingSchemaTest, FileShape) {
  ASSERT_NE(cas::ErrorResponse::descriptor(), nullptr);
  const FileDescriptor& f = File();
  EXPECT_EQ(f.package(), "zarnik.qzv.cascading");
  std::vector<std::string> imports;
  for (int i = 0; i < f.dependency_count(); ++i) imports.push_back(f.dependency(i)->name());
  // Order is compared, not just the set of imports.
  EXPECT_EQ(imports, (std::vector<std::string>{
                         "google/protobuf/timestamp.proto", "google/protobuf/duration.proto",
                         "google/protobuf/any.proto", "google/api/annotations.proto"}));
  std::vector<std::string> enums;
  for (int i = 0; i < f.enum_type_count(); ++i) enums.push_back(f.enum_type(i)->name());
  EXPECT_EQ(enums,
            (std::vector<std::string>{"ErrorCode", "ContractStatus", "ContractType",
                                      "RemoveNodeType", "InvokeStatus", "CascadingVersion"}));
  // Beyond the count, every top-level message must have no oneofs or nested enums. Every nested
  // type must be a map entry, and every field must use its default JSON name with no options.
  EXPECT_EQ(f.message_type_count(), 89);
  int entries = 0;
  for (int i = 0; i < f.message_type_count(); ++i) {
    const Descriptor& m = *f.message_type(i);
    SCOPED_TRACE(m.name());
    EXPECT_EQ(m.oneof_decl_count(), 0);
    EXPECT_EQ(m.enum_type_count(), 0);
    for (int j = 0; j < m.nested_type_count(); ++j) {
      EXPECT_TRUE(m.nested_type(j)->options().map_entry());
      ++entries;
    }
    for (int j = 0; j < m.field_count(); ++j) {
      const FieldDescriptor& fd = *m.field(j);
      EXPECT_EQ(fd.json_name(), DefaultJsonName(fd.name())) << fd.name();
      // Options of size zero mean nothing is set on the field, for example no packing override.
      EXPECT_EQ(fd.options().ByteSizeLong(), 0u) << fd.name();
      if (j > 0) {
        // Fields must be declared in rising number order, so a field inserted out of order fails
        // here.
        EXPECT_GT(fd.number(), m.field(j - 1)->number()) << fd.name();
      }
    }
  }
  // Counts map-entry types across all messages, so adding or removing a map field changes this
  // number.
  EXPECT_EQ(entries, 7);
  EXPECT_EQ(f.extension_count(), 0);
  ASSERT_EQ(f.service_count(), 1);
  EXPECT_EQ(f.service(0)->full_name(), "zarnik.qzv.cascading.CascadingModule");
  // The method count also bounds the bound and unbound method lists in HttpBindings.
  EXPECT_EQ(f.service(0)->method_count(), 36);
  // Declaration order fixes each type's index path.
  EXPECT_EQ(cas::ErrorResponse::descriptor()->index(), 0);
  // Indices are positions in the file, so inserting a message before one of these shifts it.
  EXPECT_EQ(cas::NodeFilterOption::descriptor()->index(), 47);
  EXPECT_EQ(cas::PagingConfig::descriptor()->index(), 82);
  EXPECT_EQ(cas::CheckCompatibilityResponse::descriptor()->index(), 88);
  // Enum indices count separately from message indices.
  EXPECT_EQ(cas::CascadingVersion_descriptor()->index(), 5);
}

TEST(CascadingSchemaTest, EnumValues) {
  struct Case {
    const google::protobuf::EnumDescriptor* type;
    std::vector<std::string> names;  // index = number
  };
  // Each enumeration's values must be numbered 0, 1, 2 and so on in declaration order, so a name's
  // position in the list is its number.
  const Case cases[] = {
      {cas::ContractStatus_descriptor(),
       {"CREATED", "PENDING", "APPROVED", "REJECTED", "TO_BE_CONFIRMED", "CONFIRMED", "COMPLETED",
        "TIMEOUT", "FAILED", "DELETING"}},
      {cas::ContractType_descriptor(), {"ConnectToParentNode", "CrossNodeTrust"}},
      {cas::RemoveNodeType_descriptor(), {"Sync", "Force"}},
      {cas::InvokeStatus_descriptor(), {"Pending", "Executing", "Complete"}},
      {cas::CascadingVersion_descriptor(), {"CascadingVersion40", "CascadingVersion41"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type->name());
    // The count is asserted first, so the loop below cannot run past the names list.
    ASSERT_EQ(c.type->value_count(), static_cast<int>(c.names.size()));
    for (int i = 0; i < c.type->value_count(); ++i) {
      EXPECT_EQ(c.type->value(i)->number(), i);
      EXPECT_EQ(c.type->value(i)->name(), c.names[i]);
    }
  }
  // ErrorCode has too many values to list; two names are checked by number through EnumText.
  const auto* codes = cas::ErrorCode_descriptor();
  ASSERT_EQ(codes->value_count(), 36);
  EXPECT_EQ(common_pb::EnumText(*codes, 25), "BoxingPBRequestFailed");
  EXPECT_EQ(common_pb::EnumText(*codes, 35), "NodeTreeLevelReachUpperLimit");

  // Fields never set read as value 0 of their enumeration.
  EXPECT_EQ(cas::NodeContract().contract_status(), cas::CREATED);
  EXPECT_EQ(cas::NodeContract().contract_type(), cas::ConnectToParentNode);
  EXPECT_EQ(cas::RemoveNodeRequest().removetype(), cas::Sync);
  EXPECT_EQ(cas::InvokeRecord().invoke_status(), cas::Pending);
  EXPECT_EQ(cas::CheckCompatibilityResponse().node_version(), cas::CascadingVersion40);
  EXPECT_EQ(cas::ErrorResponse().code(), cas::Succeed);
}

TEST(CascadingSchemaTest, UndeclaredCodeSurvivesAndPrintsAsNumber) {
  const std::string wire("\x08\x24", 2);  // code = 36
  cas::ErrorResponse r;
  // The parsed value survives and serializes back to the same bytes. EnumText prints it as its
  // number rather than a name.
  ASSERT_TRUE(r.ParseFromString(wire));
  EXPECT_EQ(static_cast<int>(r.code()), 36);
  EXPECT_EQ(r.SerializeAsString(), wire);
  EXPECT_EQ(common_pb::EnumText(r.code()), "36");
}

// Looks up fields by full name and pins the number, JSON name, type, packing and map-ness of each
// one listed.
TEST(CascadingSchemaTest, UnusualFields) {
  struct Case {
    std::string field;
    int number;
    std::string json_name;
    FieldDescriptor::Type type;
    bool packed;
    bool map;
  };
  // removeType keeps its capital in the proto name and the JSON name, while its C++ accessor is
  // removetype(). Only the two repeated enum filters are packed.
  const Case cases[] = {
      {"NodeFilterOption.id_filters", 1, "idFilters", FieldDescriptor::TYPE_STRING, false, false},
      {"NodeFilterOption.parent_id_filters", 3, "parentIdFilters", FieldDescriptor::TYPE_STRING,
       false, false},
      {"QueryNodesRequest.filter_option", 2, "filterOption", FieldDescriptor::TYPE_MESSAGE, false,
       false},
      {"QueryNodesResponse.nodes", 3, "nodes", FieldDescriptor::TYPE_MESSAGE, false, false},
      {"RemoveNodeRequest.removeType", 2, "removeType", FieldDescriptor::TYPE_ENUM, false, false},
      {"ContractFilterOption.status_filters", 1, "statusFilters", FieldDescriptor::TYPE_ENUM, true,
       false},
      {"ContractFilterOption.type_filters", 2, "typeFilters", FieldDescriptor::TYPE_ENUM, true,
       false},
      {"CascadingNodeMeta.port", 3, "port", FieldDescriptor::TYPE_STRING, false, false},
      {"CascadingNode.level", 4, "level", FieldDescriptor::TYPE_INT32, false, false},
      {"GetNodeTreeLevelResponse.level", 1, "level", FieldDescriptor::TYPE_INT64, false, false},
      {"PagingConfig.offset", 1, "offset", FieldDescriptor::TYPE_INT64, false, false},
      {"ErrorResponse.friendly_message", 3, "friendlyMessage", FieldDescriptor::TYPE_STRING, false,
       false},
      {"CascadingNode.online_status", 10, "onlineStatus", FieldDescriptor::TYPE_BOOL, false, false},
      {"NodeContract.accept_public_key", 15, "acceptPublicKey", FieldDescriptor::TYPE_BYTES, false,
       false},
      {"GetCurrentNodeChildrenNodesResponse.node_details", 2, "nodeDetails",
       FieldDescriptor::TYPE_MESSAGE, false, true},
      {"GetNodesOfTrustCurrentNodeResponse.node_details", 2, "nodeDetails",
       FieldDescriptor::TYPE_MESSAGE, false, true},
      {"InvokeRequestOfHttp.http_header", 5, "httpHeader", FieldDescriptor::TYPE_MESSAGE, false,
       true},
      {"InvokeResponseOfHttp.http_header", 3, "httpHeader", FieldDescriptor::TYPE_MESSAGE, false,
       true},
      {"InvokeResponseOfHttp.http_code", 2, "httpCode", FieldDescriptor::TYPE_INT32, false, false},
      {"BatchInvokeNodeServiceResponse.responses", 1, "responses", FieldDescriptor::TYPE_MESSAGE,
       false, true},
      {"CheckCompatibilityRequest.extended_info", 4, "extendedInfo", FieldDescriptor::TYPE_MESSAGE,
       false, true},
      {"CheckCompatibilityResponse.extended_info", 4, "extendedInfo", FieldDescriptor::TYPE_MESSAGE,
       false, true},
      {"CheckCompatibilityRequest.source_node_version", 3, "sourceNodeVersion",
       FieldDescriptor::TYPE_ENUM, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const FieldDescriptor* f =
        DescriptorPool::generated_pool()->FindFieldByName("zarnik.qzv.cascading." + c.field);
    ASSERT_NE(f, nullptr);
    // A changed number alters the wire format even when the name stays the same.
    EXPECT_EQ(f->number(), c.number);
    EXPECT_EQ(f->json_name(), c.json_name);
    EXPECT_EQ(f->type(), c.type);
    EXPECT_EQ(f->is_packed(), c.packed);
    EXPECT_EQ(f->is_map(), c.map);
  }
  // NodeFilterOption has no field numbered 2, between id_filters (1) and parent_id_filters (3).
  EXPECT_EQ(cas::NodeFilterOption::descriptor()->FindFieldByNumber(2), nullptr);
  // These two messages hold only the one field listed above.
  EXPECT_EQ(cas::QueryNodesRequest::descriptor()->field_count(), 1);
  EXPECT_EQ(cas::QueryNodesResponse::descriptor()->field_count(), 1);
}

// Compares exact serialized bytes, shown as hex, so a change of field number, type or packing
// shows up.
TEST(CascadingSchemaTest, WireBytes) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  cas::CascadingNodeMeta meta;
  meta.set_port("80");
  cas::QueryNodesResponse nodes;
  nodes.add_nodes()->set_id("n");
  cas::QueryNodesRequest query;
  query.mutable_filter_option()->add_id_filters("a");
  query.mutable_filter_option()->add_parent_id_filters("b");
  cas::ContractFilterOption statuses;
  statuses.add_status_filters(cas::PENDING);
  statuses.add_status_filters(cas::APPROVED);
  cas::RemoveNodeRequest force;
  // Force is a non-zero value, so unlike Sync below it is written.
  force.set_removetype(cas::Force);
  cas::RemoveNodeRequest sync;
  sync.set_removetype(cas::Sync);
  cas::CheckCompatibilityRequest v40;
  v40.set_source_node_version(cas::CascadingVersion40);
  // Only the timeout is set; the payload stays absent and is not written.
  cas::InvokeRequest no_payload;
  no_payload.mutable_timeout()->set_seconds(3);
  cas::InvokeRequest payload;
  cas::PingRequest ping;
  ping.set_message("p");
  // PackFrom stores the ping's type URL and its serialized bytes in the Any.
  payload.mutable_request()->PackFrom(ping);
  // Fields left at their zero value are not written. So a node with only zero values, the requests
  // with no fields, Sync and CascadingVersion40 (value 0 of their enumerations) all serialize to
  // nothing.
  const Case cases[] = {
      {"all zero values", cas::CascadingNode().SerializeAsString(), ""},
      {"no-field request", cas::GetNodeTreeRequest().SerializeAsString(), ""},
      {"no-field request", cas::CountCurrentNodeChildrenNodesRequest().SerializeAsString(), ""},
      {"port is text", meta.SerializeAsString(), "1a 02 38 30"},
      {"nodes are field 3", nodes.SerializeAsString(), "1a 03 0a 01 6e"},
      {"filter is field 2, parent ids field 3", query.SerializeAsString(),
       "12 06 0a 01 61 1a 01 62"},
      {"statuses are packed", statuses.SerializeAsString(), "0a 02 01 02"},
      {"force removal", force.SerializeAsString(), "10 01"},
      {"sync removal is the zero value", sync.SerializeAsString(), ""},
      {"version 4.0 is the zero value", v40.SerializeAsString(), ""},
      {"absent payload", no_payload.SerializeAsString(), "12 02 08 03"},
      {"packed payload", payload.SerializeAsString(),
       "0a 3b 0a 34 " + Hex("type.googleapis.com/zarnik.qzv.cascading.PingRequest") +
           " 12 03 0a 01 70"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(c.bytes), c.want);
  }
  // Parsing must succeed and leave removetype at its zero value, Sync.
  cas::RemoveNodeRequest read;
  ASSERT_TRUE(read.ParseFromString(std::string("\x0a\x01x", 3)));
  EXPECT_EQ(read.removetype(), cas::Sync);
}

// Each map entry is written as its own record of key and value. Map order is unspecified, so
// either order of the two records passes.
TEST(CascadingSchemaTest, MapEntriesAreSeparateRecords) {
  cas::GetCurrentNodeChildrenNodesResponse r;
  (*r.mutable_node_details())["a"].set_id("1");
  (*r.mutable_node_details())["b"].set_id("2");
  const std::string wire = r.SerializeAsString();
  const std::string a =
      Hex(std::string("\x12\x08\x0a\x01"
                      "a\x12\x03\x0a\x01"
                      "1",
                      10));
  const std::string b =
      Hex(std::string("\x12\x08\x0a\x01"
                      "b\x12\x03\x0a\x01"
                      "2",
                      10));
  EXPECT_TRUE(Hex(wire) == a + " " + b || Hex(wire) == b + " " + a) << Hex(wire);
}

// Checks the HTTP annotation of every bound method: name, verb, path template and body, in method
// order.
TEST(CascadingSchemaTest, HttpBindings) {
  using gateway::HttpBinding;
  const std::vector<HttpBinding> want = {
      {"CreateConnectToParentNode", "POST", "/v1/contracts", "*"},
      {"CheckRemoveNode", "POST", "/v1/node/checkremove", "*"},
      {"RemoveNode", "DELETE", "/v1/node", "*"},
      {"PreRemoveNode", "DELETE", "/v1/node/pre", "*"},
      {"ConfirmRemoveNode", "DELETE", "/v1/node/confirm", "*"},
      {"RejectRemoveNode", "DELETE", "/v1/node/reject", "*"},
      {"CreateTrustRelation", "POST", "/v1/contracts/trust", "*"},
      {"PreRemoveTrustRelation", "DELETE", "/v1/contract/trust/pre", "*"},
      {"ConfirmRemoveTrustRelation", "DELETE", "/v1/contract/trust/confirm", "*"},
      {"RejectRemoveTrustRelation", "DELETE", "/v1/contract/trust/reject", "*"},
      {"RemoveTrustRelation", "DELETE", "/v1/contract/trust", "*"},
      {"AcceptTrustRelation", "POST", "/v1/contracts/trust/accept", "*"},
      {"RejectTrustRelation", "POST", "/v1/contracts/trust/reject", "*"},
      {"GetNodeTree", "GET", "/v1/nodes/tree", ""},
      {"GetNodeTreeLevel", "GET", "/v1/nodes/tree/level", ""},
      {"RefreshNodeTree", "POST", "/v1/nodes/tree/refresh", ""},
      {"QueryContracts", "GET", "/v1/contracts", ""},
      {"CountContracts", "GET", "/v1/contracts/count", ""},
      {"QueryNodes", "GET", "/v1/nodes/batch", ""},
      {"GetContract", "GET", "/v1/contracts/{contract_id}", ""},
      {"RejectConnectToParentNodeContract", "PUT", "/v1/contracts/{contract_id}/reject", "*"},
      {"AcceptConnectToParentNodeContract", "PUT", "/v1/contracts/{contract_id}/accept", "*"},
      {"ConfirmConnectToParentNodeContract", "PUT", "/v1/contracts/{contract_id}/confirm", "*"},
      {"GetCurrentNode", "GET", "/v1/nodes/current", ""},
      {"GetNode", "GET", "/v1/nodes", ""},
      {"GetCurrentNodeChildrenNodes", "GET", "/v1/nodes/current/children", ""},
      {"GetNodesOfTrustCurrentNode", "GET", "/v1/nodes/trust/current", ""},
      {"CountCurrentNodeChildrenNodes", "GET", "/v1/nodes/current/children/count", ""},
      {"GetCurrentNodeParentNode", "GET", "/v1/nodes/current/parent", ""},
      {"UpdateNode", "PUT", "/v1/nodes", "*"},
      {"QueryInvokeNodeServiceRecords", "GET", "/v1/invokes/nodes/{node_id}", ""},
      {"GetInvokeNodeServiceRecords", "GET", "/v1/invokes/{invoke_id}", ""},
  };
  const auto& service = *File().service(0);
  // Bindings come from the service descriptor at run time, so a changed annotation in the schema
  // fails this comparison.
  std::vector<HttpBinding> got = gateway::HttpBindings(service);
  EXPECT_EQ(got, want);
  // Every template compiles, and each path variable names a field of the method's request.
  Result<std::vector<gateway::Route>> routes = gateway::CompileRoutes(got);
  ASSERT_TRUE(routes.has_value()) << routes.error().message();
  // Path variables such as contract_id or node_id must name fields of the request message.
  for (const gateway::Route& r : *routes) {
    SCOPED_TRACE(r.binding.method);
    const auto* method = service.FindMethodByName(r.binding.method);
    ASSERT_NE(method, nullptr);
    for (const std::string& field : r.pattern.FieldPaths()) {
      EXPECT_NE(method->input_type()->FindFieldByName(field), nullptr) << field;
    }
  }

  struct Unbound {
    int index;
    std::string name;
    std::string input;
  };
  // These four methods carry no options, hence no HTTP binding. With the 32 bound methods above
  // they make up all 36.
  const Unbound unbound[] = {
      {0, "CheckCompatibility", "CheckCompatibilityRequest"},
      {1, "Ping", "PingRequest"},
      {32, "InvokeNodeService", "InvokeNodeServiceRequest"},
      {33, "BatchInvokeNodeService", "BatchInvokeNodeServiceRequest"},
  };
  for (const Unbound& u : unbound) {
    SCOPED_TRACE(u.name);
    const auto* m = service.method(u.index);
    EXPECT_EQ(m->name(), u.name);
    EXPECT_EQ(m->input_type()->name(), u.input);
    EXPECT_EQ(m->options().ByteSizeLong(), 0u);
  }
  // No method streams in either direction.
  for (int i = 0; i < service.method_count(); ++i) {
    EXPECT_FALSE(service.method(i)->client_streaming() || service.method(i)->server_streaming());
  }
  // Each method takes the message named after it with "Request" appended and answers the one
  // with "Response" appended, but the record reader, whose messages are singular.
  for (int i = 0; i < 35; ++i) {
    const auto* m = service.method(i);
    SCOPED_TRACE(m->name());
    EXPECT_EQ(m->input_type()->name(), m->name() + "Request");
    EXPECT_EQ(m->output_type()->name(), m->name() + "Response");
  }
  // The last method, index 35, is checked by descriptor identity, so its types must be exactly
  // these generated messages.
  const auto* records = service.method(35);
  EXPECT_EQ(records->full_name(),
            "zarnik.qzv.cascading.CascadingModule.GetInvokeNodeServiceRecords");
  EXPECT_EQ(records->input_type(), cas::GetInvokeNodeServiceRecordRequest::descriptor());
  EXPECT_EQ(records->output_type(), cas::GetInvokeNodeServiceRecordResponse::descriptor());
}

// JSON uses camelCase field names and enum value names, and reading accepts 64-bit integers
// written as strings.
TEST(CascadingSchemaTest, JsonNames) {
  cas::RemoveNodeRequest r;
  r.set_node_id("n1");
  r.set_removetype(cas::Force);
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(r, &json).ok());
  EXPECT_EQ(json, R"({"nodeId":"n1","removeType":"Force"})");

  cas::GetCurrentNodeChildrenNodesRequest q;
  // offset and limit are given as quoted strings, as proto JSON writes 64-bit integers, and still
  // parse to 5 and 10.
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(
                  R"({"detailsRequired":true,"pagingConfig":{"offset":"5","limit":"10"}})", &q)
                  .ok());
  EXPECT_TRUE(q.details_required());
  EXPECT_EQ(q.paging_config().offset(), 5);
  EXPECT_EQ(q.paging_config().limit(), 10);
}

}  // namespace
}  // namespace portix::cascading_pb
