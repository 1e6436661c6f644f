#pragma once

// An HTTP/1.1 client for the benchmarks that keeps its connection open between requests, as a
// real client would, so the service is not charged for a connection per request.

#include <curl/curl.h>

#include <string>

namespace portix::bench {

class KeepAliveClient {
 public:
  KeepAliveClient() : curl_(curl_easy_init()) {
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 120000L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
  }
  ~KeepAliveClient() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  KeepAliveClient(const KeepAliveClient&) = delete;
  KeepAliveClient& operator=(const KeepAliveClient&) = delete;

  // Sends `body` (JSON) with `method`; returns the answer's status, 0 when none came (see
  // error()). The answer's body is in body() until the next request.
  long Send(const char* method, const std::string& url, const std::string& body) {
    body_.clear();
    error_.clear();
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    const CURLcode rc = curl_easy_perform(curl_);
    if (rc != CURLE_OK) {
      error_ = curl_easy_strerror(rc);
      return 0;
    }
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  const std::string& body() const { return body_; }
  const std::string& error() const { return error_; }

 private:
  static size_t OnBody(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
  }

  CURL* curl_;
  curl_slist* headers_ = nullptr;
  std::string body_;
  std::string error_;
};

}  // namespace portix::bench
