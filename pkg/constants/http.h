#pragma once

// The HTTP server as route registrars and handlers see it: plain request/response values, no
// transport types. The server itself lives in pkg/serverutil.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/timefmt.h"
#include "pkg/constants/form.h"
#include "pkg/constants/json.h"
#include "pkg/constants/xml.h"

namespace portix::constants {

// The value of the HTTP layer's own error: a status, a message and (as the error's cause) an
// optional internal error. Make one with NewHttpError; find it with AsHttpError.
struct HttpError {
  int code = 0;
  std::string message;
  friend bool operator==(const HttpError&, const HttpError&) = default;
};

// An error carrying an HTTP status. Its text is "code=%d, message=%v", or
// "code=%d, message=%v, internal=%v" when `internal` is set; `internal` becomes its cause, so
// Is() and As() see through it.
inline Error NewHttpError(int code, std::string message, Error internal = {}) {
  std::string text =
      internal ? fmt::format("code={}, message={}, internal={}", code, message, internal.message())
               : fmt::format("code={}, message={}", code, message);
  std::vector<Error> causes;
  if (internal) causes.push_back(std::move(internal));
  return Error::Typed(HttpError{code, std::move(message)}, std::move(text), std::move(causes));
}

// The HTTP error that `err` itself is (a wrapping error does not count), or nullptr.
inline const HttpError* AsHttpError(const Error& err) noexcept {
  const ErrorPayload* p = err.payload();
  if (p == nullptr || p->type() != typeid(HttpError)) return nullptr;
  return &static_cast<const TypedErrorPayload<HttpError>*>(p)->value;
}

// The standard reason phrase of a status ("Not Found"); "" for an unknown one.
std::string_view StatusText(int status) noexcept;

// A destination record of a request body, in each form the server reads.
class BodyTarget {
 public:
  virtual ~BodyTarget() = default;
  virtual Error FromJson(std::string_view body) = 0;
  virtual Error FromXml(std::string_view body) = 0;
  virtual Error FromUrlEncoded(std::string_view body) = 0;
  virtual Error FromMultipart(std::string_view body, std::string_view content_type) = 0;
};

template <class T>
class BodyTargetFor final : public BodyTarget {
 public:
  explicit BodyTargetFor(T& dst) : dst_(dst) {}
  Error FromJson(std::string_view body) override { return json::Unmarshal(body, dst_); }
  Error FromXml(std::string_view body) override { return xml::Unmarshal(body, dst_); }
  Error FromUrlEncoded(std::string_view body) override { return form::BindUrlEncoded(body, dst_); }
  Error FromMultipart(std::string_view body, std::string_view content_type) override {
    return form::BindMultipart(body, content_type, dst_);
  }

 private:
  T& dst_;
};

// One request as a handler sees it, and its answer. Valid only while the handler runs; used by
// one thread at a time.
class HttpContext {
 public:
  virtual ~HttpContext() = default;

  // The request's own context: with a request time-out it ends at that time-out.
  virtual const Context& RequestContext() const = 0;
  virtual std::string_view Method() const = 0;
  // The request target as sent ("/api/health?pretty").
  virtual std::string_view Uri() const = 0;
  // The path part of the target, without the query.
  virtual std::string_view Path() const = 0;
  // The matched route's path pattern ("/api/health"); empty when no route matched.
  virtual std::string_view RoutePath() const = 0;
  // A request header (case-insensitive name), or nullopt.
  virtual std::optional<std::string_view> Header(std::string_view name) const = 0;
  // True when the query string has a parameter of that name (any value).
  virtual bool HasQueryParam(std::string_view name) const = 0;
  // The value of a query parameter ("" when absent).
  virtual std::string QueryParam(std::string_view name) const = 0;
  // The request body as received (already bounded by the body limit).
  virtual std::string_view Body() const = 0;
  // The peer's address ("127.0.0.1").
  virtual std::string_view RemoteAddress() const = 0;

