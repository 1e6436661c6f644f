#pragma once

// Set-up shared by every gRPC client of the service: one settings record, the dial options it
// selects, and one builder that checks the target, opens a client connection and hands it to the
// stub constructor of the service.

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/status.h>

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core-framework/utils/grpc/client_grpc/check_conn_config.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/conf/describe.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/service.h"

namespace portix::clientutil {

// What a client connection is opened with. Dial options fill it in their order.
struct DialSettings {
  // Transport security of the connection; null when no option chose one, which the builder
  // refuses.
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  grpc::ChannelArguments arguments;
};

// One setting of a connection to be opened.
using DialOption = std::function<void(DialSettings&)>;

// Plaintext transport: calls travel over unencrypted HTTP/2.
DialOption WithInsecureTransport();
// TLS with the server's certificate verified against the system's trusted roots and the server
// name taken from the target's host.
DialOption WithVerifiedTLS();

// Settings of one gRPC client.
struct Config {
  // Service name for discovery; carried, not applied.
  std::string Name;
  // Address to dial; white space around it is ignored.
  std::string Target;
  // Set by the key `secret`: true selects TLS with certificate verification, false (the
  // default) a plaintext connection.
  bool Insecure = false;
  // Keep-alive settings; carried, not applied (the connection uses the library's defaults).
  framework::client_grpc::CheckConnConfig CheckConn;

  // The dial options these settings select: exactly one, the transport security. Nothing else is
  // set: no keep-alive, interceptors, dial time-out, user agent or authority.
  std::vector<DialOption> GRpcOptions() const;
};

template <class V>
void Describe(V& v, Config& c) {
  v(
      conf::FieldInfo{
          .field = "Name", .key = "name", .flag = "name", .usage = "服务名，用于服务发现"},
      c.Name);
  v(conf::FieldInfo{.field = "Target", .key = "target", .usage = "grpc服务的地址"}, c.Target);
  v(
      conf::FieldInfo{
          .field = "Insecure", .key = "secret", .def = "false", .usage = "是否检查域名安全"},
      c.Insecure);
  v(conf::FieldInfo{.field = "CheckConn", .key = "checkConn", .usage = "连接检查"}, c.CheckConn);
}

// Failure of a builder given an empty or blank target; nothing is dialled.
extern const Error kErrTargetNotSet;  // "grpc target address should be set"

// Opens a client connection to `cfg.Target` (trimmed) with `cfg.GRpcOptions()`. It does not wait
// for the connection: connecting starts in the background and the library reconnects by itself,
// so an unreachable target fails the calls, not this. Fails with kErrTargetNotSet, or with
// "dail to target <target> failed: <cause>" when the library refuses the target or the options.
// A plaintext connection is reported by one warning line on `log`.
Result<std::shared_ptr<grpc::Channel>> Dial(const Config& cfg, const logger::Logger& log);

// Builds the stub of one gRPC service over a new connection (see Dial). `new_stub` takes the
// connection (std::shared_ptr<grpc::ChannelInterface>) and returns the stub, which then owns the
// connection for its whole life.
template <class NewStub>
requires std::invocable<NewStub, std::shared_ptr<grpc::ChannelInterface>>
auto NewGRpcClient(const Config& cfg, NewStub&& new_stub,
                   const logger::Logger& log = logger::Default())
    -> Result<std::invoke_result_t<NewStub, std::shared_ptr<grpc::ChannelInterface>>> {
  Result<std::shared_ptr<grpc::Channel>> channel = Dial(cfg, log);
  if (!channel) return Fail(std::move(channel).error());
  return std::invoke(std::forward<NewStub>(new_stub),
                     std::shared_ptr<grpc::ChannelInterface>(std::move(*channel)));
}

// Starts one asynchronous unary call: `start` receives the call's client context and the
// function to call with the final status, and must hand both to the stub's callback form of the
// method (stub->async()->Method(client_context, &request, &response, std::move(done))).
using StartUnary =
    std::function<void(grpc::ClientContext*, std::function<void(grpc::Status)> done)>;

// Makes one unary call under `ctx` and waits for its status: the call carries the context's
// deadline and is cancelled when the context is cancelled, so it fails with the library's
// DEADLINE_EXCEEDED or CANCELLED status then. Nothing else is added to the call.
grpc::Status CallUnary(const Context& ctx, const StartUnary& start);

}  // namespace portix::clientutil
