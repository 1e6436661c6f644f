#include "pkg/clientutil/grpc_client.h"

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>

namespace portix::clientutil {

const Error kErrTargetNotSet = Error::New("grpc target address should be set");

namespace {

// The white space trimmed from both ends of a target.
constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view Trim(std::string_view s) {
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

// How often a waiting call looks at its context for a cancellation. The call's own completion
// wakes the waiter at once; only a cancellation is noticed this late at most.
constexpr auto kCancelPollInterval = std::chrono::milliseconds(20);

}  // namespace

DialOption WithInsecureTransport() {
  return [](DialSettings& s) { s.credentials = grpc::InsecureChannelCredentials(); };
}

DialOption WithVerifiedTLS() {
  // Empty root certificates select the library's default roots: the system's trusted store.
  return
      [](DialSettings& s) { s.credentials = grpc::SslCredentials(grpc::SslCredentialsOptions()); };
}

std::vector<DialOption> Config::GRpcOptions() const {
  if (Insecure) return {WithVerifiedTLS()};
  return {WithInsecureTransport()};
}

Result<std::shared_ptr<grpc::Channel>> Dial(const Config& cfg, const logger::Logger& log) {
  const std::string target(Trim(cfg.Target));
  if (target.empty()) return Fail(kErrTargetNotSet);

  DialSettings settings;
  for (const DialOption& option : cfg.GRpcOptions()) option(settings);
  if (!settings.credentials) {
    return Fail(
        Errorf("dail to target {} failed: {}", target, Error::New("no transport security set")));
  }

  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateCustomChannel(target, settings.credentials, settings.arguments);
  // A new channel is idle until it first connects. The library hands out a channel that fails
  // every call instead of failing the creation when it refuses the target or the options; such a
  // channel reports a failure state at once.
  const grpc_connectivity_state state = channel ? channel->GetState(false) : GRPC_CHANNEL_SHUTDOWN;
  if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
    return Fail(Errorf("dail to target {} failed: {}", target,
                       Error::New("the gRPC library refused the target or the dial options")));
  }
  if (!cfg.Insecure) {
    log.Warn("grpc client connection is plaintext: calls travel unencrypted",
             logger::String("target", target));
  }
  // Start connecting in the background without waiting for it.
  channel->GetState(true);
  return channel;
}

grpc::Status CallUnary(const Context& ctx, const StartUnary& start) {
  // A caller that has already given up starts nothing: a call started now could still reach the
  // server and be carried out there while this caller reports it as failed.
  if (Error done = ctx.Err()) {
    if (Is(done, kContextDeadlineExceeded)) {
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
    }
    return grpc::Status(grpc::StatusCode::CANCELLED, "Cancelled");
  }
  grpc::ClientContext call;
  if (std::optional<Context::Clock::time_point> deadline = ctx.Deadline()) {
    call.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(
                          *deadline - Context::Clock::now()));
  }

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;    // guarded by mu
  grpc::Status result;  // guarded by mu
  start(&call, [&](grpc::Status status) {
    // Notified under the lock: the waiter cannot return, ending these locals, before this is done.
    std::lock_guard lock(mu);
    result = std::move(status);
    done = true;
    cv.notify_one();
  });

  // The client context and the locals above must outlive the call: wait for its end in every
  // case, cancelling it first when the caller's context is cancelled (the deadline travels with
  // the call itself).
  bool cancelled = false;
  std::unique_lock lock(mu);
  while (!done) {
    if (!cancelled && Is(ctx.Err(), kContextCanceled)) {
      cancelled = true;
      lock.unlock();
      call.TryCancel();
      lock.lock();
      continue;
    }
    cv.wait_for(lock, kCancelPollInterval);
  }
  return result;
}

}  // namespace portix::clientutil
