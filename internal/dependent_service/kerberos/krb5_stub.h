#pragma once

// The gRPC side of the Kerberos user client of krb5_client.h: the generated stub of
// KerberosUserService and the parser of its remote errors.

#include <memory>

#include "api/zarnik/svc/krb5/krb5.grpc.pb.h"
#include "core-framework/utils/grpc/client_grpc/error_parser.h"
#include "internal/dependent_service/kerberos/krb5_client.h"

namespace portix::kerberos {

// The generated stub of KerberosUserService: one operation per method of the service.
using KerberosUserServiceClient = ::qzv::svc::krb5::KerberosUserService::StubInterface;

// The stub over `conn`, which it keeps for its whole life.
std::unique_ptr<KerberosUserServiceClient> NewKerberosUserServiceClient(
    std::shared_ptr<grpc::ChannelInterface> conn);

// The parser of this service's remote errors (sub-codes of Krb5SubErrorCode), made once when the
// process starts. The client itself returns call errors unconverted; callers that want the codes
// parse them with it.
const std::shared_ptr<
    const framework::client_grpc::ErrorParser<::qzv::svc::krb5::Krb5SubErrorCode>>&
Krb5ErrorParser();

}  // namespace portix::kerberos
