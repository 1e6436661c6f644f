/*
 * Builds the option closures that NewRemoteInvokeError applies, in order, to a fresh Options
 * record; each captures its argument by value and overwrites one field. It also writes a
 * RemoteInvokeErrorLogValue as six encoder members in a fixed order.
 */
#include "core-framework/errors/remote_invoke_error.h"

namespace portix::framework::errors {

Option WithLocalizedText(std::string text) {
  return [text = std::move(text)](Options& o) { o.localized_text = text; };
}

Option WithRawError(std::string text) {
  return [text = std::move(text)](Options& o) { o.raw_error = text; };
}

Option WithServerInternalErrorCode(std::int64_t code) {
  return [code](Options& o) { o.internal_code = code; };
}

Error RemoteInvokeErrorLogValue::MarshalLogObject(logger::ObjectEncoder& enc) const {
  enc.AddInt64("main_code", main_code);
  enc.AddInt64("sub_code", sub_code);
  enc.AddString("raw_error", raw_error);
  enc.AddString("error", error);
  enc.AddString("localized", localized);
  enc.AddInt64("server_internal_code", server_internal_code);
  return Error();
}

}  // namespace portix::framework::errors
