/*
 * HttpDo runs one libcurl easy transfer per call. The body callback appends to the response body,
 * the header callback splits each header line into a name/value pair and starts over at every
 * status line, and the status code is read only when the transfer succeeded. SendRaw skips HTTP
 * and writes raw bytes through a LoopbackClient.
 */
#include "test/support/http_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <mutex>

#include "test/support/loopback_client.h"

namespace portix::test {

namespace {

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// After line endings are stripped, the blank line that ends the headers has no colon and is
// skipped.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<HttpResponse*>(user);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    out->headers.clear();  // a new answer (after 100 Continue)
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    // Leading spaces are dropped, so "Content-Type:  text/plain" gives ("Content-Type",
    // "text/plain").
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    out->headers.emplace_back(line.substr(0, colon), value);
  }
  return size * n;
}

}  // namespace

// Linear search, so the first of repeated headers wins; a missing header and an empty value both
// give "".
std::string HttpResponse::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

HttpResponse HttpDo(const HttpRequest& req) {
  // curl_global_init is not thread-safe, so it runs only once across all calls and threads.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpResponse out;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    out.error = "curl_easy_init failed";
    return out;
  }
  curl_slist* headers = nullptr;
  // Bodies go at once, without waiting for "100 Continue".
  headers = curl_slist_append(headers, "Expect:");
  for (const auto& [k, v] : req.headers) {
    // libcurl sends "Name;" as a header with an empty value, while "Name:" alone would remove that
    // header.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers = curl_slist_append(headers, line.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out);
  if (req.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    // POSTFIELDS does not copy the body, so req must outlive curl_easy_perform below.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    // Setting POSTFIELDS turns the request into a POST, so a GET with a body sets its method
    // again.
    if (req.method == "GET") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "GET");
  }
  const CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    out.error = curl_easy_strerror(rc);
  } else {
    // status stays 0 when the transfer failed.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return out;
}

std::string SendRaw(int port, const std::string& bytes, std::chrono::milliseconds timeout) {
  LoopbackClient client(port);
  if (!client.ok()) return "";
  (void)client.Send(bytes);  // what the server answered before refusing the rest still counts
  client.ReadToEnd(timeout);
  return client.Take();
}

}  // namespace portix::test
