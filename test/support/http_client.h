#pragma once

// A small blocking HTTP/1.1 client for tests (libcurl underneath).

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace portix::test {

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // "http://127.0.0.1:8710/path?query"
  std::vector<std::pair<std::string, std::string>> headers = {};
  // Sent when not nullopt (with its length as Content-Length).
  std::optional<std::string> body = std::nullopt;
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

struct HttpResponse {
  long status = 0;  // 0 when no answer came (see `error`)
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body;
  std::string error;  // transport failure text, empty on success

  // The first header of that name (case-insensitive), or "".
  std::string Header(const std::string& name) const;
};

// Sends one request on a fresh connection and returns the whole answer.
HttpResponse HttpDo(const HttpRequest& req);
inline HttpResponse HttpGet(const std::string& url) { return HttpDo(HttpRequest{.url = url}); }

// Writes `bytes` to 127.0.0.1:`port` as they are and returns everything the server sends until it
// closes the connection or `timeout` passes ("" when the connection failed).
std::string SendRaw(int port, const std::string& bytes,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace portix::test
