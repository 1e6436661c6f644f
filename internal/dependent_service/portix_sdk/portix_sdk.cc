#include "internal/dependent_service/portix_sdk/portix_sdk.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "pkg/constants/json.h"

namespace portix::portix_sdk {
namespace {

// The request body: {"keys":[...]}.
struct keysRequest {
  std::vector<std::string> Keys;
};
template <class V>
void JsonFields(V& v, keysRequest& r) {
  v("keys", r.Keys);
}

// The payload of a uid-number answer.
struct results {
  std::map<std::string, std::string> Results;
  static constexpr std::string_view kJsonTypeName = "portix_sdk.results";
};
template <class V>
void JsonFields(V& v, results& r) {
  v("results", r.Results);
}

// The answer envelope; a missing member keeps its zero value (no `code` means success).
struct commonResp {
  double Code = 0;
  std::string Message;
  results Data;
  static constexpr std::string_view kJsonTypeName = "portix_sdk.commonResp";

  // The peer's message as the error text, character for character.
  Error AsError() const { return Error::New(Message); }
};
template <class V>
void JsonFields(V& v, commonResp& r) {
  v("code", r.Code);
  v("message", r.Message);
  v("data", r.Data);
}

// curl_global_init is not thread-safe: run it once, before the first handle.
void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// What one transfer collects.
struct Transfer {
  CURL* curl = nullptr;
  const Context* ctx = nullptr;
  std::string body;
  bool too_large = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  // The body of a failed status is never read: drop it without holding it.
  if (status != 200) return len;
  if (t->body.size() + len > kMaxAnswerBytes) {
    t->too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  t->body.append(data, len);
  return len;
}

// Called often during the transfer: a non-zero result aborts it once the context has ended.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* t = static_cast<const Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

// Cleans a slash-separated path: "." and empty segments dropped, ".." removes the segment
// before it. Always begins with "/".
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t next = path.find('/', at);
    if (next == std::string_view::npos) next = path.size();
    std::string_view seg = path.substr(at, next - at);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    at = next + 1;
  }
  std::string out;
  for (std::string_view seg : parts) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) out = "/";
  return out;
}

}  // namespace

Result<std::string> JoinURL(std::string_view base, std::string_view path) {
  GlobalInit();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return Fail(Error::New("out of memory"));
  const std::string base_text(base);
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, base_text.c_str(),
                              CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) {
    return Fail(Errorf("parse \"{}\": {}", base, curl_url_strerror(rc)));
  }
  char* base_path = nullptr;
  std::string joined;
  if (curl_url_get(url.get(), CURLUPART_PATH, &base_path, 0) == CURLUE_OK && base_path) {
    joined = base_path;
  }
  curl_free(base_path);
  joined.push_back('/');
  joined.append(path);
  const std::string cleaned = CleanPath(joined);
  rc = curl_url_set(url.get(), CURLUPART_PATH, cleaned.c_str(), 0);
  if (rc != CURLUE_OK) return Fail(Errorf("parse \"{}\": {}", base, curl_url_strerror(rc)));
  char* full = nullptr;
  rc = curl_url_get(url.get(), CURLUPART_URL, &full, 0);
  if (rc != CURLUE_OK) return Fail(Errorf("parse \"{}\": {}", base, curl_url_strerror(rc)));
  std::string out(full);
  curl_free(full);
  return out;
}

PortixSDK::PortixSDK(std::string baseurl, logger::Logger log)
    : baseurl_(std::move(baseurl)), logger_(std::move(log)) {
  GlobalInit();
}

PortixSDK::~PortixSDK() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* PortixSDK::TakeHandle() const {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void PortixSDK::ReturnHandle(void* handle) const {
  if (handle == nullptr) return;
  curl_easy_reset(static_cast<CURL*>(handle));  // keeps its live connections
  std::lock_guard lock(mu_);
  if (idle_.size() < 16) {
    idle_.push_back(handle);
    return;
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

std::shared_ptr<PortixSDK> NewPortixSDK(const Config& cfg, const logger::Logger& log) {
  return std::make_shared<PortixSDK>(cfg.Address, log.With(logger::String("api", "PortixSDK")));
}

Result<std::string> PortixSDK::sendHttp(const Context& ctx, const logger::Logger& log,
                                        std::string_view method, std::string_view path,
                                        const std::string& body) const {
  Error err;
  std::string answer;
  [&] {
    Result<std::string> url = JoinURL(baseurl_, path);
    if (!url) {
      err = url.error();
      return;
    }
    log.Debug("sending portix request...", logger::String("method", method),
              logger::String("servurl", *url), logger::String("body", body));
    const std::string_view scheme = std::string_view(*url).substr(0, url->find(':'));
    if (scheme != "http" && scheme != "https") {
      err = Errorf("{} \"{}\": unsupported protocol scheme \"{}\"", method, *url, scheme);
      return;
    }
    if (Error done = ctx.Err()) {
      err = Errorf("{} \"{}\": {}", method, *url, done);
      return;
    }
    CURL* curl = static_cast<CURL*>(TakeHandle());
    if (curl == nullptr) {
      err = Error::New("curl_easy_init failed");
      return;
    }
    Transfer t;
    t.curl = curl;
    t.ctx = &ctx;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Expect:");
    const std::string method_text(method);
    curl_easy_setopt(curl, CURLOPT_URL, url->c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    if (method_text != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_text.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
    if (std::optional<std::chrono::nanoseconds> left = ctx.Remaining()) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms, 1)));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    ReturnHandle(curl);
    if (rc != CURLE_OK) {
      if (Error done = ctx.Err()) {
        err = Errorf("{} \"{}\": {}", method, *url, done);
      } else if (t.too_large) {
        err = Errorf("{} \"{}\": answer body exceeds {} bytes", method, *url, kMaxAnswerBytes);
      } else {
        err = Errorf("{} \"{}\": {}", method, *url, curl_easy_strerror(rc));
      }
      return;
    }
    if (status != 200) {
      err = Errorf("http response statusCode err:{}", status);
      return;
    }
    answer = std::move(t.body);
  }();
  if (err) {
    log.Error("sending portix http request failed:", logger::String("method", method),
              logger::String("addr+path", baseurl_ + std::string(path)), logger::Err(err));
    return Fail(err);
  }
  return answer;
}

Result<std::unordered_map<std::string, std::string>> PortixSDK::BatchGetUidnumber(
    const Context& ctx, const std::vector<std::string>& keys) const {
  const logger::Logger log = logger_.With(logger::String("method", "BatchGetUidnumber"));
  log.Debug("do GetUserCrossDomain...", logger::Any("keys", nlohmann::json(keys)));
  const std::string body = constants::json::Marshal(keysRequest{keys});
  Result<std::string> answer = sendHttp(ctx, logger_, "POST", "/calculate/uidnumber", body);
  commonResp resp;
  Error err;
  if (!answer) {
    err = answer.error();
  } else if (Error decode = constants::json::Unmarshal(*answer, resp)) {
    err = decode;
    logger_.Error("sending portix http request failed:", logger::String("method", "POST"),
                  logger::String("addr+path", baseurl_ + "/calculate/uidnumber"), logger::Err(err));
  }
  if (err) {
    log.Error("call portix failed:", logger::Err(err));
    return Fail(err);
  }
  if (resp.Code != 0) {
    Error peer = resp.AsError();
    log.Error("response failed:", logger::Err(peer));
    return Fail(peer);
  }
  return std::unordered_map<std::string, std::string>(resp.Data.Results.begin(),
                                                      resp.Data.Results.end());
}

}  // namespace portix::portix_sdk
