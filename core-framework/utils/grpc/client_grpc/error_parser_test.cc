/*
 * Tests the gRPC error parser on statuses built in memory and on one that returns from a real call
 * to a local server. StatusWithDetails packs messages into status details the way a server does,
 * and Message builds an ErrorMessage. ExpectRemote checks every field of a parsed remote error
 * against a Want. The tables cover the server-internal fallback: plain errors, statuses without
 * usable details, and default sub-codes. They also cover the rule that the first ErrorMessage or
 * ErrorDetail in the details decides.
 */
#include "core-framework/utils/grpc/client_grpc/error_parser.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/duration.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api/zarnik/svc/krb5/krb5.grpc.pb.h"
#include "google/rpc/status.pb.h"

namespace portix::framework::client_grpc {
namespace {

namespace common = ::qzv::common;
namespace krb5 = ::qzv::svc::krb5;
using Sub = krb5::Krb5SubErrorCode;

// A status whose details are `details`, packed the way a server packs them.
grpc::Status StatusWithDetails(grpc::StatusCode code, const std::string& message,
                               const std::vector<const google::protobuf::Message*>& details) {
  // The details travel as a serialized google.rpc.Status whose entries are Any messages. The
  // grpc::Status holds that string as its binary details.
  google::rpc::Status carried;
  carried.set_code(static_cast<int>(code));
  carried.set_message(message);
  for (const google::protobuf::Message* d : details) carried.add_details()->PackFrom(*d);
  return grpc::Status(code, message, carried.SerializeAsString());
}

common::ErrorMessage Message(common::ErrorCode code, int sub, const std::string& text,
                             const std::string& localized, int internal) {
  common::ErrorMessage m;
  m.set_code(code);
  m.set_sub_code(sub);
  m.set_message(text);
  m.set_localized_message(localized);
  m.set_internal_error_code(internal);
  return m;
}

struct Want {
  common::ErrorCode main;
  int sub;
  std::string error, localized, raw;
  std::int64_t internal;
};

void ExpectRemote(const RemoteError<Sub>& got, const Want& want) {
  // A failed ASSERT returns only from this helper, so the caller's loop goes on with its next
  // case.
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->MainErrorCode(), want.main);
  EXPECT_EQ(static_cast<int>(got->SubErrorCode()), want.sub);
  EXPECT_EQ(got->Error(), want.error);
  EXPECT_EQ(got->LocalizedText(), want.localized);
  EXPECT_EQ(got->RawError(), want.raw);
  EXPECT_EQ(got->ServerInternalErrorCode(), want.internal);
}

TEST(StatusErrorTest, TextNamesTheCodeAndCarriesTheStatus) {
  EXPECT_FALSE(StatusError(grpc::Status::OK));
  const Error err = StatusError(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "too slow"));
  EXPECT_EQ(err.message(), "rpc error: code = DeadlineExceeded desc = too slow");
  const grpc::Status* status = As<grpc::Status>(Errorf("call failed: {}", err));
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(StatusCodeName(static_cast<grpc::StatusCode>(42)), "Code(42)");
}

TEST(ErrorParserTest, NullErrorGivesNone) {
  const auto parser = NewErrorParser<Sub>();
  EXPECT_EQ(parser->Parse(Context(), Error()), nullptr);
  EXPECT_EQ(parser->Parse(Context(), Error(), {krb5::PrincipalNotExists}), nullptr);
}

