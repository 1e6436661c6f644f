#pragma once

// The generic route handler of the API: bind the JSON body into a request record, validate it,
// run the operation with the request's context, hand answer and error to a writer.

#include <concepts>
#include <functional>
#include <memory>
#include <utility>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/constants/http.h"
#include "pkg/logger/logger.h"

namespace portix::httputils {

// What an operation gives back: an answer (may be empty, also alongside an error) and an error.
template <class Resp>
struct HandlerResult {
  std::shared_ptr<Resp> response;
  Error err;
};

// An operation over a request record.
template <class Req, class Resp>
using HaveRequestAndResponseHandler = std::function<HandlerResult<Resp>(const Context&, Req&)>;

// Writes an answer (may be null) and an error (may be empty); returns the write's error.
template <class Resp>
using WriterWithResponse =
    std::function<Error(constants::HttpContext&, const std::shared_ptr<Resp>&, const Error&)>;

// A request record: default-constructible, bindable (json::Decode) and with `Validate() const`.
template <class Req>
concept ValidatableRequest = std::default_initializable<Req> && requires(const Req& r) {
  { r.Validate() } -> std::convertible_to<Error>;
};

// Runs one request: bind (failure: error line "do ctx.Bind(&request) failed", writer with the
// binding error), validate (failure: error line "do request.Validate() failed", writer with that
// error), then the handler with the request's context, and the writer with the handler's answer
// and error exactly as returned. Returns the writer's result.
template <ValidatableRequest Req, class Resp>
Error WrapHandlerWithRequestAndResponse(constants::HttpContext& c,
                                        const HaveRequestAndResponseHandler<Req, Resp>& handler,
                                        const WriterWithResponse<Resp>& writer,
                                        const logger::Logger& log) {
  Req request{};
  if (Error err = c.Bind(request)) {
    log.Error("do ctx.Bind(&request) failed", logger::Err(err));
    return writer(c, nullptr, err);
  }
  if (Error err = std::as_const(request).Validate()) {
    log.Error("do request.Validate() failed", logger::Err(err));
    return writer(c, nullptr, err);
  }
  HandlerResult<Resp> result = handler(c.RequestContext(), request);
  return writer(c, result.response, result.err);
}

}  // namespace portix::httputils