  // Sets an answer header; must precede the answer.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  // Writes the whole answer. Fails when an answer was already written for this request.
  virtual Error Blob(int status, std::string_view content_type, std::string_view body) = 0;
  // Answers `status` with `value` as JSON through the server's serializer, indented by two
  // spaces when the query has "pretty"; content type "application/json; charset=UTF-8".
  template <class T>
  Error JSON(int status, const T& value) {
    return WriteJson(status, [&value](json::Writer& w) { json::Encode(w, value); });
  }
  // True once the answer has been written.
  virtual bool Committed() const = 0;

  // Binds the request body into `dst`: a body of declared length zero binds nothing; a body
  // whose content type begins with "application/json" goes through the server's serializer
  // (HTTP errors unchanged, other errors become 400 with their text); "application/xml" and
  // "text/xml" bodies are read as XML (xml.h), "application/x-www-form-urlencoded" and
  // "multipart/form-data" bodies as forms (form.h), their errors becoming 400 with the reader's
  // text; any other content type fails with 415 "Unsupported Media Type".
  template <class T>
  Error Bind(T& dst) {
    BodyTargetFor<T> target(dst);
    return BindBody(target);
  }

  // Hands `err` to the server's error handler (answers it unless an answer was already sent).
  virtual void HandleError(const Error& err) = 0;

  // Type-erased forms of JSON() and Bind().
  virtual Error WriteJson(int status, const std::function<void(json::Writer&)>& encode) = 0;
  virtual Error BindBody(BodyTarget& target) = 0;
};

// A route handler. Its error goes to the error handler through the middleware chain.
using HandlerFunc = std::function<Error(HttpContext&)>;
// Replaces the server's default error handler.
using ErrorHandler = std::function<void(const Error&, HttpContext&)>;

// What each route registrar receives (and the server is built from).
struct HttpHandlerConfig {
  // Largest accepted request body, a size with unit ("1G", "512Ki").
  std::string MaxBodyLimit = "1G";
  // Request time-out; zero switches the time-out layer off.
  Duration Timeout = std::chrono::minutes(5);
  // Connection limit: carried only, nothing enforces it.
  int64_t MaxConnections = 262144;
  // URL prefix of the API and health routes (trimmed of one trailing "/" by the server).
  std::string Prefix = {};
  // Replaces the default error handler when set.
  ErrorHandler ErrHandler = nullptr;
};

class HttpServer;

// A set of routes under a path prefix: a route's path is the prefix followed by its own path.
class RouteGroup {
 public:
  RouteGroup(HttpServer& server, std::string prefix)
      : server_(&server), prefix_(std::move(prefix)) {}
  void Add(std::string_view method, std::string_view path, HandlerFunc handler);
  void GET(std::string_view path, HandlerFunc h) { Add("GET", path, std::move(h)); }
  void POST(std::string_view path, HandlerFunc h) { Add("POST", path, std::move(h)); }
  void PUT(std::string_view path, HandlerFunc h) { Add("PUT", path, std::move(h)); }
  void DELETE(std::string_view path, HandlerFunc h) { Add("DELETE", path, std::move(h)); }
  const std::string& Prefix() const { return prefix_; }

 private:
  HttpServer* server_;
  std::string prefix_;
};

// The HTTP server as registrars see it: routes are added by method and exact path, before
// serving starts.
class HttpServer {
 public:
  virtual ~HttpServer() = default;
  virtual void Add(std::string_view method, std::string_view path, HandlerFunc handler) = 0;
  void GET(std::string_view path, HandlerFunc h) { Add("GET", path, std::move(h)); }
  void POST(std::string_view path, HandlerFunc h) { Add("POST", path, std::move(h)); }
  void PUT(std::string_view path, HandlerFunc h) { Add("PUT", path, std::move(h)); }
  void DELETE(std::string_view path, HandlerFunc h) { Add("DELETE", path, std::move(h)); }
  RouteGroup Group(std::string prefix) { return RouteGroup(*this, std::move(prefix)); }
};

inline void RouteGroup::Add(std::string_view method, std::string_view path, HandlerFunc handler) {
  std::string full = prefix_;
  full.append(path);
  server_->Add(method, full, std::move(handler));
}

// A function that adds routes to the server; called once while the server is built.
using RouteRegistrar = std::function<void(HttpServer&, const HttpHandlerConfig&)>;

}  // namespace portix::constants
