#pragma once

// Turns the error of a failed gRPC call into a remote-invoke error with the common main code and
// the called service's own sub-code.
//
// The platform's services put a qzv.common.ErrorMessage, or a qzv.common.ErrorDetail holding one,
// into the details of the gRPC status of a failed call; the parser reads the first of them.
// Errors without such a detail become a server-internal error whose localized text explains the
// failure in the context's language.
//
//   static const auto kParser = NewErrorParser<qzv::svc::krb5::Krb5SubErrorCode>();
//   grpc::Status status = stub->Call(&client_ctx, request, &response);
//   if (!status.ok()) {
//     auto remote = kParser->Parse(ctx, StatusError(status));
//     ... remote->MainErrorCode(), remote->SubErrorCode(), remote->LocalizedText() ...
//   }

#include <grpcpp/support/status.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "api/zarnik/common/errors.pb.h"
#include "core-framework/errors/remote_invoke_error.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace portix::framework::client_grpc {

// The remote-invoke error that the parser makes: the common main code and the service's sub-code.
template <errors::CodeEnum Sub>
using RemoteError = errors::RemoteInvokeErrorPtr<::qzv::common::ErrorCode, Sub>;

// The error of a failed gRPC call: its text is "rpc error: code = <code name> desc = <message>"
// and it carries the status itself, which As<grpc::Status>(err) finds through any wrapping.
// An OK status gives success (no error).
Error StatusError(const grpc::Status& status);

// The gRPC code's name as the status text writes it ("Unavailable", "DeadlineExceeded"; any
// other number as "Code(<n>)").
std::string StatusCodeName(grpc::StatusCode code);

// Parses errors of gRPC calls for one sub-code enumeration. Implementations hold no state; one
// instance serves every caller on any number of threads.
template <errors::CodeEnum Sub>
class ErrorParser {
 public:
  virtual ~ErrorParser() = default;

  // The remote-invoke error for `err`, or nullptr when `err` is success. Only the first of
  // `default_sub_codes` counts (0 without one); it is the sub-code of errors that carry no
  // remote error message. Never fails.
  virtual RemoteError<Sub> Parse(const Context& ctx, const Error& err,
                                 std::initializer_list<Sub> default_sub_codes = {}) const = 0;
};

namespace detail {

// What the parser found for one error, before it is typed with the sub-code enumeration.
struct ParsedRemoteError {
  ::qzv::common::ErrorCode main_code = ::qzv::common::ServerInternal;
  std::int32_t sub_code = 0;
  Error cause;
  std::string localized_text;
  std::string raw_error;
  std::int64_t internal_code = 0;
};

// The parsing itself, shared by every sub-code enumeration; `err` is an error.
ParsedRemoteError ParseRemoteError(const Context& ctx, const Error& err,
                                   std::int32_t default_sub_code);

}  // namespace detail

template <errors::CodeEnum Sub>
class errorParser final : public ErrorParser<Sub> {
 public:
  RemoteError<Sub> Parse(const Context& ctx, const Error& err,
                         std::initializer_list<Sub> default_sub_codes = {}) const override {
    if (!err) return nullptr;
    const std::int32_t default_sub =
        default_sub_codes.size() == 0 ? 0 : static_cast<std::int32_t>(*default_sub_codes.begin());
    detail::ParsedRemoteError parsed = detail::ParseRemoteError(ctx, err, default_sub);
    return errors::NewRemoteInvokeError(std::move(parsed.cause), parsed.main_code,
                                        static_cast<Sub>(parsed.sub_code),
                                        errors::WithLocalizedText(std::move(parsed.localized_text)),
                                        errors::WithRawError(std::move(parsed.raw_error)),
                                        errors::WithServerInternalErrorCode(parsed.internal_code));
  }
};

// A parser for the sub-code enumeration `Sub`. A client keeps the one it makes for as long as
// it likes; parsers hold no state.
template <errors::CodeEnum Sub>
std::shared_ptr<const ErrorParser<Sub>> NewErrorParser() {
  return std::make_shared<const errorParser<Sub>>();
}

}  // namespace portix::framework::client_grpc
