/*
 * Implements the Kerberos user client over the generated gRPC stub. NewKerberosUserClient asks
 * clientutil::NewGRpcClient for a stub on a new connection and wraps it in krb5Wrapper. Each
 * wrapper method copies its arguments into a protobuf request, starts one unary call through Call,
 * and on success maps the response back into entity types. FromTimestamp turns protobuf lock times
 * into clock time points, saturating values the clock cannot hold. The process-wide error parser
 * is built once at start-up and handed out by Krb5ErrorParser.
 */
#include "internal/dependent_service/kerberos/krb5_client.h"

#include <chrono>
#include <functional>
#include <limits>
#include <utility>

#include "internal/dependent_service/kerberos/krb5_stub.h"
#include "pkg/clientutil/grpc_client.h"

namespace portix::kerberos {
namespace {

namespace krb5 = ::qzv::svc::krb5;
using framework::client_grpc::StatusError;

// Made when the process starts, like the registration of the schemas.
const auto kErrorParser = framework::client_grpc::NewErrorParser<krb5::Krb5SubErrorCode>();

// A protobuf time (years 1 to 9999) as a time point. The time point counts nanoseconds in 64
// bits (about the years 1677 to 2262): a time beyond that saturates to the nearest end, so a
// principal locked "for good" (9999-12-31) stays locked far in the future instead of wrapping
// into the past.
SystemTime FromTimestamp(const google::protobuf::Timestamp& ts) {
  using Rep = SystemTime::duration::rep;
  // Clock ticks per second, e.g. 1000000000 for a nanosecond clock; the static_assert below keeps
  // this an exact whole number, since with a numerator other than 1 the division would be wrong.
  constexpr Rep kPerSecond = SystemTime::duration::period::den / SystemTime::duration::period::num;
  static_assert(SystemTime::duration::period::num == 1);
  const int64_t seconds = ts.seconds();
  // With 64-bit nanoseconds the bound is 9223372036 - 1 = 9223372035 seconds; leaving one second
  // spare keeps seconds * kPerSecond plus up to 999999999 nanos from overflowing. For example
  // 253402300799 (year 9999) is above it and becomes max().
  if (seconds > std::numeric_limits<Rep>::max() / kPerSecond - 1) return SystemTime::max();
  if (seconds < std::numeric_limits<Rep>::min() / kPerSecond + 1) return SystemTime::min();
  // In range, e.g. 1700000000 s and 123456789 ns give 1700000000123456789 ticks since the epoch.
  return SystemTime(
      SystemTime::duration(seconds * kPerSecond) +
      std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(ts.nanos())));
}

// Owns the stub and turns each Krb5UserClient operation into one RPC. It keeps no other state, and
// every method is const.
class krb5Wrapper final : public Krb5UserClient {
 public:
  explicit krb5Wrapper(std::unique_ptr<KerberosUserServiceClient> client)
      : rpcClient(std::move(client)) {}

  Result<std::string> CreateUser(const Context& ctx,
                                 const entity::CreateUserRequestDTO& req) const override {
    // Validation runs before any request is built, so an empty account or password returns its
    // ErrCode without touching the network.
    if (Error err = req.Validate()) return Fail(std::move(err));
    krb5::CreateUserRequest request;
    request.set_username(req.UserAccount);
    request.set_password(req.Password);
    krb5::UserPasswordState* state = request.mutable_user_password_state();
    // The password state is fixed here: allowed to change, never expiring. No field of req.Options
    // is read, and neither is req.Realm.
    state->set_allow_change_password(true);
    state->set_password_never_expired(true);
    krb5::CreateUserResponse response;
    // The lambda captures request and response by reference, so both must stay alive until Call
    // returns; they live in this frame for that reason.
    if (Error err = Call(ctx, [&](grpc::ClientContext* call, Done done) {
          rpcClient->async()->CreateUser(call, &request, &response, std::move(done));
        })) {
      return Fail(std::move(err));
    }
    // The principal name is moved out of the response rather than copied, because the response is
    // discarded right after.
    return std::move(*response.mutable_principal_name());
  }

  Error DeleteUser(const Context& ctx, const std::string& principal) const override {
    krb5::BatchRemoveUserRequest request;
    // The store removes through a batch method, so a single principal is sent as a batch of
    // exactly one name.
    request.add_principal_names(principal);
    google::protobuf::Empty response;
    return Call(ctx, [&](grpc::ClientContext* call, Done done) {
      rpcClient->async()->BatchRemoveUser(call, &request, &response, std::move(done));
    });
  }

  Error ForceChangePasswordOnLogin(const Context& ctx,
                                   const std::string& principal) const override {
    krb5::ModifyUserPasswordStateRequest request;
    request.set_principal_name(principal);
    // Only the force-change flag is set, as a wrapped bool; allow-change and expiration stay unset
    // in the request.
    request.mutable_user_password_state()->mutable_force_change_password_on_next_login()->set_value(
        true);
    google::protobuf::Empty response;
    return Call(ctx, [&](grpc::ClientContext* call, Done done) {
      rpcClient->async()->ModifyUserPasswordState(call, &request, &response, std::move(done));
    });
  }

