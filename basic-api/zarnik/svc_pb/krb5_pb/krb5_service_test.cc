// The generated service and stub over a real in-process gRPC server on loopback: the method
// paths that travel on the wire are "/<service full name>/<method name>".
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/zarnik/svc/krb5/krb5.grpc.pb.h"

namespace portix::krb5_pb {
namespace {

namespace krb5 = qzv::svc::krb5;

// Only two methods are overridden. Every other method keeps the generated base's behaviour, which
// the last test shows to be UNIMPLEMENTED.
class EchoUserService final : public krb5::KerberosUserService::Service {
  grpc::Status CreateUser(grpc::ServerContext*, const krb5::CreateUserRequest* req,
                          krb5::CreateUserResponse* resp) override {
    resp->set_principal_name(req->username() + "@REALM");
    return grpc::Status::OK;
  }
  grpc::Status BatchRemoveUser(grpc::ServerContext*, const krb5::BatchRemoveUserRequest* req,
                               google::protobuf::Empty*) override {
    // An empty principal list is rejected, and any non-empty list succeeds without doing anything.
    if (req->principal_names().empty()) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no principals");
    }
    return grpc::Status::OK;
  }
};

class Krb5ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port. port_ is filled in only by BuildAndStart below.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(port_, 0);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                   grpc::InsecureChannelCredentials());
  }
  void TearDown() override {
    // Guarded because SetUp may stop at an ASSERT before the server exists.
    if (server_) server_->Shutdown();
  }

  // Calls `path` with a request of CreateUser's type through a stub that knows only the path.
  grpc::Status CallByPath(const std::string& path, krb5::CreateUserResponse* resp) {
    // The generic stub sends whatever path it is given, so wrongly cased or wrongly qualified
    // paths reach the server unchanged.
    grpc::TemplatedGenericStub<krb5::CreateUserRequest, krb5::CreateUserResponse> stub(channel_);
    krb5::CreateUserRequest req;
    req.set_username("alice");
    grpc::ClientContext ctx;
    // The deadline bounds the wait, so a lost reply fails the call instead of hanging the test.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    grpc::CompletionQueue cq;
    auto call = stub.PrepareUnaryCall(&ctx, path, req, &cq);
    call->StartCall();
    grpc::Status status;
    // The tag value is arbitrary, since this is the only pending operation that the single Next
    // below returns.
    call->Finish(resp, &status, reinterpret_cast<void*>(1));
    void* tag = nullptr;
    bool ok = false;
    EXPECT_TRUE(cq.Next(&tag, &ok));
    // The queue must be shut down and drained until Next returns false before it is destroyed.
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
    return status;
  }

  EchoUserService service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(Krb5ServiceTest, MethodPathIsServiceFullNameThenMethodName) {
  struct Case {
    std::string path;
    grpc::StatusCode want;
  };
  const Case cases[] = {
      {"/qzv.svc.krb5.KerberosUserService/CreateUser", grpc::StatusCode::OK},
      {"/qzv.svc.krb5.KerberosUserService/createUser", grpc::StatusCode::UNIMPLEMENTED},
      {"/KerberosUserService/CreateUser", grpc::StatusCode::UNIMPLEMENTED},
      {"/qzv.svc.krb5.KerberosCommandLineToolsService/CreateUser", grpc::StatusCode::UNIMPLEMENTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    krb5::CreateUserResponse resp;
    grpc::Status status = CallByPath(c.path, &resp);
    // Any mismatch in case, package qualification or service gets UNIMPLEMENTED from the server.
    EXPECT_EQ(status.error_code(), c.want) << status.error_message();
    if (c.want == grpc::StatusCode::OK) {
      EXPECT_EQ(resp.principal_name(), "alice@REALM");
    }
  }
}

TEST_F(Krb5ServiceTest, GeneratedStubCallsUnaryMethods) {
  auto stub = krb5::KerberosUserService::NewStub(channel_);
  {
    grpc::ClientContext ctx;
    krb5::CreateUserRequest req;
    req.set_username("bob");
    krb5::CreateUserResponse resp;
    ASSERT_TRUE(stub->CreateUser(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.principal_name(), "bob@REALM");
  }
  {
    // A method answering google.protobuf.Empty reports its outcome by the status alone.
    grpc::ClientContext ctx;
    google::protobuf::Empty empty;
    // A default request has no principals, so the handler's error path runs.
    grpc::Status status = stub->BatchRemoveUser(&ctx, krb5::BatchRemoveUserRequest(), &empty);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), "no principals");
  }
  {
    // Methods the server does not override answer UNIMPLEMENTED.
    grpc::ClientContext ctx;
    qzv::common::VersionInfo version;
    EXPECT_EQ(stub->Version(&ctx, google::protobuf::Empty(), &version).error_code(),
              grpc::StatusCode::UNIMPLEMENTED);
  }
}

}  // namespace
}  // namespace portix::krb5_pb
