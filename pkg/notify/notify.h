#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/channel.h"
#include "pkg/base/error.h"
#include "pkg/notify/config.h"
#include "pkg/notify/http_client.h"

namespace portix::notify {

extern const Error kErrNotifierClosed;        // "notifier closed"
extern const Error kErrDriverInitializeFail;  // "driver initialize fail"
extern const Error kErrUnsupportedListen;     // "url driver notify unsupported listen"

// One notification.
struct Payload {
  std::string topic;
  nlohmann::json body = nlohmann::json::object();
  int64_t mill_timestamp = 0;

  // Stores `value` under `key` in the body.
  Payload& Set(const std::string& key, nlohmann::json value) {
    body[key] = std::move(value);
    return *this;
  }
};

// JSON form: {"topic":...,"body":{...},"millisecond_timestamp":...}.
void to_json(nlohmann::json& j, const Payload& p);
void from_json(const nlohmann::json& j, Payload& p);

// Turns a notification into one request.
using RequestBuilder = std::function<Result<Request>(const Payload&)>;
// Judges a response body; no error means the notification succeeded.
using HttpResponseDecider = std::function<Error(std::string_view body)>;

// Options: entries of a table from key to any value.
using OptionTable = std::map<std::string, std::any>;
using NotifyOption = std::function<void(OptionTable&)>;
using ListenOption = std::function<void(OptionTable&)>;

// Option keys and the value each expects.
inline constexpr std::string_view kOptionHttpClient =
    "options.http.client";                                             // shared_ptr<HttpClient>
inline constexpr std::string_view kOptionTimeout = "options.timeout";  // Duration
// std::map<std::string, std::vector<RequestBuilder>>: topic to builders.
inline constexpr std::string_view kOptionRequestBuilder = "options.http.request.builder";
// std::map<std::string, HttpResponseDecider>: request URL to decider.
inline constexpr std::string_view kOptionResponseDecider = "options.http.response.decider";
// logger::Logger for the notifier's lines (default: the process-wide default logger).
inline constexpr std::string_view kOptionLogger = "options.logger";

using RequestBuilders = std::map<std::string, std::vector<RequestBuilder>>;
using ResponseDeciders = std::map<std::string, HttpResponseDecider>;

// Puts `value` under `key`.
NotifyOption WithOption(std::string_view key, std::any value);

// What Listen gives: a queue and an error.
struct ListenResult {
  Channel<Payload> queue;
  Error err;
};

// Sends notifications to the targets of their topic. Safe from any thread.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Aborts requests in flight and refuses later notifications; only the first call acts.
  virtual Error Close() = 0;
  virtual ListenResult Listen(const std::string& topic, Channel<Payload> queue = {},
                              const std::vector<ListenOption>& opts = {}) = 0;
  // Sends one request per builder of the payload's topic at once and reports the failures
  // together.
  virtual Error Notify(const Payload& payload, const std::vector<NotifyOption>& opts = {}) = 0;
  virtual Channel<Error> NotifyError(Channel<Error> queue = {}) = 0;
};

using Driver = std::string;
using DriverConstructor = std::function<Result<std::shared_ptr<Notifier>>(const OptionTable&)>;

// The driver tables: name to constructor and name to description ("url").
const std::map<Driver, DriverConstructor>& Drivers();
const std::map<Driver, std::string>& DriverDescriptions();

// The "url" driver.
Result<std::shared_ptr<Notifier>> newUrlDriver(const OptionTable& options);

}  // namespace portix::notify
