#pragma once

// Set-up shared by every gRPC client of the service: the dial options of the settings record
// (config.h) and one builder that checks the target, opens a client connection and hands it to the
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

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/clientutil/config.h"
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

// Plaintext transport: calls travel over unencrypted HTTP/2.
DialOption WithInsecureTransport();
// TLS with the server's certificate verified against the system's trusted roots and the server
// name taken from the target's host.
DialOption WithVerifiedTLS();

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
// DEADLINE_EXCEEDED or CANCELLED status then. A context that has already ended gives that status
// at once and starts no call. Nothing else is added to the call.
grpc::Status CallUnary(const Context& ctx, const StartUnary& start);

}  // namespace portix::clientutil
