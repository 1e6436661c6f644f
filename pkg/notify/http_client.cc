/*
 * Sends one HTTP request with libcurl and builds the response, stopping early when the context is
 * done. Do copies the timeout and HTTP/2 setting under the mutex, then configures an easy handle
 * whose callbacks write into a per-call Exchange. It drives that handle through a multi handle so
 * the context can be checked between waits. When a status code was received, a transfer error or
 * cancellation is stored in read_error and the response is still returned; it fails outright only
 * when no status arrived. DefaultHttpClient hands out one shared instance.
 */
#include "pkg/notify/http_client.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>
#include <string_view>

#include "pkg/constants/http.h"

namespace portix::notify {
namespace {

// Lives on Do's stack. Its address is given to both callbacks as HEADERDATA and WRITEDATA.
struct Exchange {
  Response response;
  std::string status_line;  // of the last response received (redirects replace it)
};

// Runs once per header line. A line starting with "HTTP/" opens a new response, for example a
// redirect hop, so the body gathered so far is dropped and only the last response's body is kept.
// Returning anything other than size * n makes libcurl abort the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    ex->status_line.assign(line);
    ex->response.body.clear();
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Exchange*>(user)->response.body.append(data, size * n);
  return size * n;
}

// curl_global_init must run once per process before handles are made. call_once keeps that true
// when several threads call Do at the same time.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// These deleters let unique_ptr free the handles and the header list on every return path of Do.
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

void HttpClient::SetTimeout(Duration timeout) {
  std::lock_guard lock(mu_);
  timeout_ = timeout;
}

Duration HttpClient::Timeout() const {
  std::lock_guard lock(mu_);
  return timeout_;
}

void HttpClient::SetHttp2(bool on) {
  std::lock_guard lock(mu_);
  http2_ = on;
}

Result<Response> HttpClient::Do(const Context& ctx, const Request& req) const {
  GlobalInit();
  Duration timeout;
  bool http2;
  {
    std::lock_guard lock(mu_);
    timeout = timeout_;
    http2 = http2_;
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return Fail(Error::New("http client: cannot create a transfer"));
  CURL* e = easy.get();
  Exchange ex;
  curl_slist* raw = nullptr;
  for (const auto& [name, value] : req.headers) {
    curl_slist* l = curl_slist_append(raw, (name + ": " + value).c_str());
    // raw is not yet owned by a unique_ptr here, so the list built so far is freed by hand before
    // returning.
    if (l == nullptr) {
      curl_slist_free_all(raw);
      return Fail(Error::New("http client: out of memory"));
    }
    raw = l;
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // Limits both the first URL and any redirect target to http and https.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // Stops libcurl from using signals for its timeouts, which matters in a multi-threaded program.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  // Without NOBODY, libcurl waits for a body that a HEAD response never sends.
  if (req.method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  if (!req.body.empty()) {
    // libcurl does not copy POSTFIELDS, so req.body must stay alive until the transfer ends, which
    // it does for the length of this call. Giving the size explicitly sends bodies containing NUL
    // bytes whole.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  // A timeout of zero or less sets no limit. A positive one is rounded down to whole milliseconds
  // but kept at least 1, since 0 would mean no timeout: for example, 500µs becomes 0ms and is
  // raised to 1.
  if (timeout > Duration::zero()) {
    curl_easy_setopt(
        e, CURLOPT_TIMEOUT_MS,
        static_cast<long>(std::max<int64_t>(
            1, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count())));
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);

  // Driven through the multi interface, so the context is checked while the transfer waits.
  curl_multi_add_handle(multi.get(), e);
  CURLcode result = CURLE_OK;
  bool aborted = false;
  // Each pass lets libcurl make progress, stops once nothing is running, and otherwise checks the
  // context and then waits up to 20ms for activity. A cancelled context is therefore noticed
  // within about 20ms.
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(multi.get(), e);
      return Fail(Error::New(std::string("http client: ") + curl_multi_strerror(mc)));
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }
    if (ctx.Done()) {
      aborted = true;
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, 20, nullptr);
  }
  curl_multi_remove_handle(multi.get(), e);

  long code = 0;
  // The code stays 0 when no response status was received, which is what answered tests.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  Response& resp = ex.response;
  resp.status_code = static_cast<int>(code);
  const bool answered = code > 0;
  // A cancelled or failed transfer that already has a status is returned with read_error set, so
  // callers can still see the status and the partial body.
  if (aborted) {
    if (!answered) return Fail(Errorf("{} {}: {}", req.method, req.url, ctx.Err()));
    resp.read_error = ctx.Err();
  } else if (result != CURLE_OK) {
    Error err =
        Error::New(fmt::format("{} {}: {}", req.method, req.url, curl_easy_strerror(result)));
    if (!answered) return Fail(err);
    resp.read_error = err;
  }
  // "HTTP/1.1 404 Not Found" -> "404 Not Found"; "HTTP/2 404" -> "404 Not Found".
  std::string_view line = ex.status_line;
  // The first space ends the version and the second ends the code. An HTTP/2 status line has no
  // reason phrase, so the standard text for the code is used instead.
  size_t sp = line.find(' ');
  std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  size_t sp2 = rest.find(' ');
  std::string_view reason =
      sp2 == std::string_view::npos ? std::string_view() : rest.substr(sp2 + 1);
  resp.status = std::to_string(code) + " " +
                (reason.empty() ? std::string(constants::StatusText(static_cast<int>(code)))
                                : std::string(reason));
  return std::move(resp);
}

// A function-local static, built once and without races on first use, with the client's default
// settings.
const std::shared_ptr<HttpClient>& DefaultHttpClient() {
  static const std::shared_ptr<HttpClient> client = std::make_shared<HttpClient>();
  return client;
}

}  // namespace portix::notify
