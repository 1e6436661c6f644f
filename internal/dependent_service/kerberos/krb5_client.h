#pragma once

// The Kerberos user client: manages the Kerberos principals of users in the platform's principal
// store over gRPC (service qzv.svc.krb5.KerberosUserService). The gRPC side (the generated stub
// and the parser of the service's remote errors) is in krb5_stub.h, so that users of the client do
// not compile gRPC and the generated code.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dependent_service/kerberos/config.h"
#include "internal/portix/entity/filter.h"
#include "internal/portix/entity/terminal.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/logger/logger.h"

namespace portix::kerberos {

// The client. Every operation makes at most one call, under the caller's context (its deadline
// and cancellation, nothing added), never retries, and returns a failed call's error as it came:
// the status error of framework::client_grpc::StatusError. Safe for concurrent calls.
class Krb5UserClient {
 public:
  virtual ~Krb5UserClient() = default;

  // Creates the principal of `req.UserAccount` with `req.Password`, allowed to change its
  // password and never expiring; the request's realm and options are not sent. An empty account
  // fails with ErrCode 3, else an empty password with ErrCode 5, without a call. Returns the
  // principal's name.
  virtual Result<std::string> CreateUser(const Context& ctx,
                                         const entity::CreateUserRequestDTO& req) const = 0;
  // Removes one principal.
  virtual Error DeleteUser(const Context& ctx, const std::string& principal) const = 0;
  // Makes the principal change its password at its next login.
  virtual Error ForceChangePasswordOnLogin(const Context& ctx,
                                           const std::string& principal) const = 0;
  // One page of the principals locked by failed authentications, with the total count. The
  // entries carry the principal, not the account.
  virtual Result<entity::GetLockedUsersResponse> GetLockedUsers(
      const Context& ctx, const entity::Paging& paging) const = 0;
  // Locks the principals (one call, even for an empty list).
  virtual Error LockUsers(const Context& ctx, const std::vector<std::string>& principals) const = 0;
  virtual Error ResetPassword(const Context& ctx, const std::string& principal,
                              const std::string& new_password) const = 0;
  // Unlocks the principals (one call, even for an empty list).
  virtual Error UnlockUsers(const Context& ctx,
                            const std::vector<std::string>& principals) const = 0;
};

// Builds the client over a new connection to `cfg.Target` (see clientutil::NewGRpcClient, whose
// errors are returned unchanged: "grpc target address should be set", "dail to target %s failed:
// %w"). An unreachable target fails the calls, not this.
Result<std::shared_ptr<Krb5UserClient>> NewKerberosUserClient(const Config& cfg,
                                                              const logger::Logger& log);

}  // namespace portix::kerberos