TEST(ErrorParserTest, ErrorsWithoutARemoteMessageAreServerInternal) {
  const auto parser = NewErrorParser<Sub>();
  // Sub-codes are cast from plain numbers; the parser passes them through without checking them
  // against the enumeration.
  const Sub kTwelve = static_cast<Sub>(12);
  const std::string unavailable = "rpc error: code = Unavailable desc = connection refused";
  const grpc::Status no_details(grpc::StatusCode::UNAVAILABLE, "connection refused");
  // A message of an unrelated type, which the parser must ignore when it appears in the details.
  const google::protobuf::Duration unrelated;
  struct Case {
    std::string name;
    Context ctx;
    Error err;
    std::vector<Sub> defaults;
    Want want;
  };
  // Each case expects main code ServerInternal, the first default sub-code (0 when none is given)
  // and internal code 0. The error and raw texts are the error's own message, and the Chinese
  // context changes only the localized text.
  const Case cases[] = {
      {"not a status",
       Context(),
       Error::New("boom"),
       {kTwelve},
       {common::ServerInternal, 12, "boom", "server internal error:boom", "boom", 0}},
      {"not a status, Chinese",
       Context().WithValue("lang", std::string("zh-CN")),
       Error::New("boom"),
       {kTwelve},
       {common::ServerInternal, 12, "boom", "服务内部错误:boom", "boom", 0}},
      {"status without details",
       Context(),
       StatusError(no_details),
       {kTwelve},
       {common::ServerInternal, 12, unavailable, "server internal error:" + unavailable,
        unavailable, 0}},
      {"no default sub-code",
       Context(),
       Error::New("boom"),
       {},
       {common::ServerInternal, 0, "boom", "server internal error:boom", "boom", 0}},
      {"only the first default counts",
       Context(),
       Error::New("boom"),
       {static_cast<Sub>(5), static_cast<Sub>(7)},
       {common::ServerInternal, 5, "boom", "server internal error:boom", "boom", 0}},
      {"details of other types only",
       Context(),
       StatusError(StatusWithDetails(grpc::StatusCode::INTERNAL, "x", {&unrelated})),
       {kTwelve},
       {common::ServerInternal, 12, "rpc error: code = Internal desc = x",
        "server internal error:rpc error: code = Internal desc = x",
        "rpc error: code = Internal desc = x", 0}},
      {"details that are not a status",
       Context(),
       StatusError(grpc::Status(grpc::StatusCode::INTERNAL, "x", "\xff\xff not a message")),
       {kTwelve},
       {common::ServerInternal, 12, "rpc error: code = Internal desc = x",
        "server internal error:rpc error: code = Internal desc = x",
        "rpc error: code = Internal desc = x", 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteError<Sub> got;
    // Parse takes an initializer_list, which cannot be built from a vector at run time. The number
    // of defaults therefore picks the call shape; no case has more than two.
    switch (c.defaults.size()) {
      case 0:
        got = parser->Parse(c.ctx, c.err);
        break;
      case 1:
        got = parser->Parse(c.ctx, c.err, {c.defaults[0]});
        break;
      default:
        got = parser->Parse(c.ctx, c.err, {c.defaults[0], c.defaults[1]});
    }
    ExpectRemote(got, c.want);
  }
}

TEST(ErrorParserTest, TheFirstRemoteMessageInTheDetailsDecides) {
  const auto parser = NewErrorParser<Sub>();
  const google::protobuf::Duration unrelated;
  common::ErrorDetail detail;
  *detail.mutable_error() = Message(common::ObjectNotExists, 1, "M", "", 17);
  // Request info is an extra ErrorDetail field that plays no part in the result.
  detail.mutable_request_info()->set_request_id("r-1");
  // The only message here with localized text of its own; the parser passes it through as given.
  const common::ErrorMessage first = Message(common::BadRequest, 4, "first", "第一", 3);
  const common::ErrorMessage second = Message(common::Timeout, 9, "second", "", 0);
  // An ErrorDetail without an error field. Placed before `first`, it still ends the search and
  // yields the zero main code.
  const common::ErrorDetail empty_detail;
  google::protobuf::Any broken;
  // An Any that names ErrorMessage as its type but whose bytes fail to unpack, so the parser moves
  // on to the next entry.
  broken.set_type_url("type.googleapis.com/qzv.common.ErrorMessage");
  broken.set_value("\xff\xff\xff");
  // An unusual main code and a negative internal code check that numbers are carried through
  // unchanged.
  const common::ErrorMessage unknown_code =
      Message(static_cast<common::ErrorCode>(12), 40, "u", "", -1);

  // Rebuilds the status text apart from the parser's private StatusText, so the expected raw error
  // does not come from the code under test.
  const auto status_text = [](const grpc::Status& s) {
    return "rpc error: code = " + StatusCodeName(s.error_code()) + " desc = " + s.error_message();
  };
  struct Case {
    std::string name;
    grpc::Status status;
    Want want;  // raw is the status's own text
  };
  // In the detail case the main code, sub-code and internal code come from the ErrorDetail's
  // error, not from the gRPC code NOT_FOUND.
  const Case cases[] = {
      {"unrelated, then an error detail",
       StatusWithDetails(grpc::StatusCode::NOT_FOUND, "no such principal", {&unrelated, &detail}),
       {common::ObjectNotExists, 1, "remote invoke error: M", "remote invoke error: M", "", 17}},
      {"two error messages",
       StatusWithDetails(grpc::StatusCode::INVALID_ARGUMENT, "bad", {&first, &second}),
       {common::BadRequest, 4, "remote invoke error: first", "第一", "", 3}},
      {"error detail without error",
       StatusWithDetails(grpc::StatusCode::INTERNAL, "x", {&empty_detail, &first}),
       {common::Succeed, 0, "remote invoke error: ", "remote invoke error: ", "", 0}},
      {"undecodable detail skipped",
       StatusWithDetails(grpc::StatusCode::INTERNAL, "x", {&broken, &second}),
       {common::Timeout, 9, "remote invoke error: second", "remote invoke error: second", "", 0}},
      {"codes the enumerations do not declare",
       StatusWithDetails(grpc::StatusCode::INTERNAL, "x", {&unknown_code}),
       {static_cast<common::ErrorCode>(12), 40, "remote invoke error: u", "remote invoke error: u",
        "", -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Want want = c.want;
    // The raw error is always the status text, whatever the detail holds.
    want.raw = status_text(c.status);
    // The default sub-code plays no part; a wrapped status is found through the wrapping.
    ExpectRemote(parser->Parse(Context(), StatusError(c.status), {static_cast<Sub>(33)}), want);
    // Errorf wraps the status error, and with no default sub-code given the result must still
    // match, since the details decide.
    ExpectRemote(parser->Parse(Context(), Errorf("create user failed: {}", StatusError(c.status))),
                 want);
  }
}

// The details travel through a real gRPC call: a server answers with an ErrorMessage in the
// status details and the client's status gives it back to the parser.
class KerberosErrorService final : public krb5::KerberosUserService::Service {
  // Always fails with an ErrorMessage in the details, so the client sees those details only after
  // they have crossed the wire.
  grpc::Status QueryUserPasswordState(grpc::ServerContext*,
                                      const krb5::QueryUserPasswordStateRequest*,
                                      krb5::QueryUserPasswordStateResponse*) override {
    // The main code and sub-code do not follow from the gRPC code, so matching values can only
    // have come from the details.
    const common::ErrorMessage m = Message(common::ObjectNotExists, krb5::PrincipalAlreadyExists,
                                           "principal exists", "主体已存在", 409);
    return StatusWithDetails(grpc::StatusCode::ALREADY_EXISTS, "principal exists", {&m});
  }
};

TEST(ErrorParserTest, ReadsTheDetailsOfARealCall) {
  KerberosErrorService service;
  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets the system pick a free port, and BuildAndStart writes the chosen one into `port`.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  auto stub = krb5::KerberosUserService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));

  grpc::ClientContext call;
  // The deadline bounds how long the call can wait on the local server.
  call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  krb5::QueryUserPasswordStateResponse response;
  const grpc::Status status =
      stub->QueryUserPasswordState(&call, krb5::QueryUserPasswordStateRequest(), &response);
  // The status is already in hand, so the server is shut down before any assertion runs.
  server->Shutdown();

  ASSERT_EQ(status.error_code(), grpc::StatusCode::ALREADY_EXISTS);
  // No default sub-code is passed; the details alone supply every field checked below.
  const RemoteError<Sub> got = NewErrorParser<Sub>()->Parse(Context(), StatusError(status));
  ExpectRemote(got, {common::ObjectNotExists, krb5::PrincipalAlreadyExists,
                     "remote invoke error: principal exists", "主体已存在",
                     "rpc error: code = AlreadyExists desc = principal exists", 409});
}

}  // namespace
}  // namespace portix::framework::client_grpc
