#pragma once

// The process's HTTP server: router, middleware chain (panic recovery, JSON access log, body
// limit, request time-out), binding, the JSON serializer and the default error handler, over the
// transport of transport.h. Route handlers run on the transport's serving threads, never on the
// shared worker pool (whose task only accepts connections).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/constants/http.h"
#include "pkg/di/container.h"
#include "pkg/di/lifecycle.h"
#include "pkg/logger/logger.h"
#include "pkg/pool/worker_pool.h"
#include "pkg/serverutil/transport.h"

namespace portix::serverutil {

// The body of the 503 answer to a request that outlived the request time-out.
inline constexpr std::string_view kTimeoutBody =
    "<html><head><title>Timeout</title></head><body><h1>Timeout</h1></body></html>";

// What a handler's late write returns after its request timed out.
extern const Error kHandlerTimeout;  // "http: Handler timeout"

// The server's JSON reader and writer (fixed settings of pkg/constants/json.h).
struct JsonSerializer {
  // The JSON text of a value, indented by as many spaces as `indent` has characters, ending in a
  // newline.
  std::string Serialize(const std::function<void(constants::json::Writer&)>& encode,
                        std::string_view indent) const;
  // Decodes the first JSON value of `body` with `decode` (json::Unmarshal into the destination).
  // Type errors become 400 "Unmarshal type error: ...", syntax errors 400 "Syntax error: ...";
  // a body of white space only fails with "EOF", one that ends within its value with
  // "unexpected EOF"; other errors are returned unchanged.
  Error Deserialize(std::string_view body,
                    const std::function<Error(std::string_view)>& decode) const;
};

// Constructor input of the server, filled by the container: the registrars of the group
// "http_routes", the service logger and the HTTP settings.
struct HttpParam : di::In {
  std::vector<constants::RouteRegistrar> HttpHandler;
  logger::Logger Logger;
  constants::HttpHandlerConfig Config;

  template <class V>
  void Fields(V& v) {
    v.Group("http_routes", HttpHandler);
    v(Logger);
    v(Config);
  }
};

class DeadlineWatcher;

class Server final : public constants::HttpServer, public std::enable_shared_from_this<Server> {
 public:
  // Use NewHttpServer.
  Server(HttpParam param, int64_t body_limit);
  ~Server() override;

  void Add(std::string_view method, std::string_view path, constants::HandlerFunc handler) override;

  // Serves one request through the middleware chain on the calling thread; `answer` gets the
  // answer once: from this thread, or from the deadline watcher when the request time-out passes
  // first.
  void Handle(const std::shared_ptr<RawRequest>& req, const Answer& answer);

  // Shortens the fixed connection limits (tests only); before Serve.
  void SetConnLimits(const ConnLimits& limits) { transport_.SetLimits(limits); }

  // Hands over the listener that Serve will use.
  void SetListener(std::unique_ptr<Listener> listener);
  // The listener's bound address ("127.0.0.1:8710"); empty before SetListener.
  std::string Address() const;
  // Serves on the listener until Close; prints "⇨ http server started on <address>" when it
  // begins, then calls `on_started` if given. Fails at once when no serving thread can be
  // started. The serving threads keep the server alive until they end after Close.
  Error Serve(const std::function<void()>& on_started = nullptr);
  // Ends the listener and every open connection at once. Safe to call twice.
  void Close();

  const constants::HttpHandlerConfig& config() const { return cfg_; }
  const logger::Logger& log() const { return log_; }

  class RequestCtx;
  class TimedRequest;

 private:
  friend class RequestCtx;
  friend class TimedRequest;
  friend Result<std::shared_ptr<Server>> NewHttpServer(HttpParam param);
  struct Route {
    std::string path;
    std::map<std::string, constants::HandlerFunc, std::less<>> by_method;
  };

  Error RunRoute(RequestCtx& c);
  // `start`: when the request arrived; `now`: when its handling began.
  void HandleWithTimeout(const std::shared_ptr<RawRequest>& req, const Answer& answer,
                         std::chrono::steady_clock::time_point start,
                         std::chrono::steady_clock::time_point now);
  Error BodyLimit(const RawRequest& req) const;
  // Gives the memory of a request's body back once its handler has returned.
  static void ReleaseBody(RawRequest& req);
  // Access log, in two halves: Finish hands `err` to the error handler and takes what the line
  // shows; Logged hands the answer over with the line, which is written once the transport has
  // settled the answer (so the client does not wait for the line), with what reached the socket.
  struct AccessEntry;
  AccessEntry Finish(RequestCtx& c, const Error& err, std::chrono::steady_clock::time_point start);
  static RawResponse Logged(RawResponse resp, std::optional<AccessEntry> entry);
  static void WriteAccessLine(const AccessEntry& e);
  // Answers a request whose handler (or its error answer) threw: hands the exception's text to
  // the error handler (500) and returns what its access line shows; `report` gets what the
  // "[PANIC RECOVER]" text says (the request named by the id `ctx` holds), to be written once the
  // answer is given (PanicReport::Write). Out of memory even for that, the answer is a bare 500
  // and the line is written all the same.
  struct PanicReport;
  AccessEntry Recover(RequestCtx& c, const Context& ctx, const std::exception_ptr& panic,
                      std::chrono::steady_clock::time_point start, PanicReport& report);
  void HandleError(const Error& err, constants::HttpContext& c);
  void DefaultErrorHandler(const Error& err, constants::HttpContext& c);

  constants::HttpHandlerConfig cfg_;
  logger::Logger log_;
  int64_t body_limit_;
  JsonSerializer serializer_;
  std::map<std::string, Route, std::less<>> routes_;  // written only before serving
  Transport transport_;
  // With a request time-out only. Declared after the transport so that it ends first: its
  // entries answer through the transport.
  std::unique_ptr<DeadlineWatcher> watcher_;
  mutable std::mutex mu_;
  std::unique_ptr<Listener> listener_;  // GUARDED_BY(mu_)
  std::string address_;                 // GUARDED_BY(mu_)
};

// The number the service gives a request that came without an id (ServedRequestNo, "portix-N" in
// its lines). Every call, on any thread, returns a number no other call of the process returns.
uint64_t NextServedRequestNo();

// Builds the server: serializer, middleware chain, the prefix without one trailing "/", and
// every registrar called once with the trimmed settings. Fails when MaxBodyLimit is no size, and
// with a request time-out when the thread that answers at the time-out cannot be started.
Result<std::shared_ptr<Server>> NewHttpServer(HttpParam param);

// Opens the listener on `listen_on` now; appends a start hook that serves on it as one task of
// `pool` (and fails when serving cannot begin), and a stop hook that closes the server and logs
// "HTTP server is stopped".
Error StartHttpServer(std::string_view listen_on, const logger::Logger& log,
                      const std::shared_ptr<pool::WorkerPool>& pool,
                      const std::shared_ptr<Server>& server, di::Lifecycle& lc);

}  // namespace portix::serverutil
