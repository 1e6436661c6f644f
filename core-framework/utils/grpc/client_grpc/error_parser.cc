/*
 * Turns the error of a failed gRPC call into text and into the fields of a parsed remote-invoke
 * error. StatusError and StatusText render a status as "rpc error: code = <name> desc =
 * <message>", and StatusCodeName supplies the name. ParseRemoteError looks for a grpc::Status
 * inside the error, decodes its binary details as a google.rpc.Status, and takes the first
 * ErrorMessage or ErrorDetail that unpacks. Any other error becomes a server-internal error with
 * the caller's default sub-code and a localized explanation.
 */
#include "core-framework/utils/grpc/client_grpc/error_parser.h"

#include <fmt/format.h>

#include "core-framework/i18n/dictionary/dictionary.h"
#include "core-framework/i18n/localized_text.h"
#include "google/rpc/status.pb.h"

namespace portix::framework::client_grpc {
namespace {

// StatusError and every parsed remote error share this text, so their raw texts match. For
// example, DEADLINE_EXCEEDED with "too slow" gives "rpc error: code = DeadlineExceeded desc = too
// slow".
std::string StatusText(const grpc::Status& status) {
  return fmt::format("rpc error: code = {} desc = {}", StatusCodeName(status.error_code()),
                     status.error_message());
}

// The remote-invoke error described by `message` (a missing message reads as all fields zero or
// empty); `status_text` is the text of the status that carried it.
detail::ParsedRemoteError parseRemoteErrMessage(const Context& /*ctx*/,
                                                const ::qzv::common::ErrorMessage* message,
                                                std::string status_text) {
  // The default instance makes a null message read as code 0, sub-code 0 and empty strings. That
  // is how an ErrorDetail without its error field ends up as a zero main code.
  const ::qzv::common::ErrorMessage& m =
      message ? *message : ::qzv::common::ErrorMessage::default_instance();
  detail::ParsedRemoteError parsed;
  // The prefix is always added; an empty remote message gives "remote invoke error: ".
  parsed.cause = Error::New(fmt::format("remote invoke error: {}", m.message()));
  parsed.main_code = m.code();
  parsed.sub_code = m.sub_code();
  parsed.localized_text = m.localized_message();
  parsed.raw_error = std::move(status_text);
  parsed.internal_code = m.internal_error_code();
  return parsed;
}

// The first ErrorMessage or ErrorDetail among the status's details, read as its error message;
// nullopt when the status carries neither. Details that do not decode are skipped.
std::optional<detail::ParsedRemoteError> ParseStatusDetails(const Context& ctx,
                                                            const grpc::Status& status) {
  // An empty details string cannot carry a remote message, so the caller falls back to the
  // server-internal error.
  if (status.error_details().empty()) return std::nullopt;
  google::rpc::Status carried;
  // If the details are not a serialized google.rpc.Status, the whole status is given up, not just
  // one entry.
  if (!carried.ParseFromString(status.error_details())) return std::nullopt;
  // Entries are tried in order, and the first one of either type that unpacks wins. Entries of
  // other types are passed over, and so are entries whose type matches but whose bytes fail to
  // unpack.
  for (const google::protobuf::Any& detail : carried.details()) {
    if (detail.Is<::qzv::common::ErrorMessage>()) {
      ::qzv::common::ErrorMessage message;
      if (detail.UnpackTo(&message))
        return parseRemoteErrMessage(ctx, &message, StatusText(status));
    } else if (detail.Is<::qzv::common::ErrorDetail>()) {
      ::qzv::common::ErrorDetail error_detail;
      // An ErrorDetail that unpacks is taken even without its error field, and later entries are
      // then never looked at.
      if (detail.UnpackTo(&error_detail)) {
        return parseRemoteErrMessage(
            ctx, error_detail.has_error() ? &error_detail.error() : nullptr, StatusText(status));
      }
    }
  }
  // No entry of either type unpacked, so the caller uses its fallback.
  return std::nullopt;
}

}  // namespace

Error StatusError(const grpc::Status& status) {
  // An OK status maps to the empty Error, which tests false.
  if (status.ok()) return Error();
  // Typed keeps the status inside the error, so ParseRemoteError can find it later with
  // As<grpc::Status>, even through wrapping.
  return Error::Typed(status, StatusText(status));
}

std::string StatusCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      // Numbers outside the listed codes are printed rather than rejected; 42 gives "Code(42)".
      return fmt::format("Code({})", static_cast<int>(code));
  }
}

namespace detail {

ParsedRemoteError ParseRemoteError(const Context& ctx, const Error& err,
                                   std::int32_t default_sub_code) {
  // Only an error that holds a grpc::Status can carry remote details. Any other error goes
  // straight to the fallback below.
  if (const grpc::Status* status = As<grpc::Status>(err)) {
    if (std::optional<ParsedRemoteError> parsed = ParseStatusDetails(ctx, *status)) {
      return std::move(*parsed);
    }
  }
  ParsedRemoteError parsed;
  // Fallback: main code ServerInternal, the caller's default sub-code and internal code 0. The
  // original error is kept as the cause.
  parsed.main_code = ::qzv::common::ServerInternal;
  parsed.sub_code = default_sub_code;
  // The text joins the dictionary's server-internal phrase, ":" and the error's message, rendered
  // for the context's language. For "boom" in the default language the tests expect "server
  // internal error:boom".
  parsed.localized_text =
      i18n::CombinedLocalizedText({dictionary::ServerInternalError(), ":", err.message()})
          ->LocalizedTextOfContext(ctx);
  parsed.cause = err;
  return parsed;
}

}  // namespace detail
}  // namespace portix::framework::client_grpc
