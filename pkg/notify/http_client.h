#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/timefmt.h"

namespace portix::notify {

// An outgoing HTTP request.
struct Request {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct Response {
  int status_code = 0;
  // Code and reason phrase, as in "404 Not Found".
  std::string status;
  std::string body;
  // Set when the body could not be read to its end; `body` holds what was read.
  Error read_error;
};

// A small HTTP client over libcurl, limited to http and https (redirects included). Safe from any
// thread; every request runs on the calling thread.
class HttpClient {
 public:
  // Bound of a whole request; zero or below: none.
  void SetTimeout(Duration timeout);
  Duration Timeout() const;
  // Prefer HTTP/2 where the peer offers it (over TLS), HTTP/1.1 otherwise.
  void SetHttp2(bool on);

  // Sends `req` and reads the answer. `ctx` aborts the request when it is cancelled or its
  // deadline passes. An error means no answer was received.
  Result<Response> Do(const Context& ctx, const Request& req) const;

 private:
  mutable std::mutex mu_;
  Duration timeout_{};  // guarded by mu_
  bool http2_ = false;  // guarded by mu_
};

// The process-wide default client.
const std::shared_ptr<HttpClient>& DefaultHttpClient();

}  // namespace portix::notify
