#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/portix/entity/err_code.h"
#include "pkg/base/error.h"

namespace portix::entity {

// The envelope head of every API answer.
struct CommonResponse {
  int64_t Code = 0;
  std::string Message;

  // Fills Code and Message from `err`, once, at the edge:
  //  - success: 0, "Success";
  //  - the first ErrCode in the chain (an HTTP error's inner cause included): its wire code and
  //    English message;
  //  - else the HTTP layer's own error (the error itself, not a wrapped one): its status and
  //    text;
  //  - else 300001, "server internal error".
  CommonResponse& ParseError(const Error& err);
};

template <class V>
void JsonFields(V& v, CommonResponse& r) {
  v("code", r.Code);
  v("message", r.Message);
}

// Recognises the HTTP layer's own error value: a status and a message.
struct HttpErrorAdapter {
  int64_t Code = 0;
  std::string Message;

  // True only when `err` itself (not a cause it wraps) is the HTTP layer's error; copies its
  // status into Code and the error's text into Message.
  bool As(const Error& err);
};

// The envelope: "code", "message" and "data" (null when absent), in this order.
template <class T>
struct DataResponse {
  CommonResponse head;
  std::shared_ptr<T> Data;

  DataResponse& ParseError(const Error& err) {
    head.ParseError(err);
    return *this;
  }
  DataResponse& SetData(std::shared_ptr<T> data) {
    Data = std::move(data);
    return *this;
  }
};

template <class V, class T>
void JsonFields(V& v, DataResponse<T>& r) {
  v.Embed(r.head);
  v("data", r.Data);
}

}  // namespace portix::entity
