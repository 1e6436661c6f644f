#include "internal/dependent_service/portix_sdk/portix_sdk.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "pkg/base/excerpt.h"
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
  std::string body;
  bool too_large = false;
  long failed_status = 0;  // a final status other than 200, seen in the status line
};

// The status code of an HTTP status line ("HTTP/1.1 500 Internal Server Error"), or 0.
long StatusOfLine(std::string_view line) {
  if (!line.starts_with("HTTP/")) return 0;
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  line.remove_prefix(space + 1);
  long code = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), code);
  return ec == std::errc() && end != line.data() ? code : 0;
}

// Sees each header line. A final status other than 200 ends the transfer right there: its body
// is never read, however long it is.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  const long status = StatusOfLine(std::string_view(data, len));
  if (status >= 200 && status != 200) {
    t->failed_status = status;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->body.size() + len > kMaxAnswerBytes) {
    t->too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  t->body.append(data, len);
  return len;
}

// The user information of an address ("user:password@") with the password written as "xxxxx",
// for error texts and log fields. Works on text that does not parse as a URL too.
std::string Redacted(std::string_view address) {
  size_t begin = address.find("://");
  begin = begin == std::string_view::npos ? 0 : begin + 3;
  const size_t end = std::min(address.find_first_of("/?#", begin), address.size());
  const std::string_view authority = address.substr(begin, end - begin);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  const size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(address);
  std::string out(address.substr(0, begin + colon + 1));
  out += "xxxxx";
  out.append(address.substr(begin + at));
  return out;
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
    return Fail(Errorf("parse \"{}\": {}", Redacted(base), curl_url_strerror(rc)));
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
  if (rc != CURLUE_OK) {
    return Fail(Errorf("parse \"{}\": {}", Redacted(base), curl_url_strerror(rc)));
  }
  char* full = nullptr;
  rc = curl_url_get(url.get(), CURLUPART_URL, &full, 0);
  if (rc != CURLUE_OK) {
    return Fail(Errorf("parse \"{}\": {}", Redacted(base), curl_url_strerror(rc)));
  }
  std::string out(full);
  curl_free(full);
  return out;
}

struct PortixSDK::Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Slot() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

PortixSDK::PortixSDK(std::string baseurl, logger::Logger log)
    : baseurl_(std::move(baseurl)), logger_(std::move(log)) {
  GlobalInit();
}

PortixSDK::~PortixSDK() = default;

std::unique_ptr<PortixSDK::Slot> PortixSDK::TakeSlot() const {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      std::unique_ptr<Slot> slot = std::move(idle_.back());
      idle_.pop_back();
      return slot;
    }
  }
  auto slot = std::make_unique<Slot>();
  slot->multi = curl_multi_init();
  slot->easy = curl_easy_init();
  if (slot->multi == nullptr || slot->easy == nullptr) return nullptr;
  return slot;
}

void PortixSDK::ReturnSlot(std::unique_ptr<Slot> slot) const {
  curl_easy_reset(slot->easy);
  std::lock_guard lock(mu_);
  if (idle_.size() < 16) idle_.push_back(std::move(slot));
}

std::shared_ptr<PortixSDK> NewPortixSDK(const Config& cfg, const logger::Logger& log) {
  return std::make_shared<PortixSDK>(cfg.Address, log.With(logger::String("api", "PortixSDK")));
}

namespace {

// Drives one transfer on `multi` until it ends or `ctx` does. A cancellation wakes the wait at
// once; the deadline bounds every wait. Returns the transfer's result, or nullopt when the
// context ended first (the transfer is then left unfinished).
std::optional<CURLcode> Drive(CURLM* multi, const Context& ctx) {
  const std::function<void()> stop_watch = ctx.AfterCancel([multi] { curl_multi_wakeup(multi); });
  std::optional<CURLcode> result;
  while (!result && !ctx.Done()) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
    if (result || running == 0) break;
    // Bounded by the deadline, and by a second so a lost wake-up only delays, never hangs.
    auto wait = std::chrono::milliseconds(1000);
    if (std::optional<std::chrono::nanoseconds> left = ctx.Remaining()) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*left));
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  stop_watch();
  return result;
}

}  // namespace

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
    const std::string shown = Redacted(*url);
    log.Debug("sending portix request...", logger::String("method", method),
              logger::String("servurl", shown), logger::String("body", Excerpt(body)));
    const std::string_view scheme = std::string_view(*url).substr(0, url->find(':'));
    if (scheme != "http" && scheme != "https") {
      err = Errorf("{} \"{}\": unsupported protocol scheme \"{}\"", method, shown, scheme);
      return;
    }
    if (Error done = ctx.Err()) {
      err = Errorf("{} \"{}\": {}", method, shown, done);
      return;
    }
    std::unique_ptr<Slot> slot = TakeSlot();
    if (slot == nullptr) {
      err = Error::New("curl_easy_init failed");
      return;
    }
    CURL* curl = slot->easy;
    Transfer t;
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
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_multi_add_handle(slot->multi, curl);
    const std::optional<CURLcode> rc = Drive(slot->multi, ctx);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Removing an unfinished transfer closes its connection; a finished one stays for reuse.
    curl_multi_remove_handle(slot->multi, curl);
    curl_slist_free_all(headers);
    ReturnSlot(std::move(slot));
    if (t.failed_status != 0) {
      err = Errorf("http response statusCode err:{}", t.failed_status);
    } else if (!rc || *rc != CURLE_OK) {
      if (Error done = ctx.Err()) {
        err = Errorf("{} \"{}\": {}", method, shown, done);
      } else if (t.too_large) {
        err = Errorf("{} \"{}\": answer body exceeds {} bytes", method, shown, kMaxAnswerBytes);
      } else {
        err = Errorf("{} \"{}\": {}", method, shown,
                     curl_easy_strerror(rc ? *rc : CURLE_ABORTED_BY_CALLBACK));
      }
    } else if (status != 200) {
      err = Errorf("http response statusCode err:{}", status);
    } else {
      answer = std::move(t.body);
    }
  }();
  if (err) {
    log.Error("sending portix http request failed:", logger::String("method", method),
              logger::String("addr+path", Redacted(baseurl_ + std::string(path))),
              logger::Err(err));
    return Fail(err);
  }
  return answer;
}

Result<std::unordered_map<std::string, std::string>> PortixSDK::BatchGetUidnumber(
    const Context& ctx, const std::vector<std::string>& keys) const {
  const logger::Logger log = logger_.With(logger::String("method", "BatchGetUidnumber"));
  if (log.Enabled(logger::Level::kDebug)) {
    nlohmann::json shown = nlohmann::json::array();
    for (const std::string& key : keys) shown.push_back(Excerpt(key));
    log.Debug("do GetUserCrossDomain...", logger::Any("keys", std::move(shown)));
  }
  const std::string body = constants::json::Marshal(keysRequest{keys});
  Result<std::string> answer = sendHttp(ctx, logger_, "POST", "/calculate/uidnumber", body);
  commonResp resp;
  Error err;
  if (!answer) {
    err = answer.error();
  } else if (Error decode = constants::json::Unmarshal(*answer, resp)) {
    err = decode;
    logger_.Error("sending portix http request failed:", logger::String("method", "POST"),
                  logger::String("addr+path", Redacted(baseurl_ + "/calculate/uidnumber")),
                  logger::Err(err));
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