  Result<entity::GetLockedUsersResponse> GetLockedUsers(
      const Context& ctx, const entity::Paging& paging) const override {
    krb5::QueryAuthenticationStateLockedUsersRequest request;
    // Offset and limit are copied as given, with no bounds check, e.g. {20, 10} is sent as offset
    // 20, limit 10.
    request.mutable_pagination()->set_offset(paging.Offset);
    request.mutable_pagination()->set_limit(paging.Limit);
    krb5::QueryAuthenticationStateLockedUsersResponse response;
    if (Error err = Call(ctx, [&](grpc::ClientContext* call, Done done) {
          rpcClient->async()->QueryAuthenticationStateLockedUsers(call, &request, &response,
                                                                  std::move(done));
        })) {
      return Fail(std::move(err));
    }
    entity::GetLockedUsersResponse out;
    // The server's total is taken as is and does not depend on how many users this page holds.
    out.TotalCount = response.total();
    out.Users.reserve(response.users_size());
    // The response is iterated mutably so that each principal string can be moved out instead of
    // copied. The account is left empty because the store reports only principals.
    for (krb5::AuthenticationStateLockedUser& user : *response.mutable_users()) {
      out.Users.push_back(entity::UserLockedInfo{
          .Principal = std::move(*user.mutable_principal()),
          .UserAccount = {},
          .FailedAuthTimes = user.fail_count(),
          // An absent time reads as the Unix epoch.
          .LockedUntil = FromTimestamp(user.lock_until()),
      });
    }
    return out;
  }

  Error LockUsers(const Context& ctx, const std::vector<std::string>& principals) const override {
    krb5::BatchLockUsersAuthenticationStateRequest request;
    // Names keep their order; an empty vector still sends a request with an empty list, so the
    // call is made anyway.
    request.mutable_principal_names()->Add(principals.begin(), principals.end());
    google::protobuf::Empty response;
    return Call(ctx, [&](grpc::ClientContext* call, Done done) {
      rpcClient->async()->BatchLockUsersAuthenticationState(call, &request, &response,
                                                            std::move(done));
    });
  }

  Error ResetPassword(const Context& ctx, const std::string& principal,
                      const std::string& new_password) const override {
    krb5::ResetUserPasswordRequest request;
    request.set_principal_name(principal);
    request.set_new_password(new_password);
    google::protobuf::Empty response;
    return Call(ctx, [&](grpc::ClientContext* call, Done done) {
      rpcClient->async()->ResetUserPassword(call, &request, &response, std::move(done));
    });
  }

  Error UnlockUsers(const Context& ctx, const std::vector<std::string>& principals) const override {
    krb5::BatchUnlockAuthenticationStateLockedUserRequest request;
    // As in LockUsers: order kept, and one call even for an empty list.
    request.mutable_principal_names()->Add(principals.begin(), principals.end());
    google::protobuf::Empty response;
    return Call(ctx, [&](grpc::ClientContext* call, Done done) {
      rpcClient->async()->BatchUnlockAuthenticationStateLockedUser(call, &request, &response,
                                                                   std::move(done));
    });
  }

 private:
  using Done = std::function<void(grpc::Status)>;

  // One unary call under `ctx`; its status as an error.
  static Error Call(const Context& ctx, const clientutil::StartUnary& start) {
    // Adds nothing beyond converting the call's status: an OK status yields an empty Error, so
    // callers' `if (Error err = ...)` branches run only on failure.
    return StatusError(clientutil::CallUnary(ctx, start));
  }

  // Const: the stub is owned for the wrapper's whole life and never replaced, which lets every
  // method be const.
  const std::unique_ptr<KerberosUserServiceClient> rpcClient;
};

}  // namespace

std::unique_ptr<KerberosUserServiceClient> NewKerberosUserServiceClient(
    std::shared_ptr<grpc::ChannelInterface> conn) {
  // Used as the stub factory that clientutil::NewGRpcClient calls with the channel it opens.
  return krb5::KerberosUserService::NewStub(conn);
}

const std::shared_ptr<const framework::client_grpc::ErrorParser<krb5::Krb5SubErrorCode>>&
Krb5ErrorParser() {
  // Every caller gets the same parser instance, created during static initialisation.
  return kErrorParser;
}

Result<std::shared_ptr<Krb5UserClient>> NewKerberosUserClient(const Config& cfg,
                                                              const logger::Logger& log) {
  Result<std::unique_ptr<KerberosUserServiceClient>> stub = clientutil::NewGRpcClient(
      cfg, &NewKerberosUserServiceClient, log.With(logger::String("api", "Krb5UserClient")));
  // A setup failure (unset target, dial error) is passed on unchanged, with no wrapping.
  if (!stub) return Fail(std::move(stub).error());
  return std::make_shared<krb5Wrapper>(std::move(*stub));
}

}  // namespace portix::kerberos
