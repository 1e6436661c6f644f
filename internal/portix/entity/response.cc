#include "internal/portix/entity/response.h"

#include "pkg/constants/http.h"

namespace portix::entity {

CommonResponse& CommonResponse::ParseError(const Error& err) {
  if (!err) {
    Code = 0;
    Message = "Success";
    return *this;
  }
  // The HTTP error keeps its inner cause as a wrapped cause, so the walk sees through it.
  if (const ErrCode* code = FindErrCode(err)) {
    Code = code->Int64();
    Message = std::string(code->Error());
    return *this;
  }
  if (HttpErrorAdapter adapter; adapter.As(err)) {
    Code = adapter.Code;
    Message = std::move(adapter.Message);
    return *this;
  }
  Code = ErrCode::kServerInternalError.Int64();
  Message = std::string(ErrCode::kServerInternalError.Error());
  return *this;
}

bool HttpErrorAdapter::As(const Error& err) {
  const constants::HttpError* http = constants::AsHttpError(err);
  if (http == nullptr) return false;
  Code = http->code;
  Message = err.message();
  return true;
}

}  // namespace portix::entity
