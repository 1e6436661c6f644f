/*
 * Implements the "url" notification driver. newUrlDriver reads the HTTP client, timeout, per-topic
 * request builders and logger from an option table, prints each topic's targets to stderr, and
 * builds a urlNotifier. Notify looks up the payload's topic and sends one request per builder,
 * each on its own thread, or on the calling thread when no thread can be started. It joins every
 * thread and then joins the failure texts into one error. Every request runs under one cancellable
 * context made at construction, so Close or destruction aborts requests in flight.
 */
#include "pkg/notify/notify.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "pkg/base/thread.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/service.h"

namespace portix::notify {

const Error kErrNotifierClosed = Error::New("notifier closed");
const Error kErrDriverInitializeFail = Error::New("driver initialize fail");
const Error kErrUnsupportedListen = Error::New("url driver notify unsupported listen");

// The timestamp is stored under "millisecond_timestamp", and from_json reads that same key back.
void to_json(nlohmann::json& j, const Payload& p) {
  j = nlohmann::json{
      {"topic", p.topic}, {"body", p.body}, {"millisecond_timestamp", p.mill_timestamp}};
}

// Each missing key falls back to a default: an empty topic, an empty object body, or timestamp 0.
// A partial object still yields a Payload.
void from_json(const nlohmann::json& j, Payload& p) {
  p.topic = j.value("topic", std::string());
  p.body = j.value("body", nlohmann::json::object());
  p.mill_timestamp = j.value("millisecond_timestamp", int64_t{0});
}

// The key is copied into the closure, so the option can be applied after the caller's string_view
// is gone. Applying it overwrites any earlier value under the same key.
NotifyOption WithOption(std::string_view key, std::any value) {
  return [key = std::string(key), value = std::move(value)](OptionTable& t) { t[key] = value; };
}

namespace {

// Gives a pointer only when the key is present and holds exactly a T. A value of any other type
// yields nullptr, just as if the key were absent.
template <class T>
const T* Lookup(const OptionTable& table, std::string_view key) {
  auto it = table.find(std::string(key));
  return it == table.end() ? nullptr : std::any_cast<T>(&it->second);
}

class urlNotifier final : public Notifier {
 public:
  urlNotifier(logger::Logger log, std::shared_ptr<HttpClient> client, RequestBuilders builders)
      : logger_(std::move(log)),
        client_(std::move(client)),
        topics_request_builders_(std::move(builders)),
        notify_err_(Channel<Error>::Make()) {
    // ctx_ is the parent context of every request. cancel_ cancels it, which is how Close and the
    // destructor abort requests in flight.
    auto [ctx, cancel] = Context::Background().WithCancel();
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  // Cancels ctx_ whether or not Close ran first.
  ~urlNotifier() override { cancel_(); }

  Error Close() override {
    bool expected = false;
    // compare_exchange lets only the first Close flip is_closed_ and cancel. Later calls do
    // nothing and still return no error.
    if (is_closed_.compare_exchange_strong(expected, true)) cancel_();
    return Error();
  }

  ListenResult Listen(const std::string&, Channel<Payload> queue,
                      const std::vector<ListenOption>&) override {
    if (is_closed_.load()) return {Channel<Payload>(), kErrNotifierClosed};
    // A missing queue is replaced by a new channel that is already closed, so a reader sees it end
    // at once. A given queue is returned untouched.
    if (!queue) {
      queue = Channel<Payload>::Make();
      queue.Close();
    }
    return {std::move(queue), kErrUnsupportedListen};
  }

  Error Notify(const Payload& payload, const std::vector<NotifyOption>& opts) override {
    // Checked only on entry. A Notify already past this point when Close runs keeps going, but its
    // requests see the cancelled ctx_.
    if (is_closed_.load()) return kErrNotifierClosed;
    auto it = topics_request_builders_.find(payload.topic);
    // A topic with no entry is logged at info level and still succeeds. A topic mapped to an empty
    // list succeeds with no log line.
    if (it == topics_request_builders_.end()) {
      logger_.Infof("topic {} didn't has subscribers", payload.topic);
      return Error();
    }
    const std::vector<RequestBuilder>& builders = it->second;
    if (builders.empty()) return Error();
    OptionTable table;
    // Options are applied in order, so a later option with the same key wins. A decider value of
    // the wrong type counts as no deciders.
    for (const NotifyOption& opt : opts) opt(table);
    const ResponseDeciders* deciders = Lookup<ResponseDeciders>(table, kOptionResponseDecider);

    // mu and failures live on this stack frame and are captured by reference. The joins below keep
    // them alive until every thread is done.
    std::mutex mu;
    std::vector<std::string> failures;  // in the order the threads report them
    failures.reserve(builders.size());
    std::vector<std::thread> threads;
    threads.reserve(builders.size());
    for (const RequestBuilder& builder : builders) {
      auto send = [&] {
        std::string failure = Send(payload, builder, deciders);
        if (failure.empty()) return;
        std::lock_guard lock(mu);
        failures.push_back(std::move(failure));
      };
      std::thread t;
      if (Error err = StartThread("notify-send", send, &t)) {
        // No thread to be had: this subscriber is sent to here, after the ones started so far.
        ReportThreadNotStarted("notify-send", err,
                               "subscribers are sent to one after the other on the notifying "
                               "thread");
        send();
      } else {
        threads.push_back(std::move(t));
      }
    }
    // Every started thread is joined before failures is read. The entries follow the order in
    // which threads finished, not builder order.
    for (std::thread& t : threads) t.join();
    if (failures.empty()) return Error();
    // Texts are joined with ',' and no space; failures A and B give "A,B" or "B,A".
    std::string text;
    for (const std::string& f : failures) {
      if (!text.empty()) text += ',';
      text += f;
    }
    return Error::New(std::move(text));
  }

  Channel<Error> NotifyError(Channel<Error> queue) override {
    // A missing queue is replaced by a closed one, the same way Listen does it.
    if (!queue) {
      queue = Channel<Error>::Make();
      queue.Close();
    }
    return queue;
  }

 private:
  // One request; gives the failure text, empty on success.
  std::string Send(const Payload& payload, const RequestBuilder& builder,
                   const ResponseDeciders* deciders) const {
    // A null builder becomes a build failure instead of a call on an empty std::function.
    Result<Request> req =
        builder ? builder(payload) : Result<Request>(Fail(Error::New("no request builder")));
    if (!req) return fmt::format("build notify request fail: {}", req.error());
    // A transport error, including cancellation of ctx_ or a scheme other than http or https,
    // fails here with no status to inspect.
    Result<Response> resp = client_->Do(ctx_, *req);
    if (!resp)
      return fmt::format("notify remote [{}] {} fail: {}", req->method, req->url, resp.error());
    // A truncated body is only logged. The partial body and the status code still decide the
    // outcome below.
    if (resp->read_error) {
      logger_.Errorf("notify remote [{}] {} read response fail: {}", req->method, req->url,
                     resp->read_error);
    }
    // Deciders are consulted only for a non-empty body, keyed by the exact request URL. A found
    // decider's verdict replaces the status check, so it can accept a 500 or reject a 200.
    if (!resp->body.empty()) {
      logger_.Infof("notify remote [{}] {} response : {}", req->method, req->url, resp->body);
      if (deciders != nullptr) {
        if (auto d = deciders->find(req->url); d != deciders->end() && d->second) {
          logger_.Infof("notify to {} has decider, use decider", req->url);
          if (Error err = d->second(resp->body)) {
            logger_.Errorf("notify to {} decider return err: {}", req->url, err);
            return fmt::format("notify remote [{}] {} with decider fail: {}", req->method, req->url,
                               err);
          }
          return {};
        }
      }
    }
    // With no decider verdict, any status of 400 or above fails; 404 gives "... with code 404
    // fail: 404 Not Found", while 204 succeeds.
    if (resp->status_code >= 400) {
      return fmt::format("notify remote [{}] {} with code {} fail: {}", req->method, req->url,
                         resp->status_code, resp->status);
    }
    return {};
  }

  logger::Logger logger_;
  std::shared_ptr<HttpClient> client_;
  RequestBuilders topics_request_builders_;
  Channel<Error> notify_err_;  // made for the record; no operation uses it
  std::atomic<bool> is_closed_{false};
  Context ctx_;
  Context::CancelFunc cancel_;
};

}  // namespace

// Options of the wrong type count as absent. The chosen client, whether default or given, is
// changed in place: its timeout when one is given, and HTTP/2 always switched on.
Result<std::shared_ptr<Notifier>> newUrlDriver(const OptionTable& options) {
  std::shared_ptr<HttpClient> client = DefaultHttpClient();
  if (const auto* c = Lookup<std::shared_ptr<HttpClient>>(options, kOptionHttpClient); c && *c) {
    client = *c;
  }
  if (const auto* t = Lookup<Duration>(options, kOptionTimeout)) client->SetTimeout(*t);
  client->SetHttp2(true);
  RequestBuilders builders;
  if (const auto* b = Lookup<RequestBuilders>(options, kOptionRequestBuilder)) builders = *b;
  // Fails when the builder option is missing, of another type, or an empty map. A map whose topics
  // all have empty lists still passes.
  if (builders.empty()) {
    return Fail(Errorf("{}: at least one topic request builder", kErrDriverInitializeFail));
  }
  logger::Logger log = logger::Default();
  if (const auto* l = Lookup<logger::Logger>(options, kOptionLogger)) log = *l;

  // Each builder is called once with a probe payload holding only the topic, to get its method and
  // URL. Null or failing builders are left out of the listing but still kept for Notify.
  std::string listing = "all topic subscribes:\n";
  for (const auto& [topic, list] : builders) {
    Payload probe{.topic = topic};
    for (const RequestBuilder& b : list) {
      if (!b) continue;
      Result<Request> req = b(probe);
      if (!req) continue;
      listing += fmt::format("topic {} : {} - {}\n", topic, req->method, req->url);
    }
  }
  std::fputs(listing.c_str(), stderr);

  return std::shared_ptr<Notifier>(
      std::make_shared<urlNotifier>(std::move(log), std::move(client), std::move(builders)));
}

// Function-local statics are built once, on the first call, with thread-safe initialisation.
const std::map<Driver, DriverConstructor>& Drivers() {
  static const std::map<Driver, DriverConstructor> drivers = {{"url", &newUrlDriver}};
  return drivers;
}

const std::map<Driver, std::string>& DriverDescriptions() {
  static const std::map<Driver, std::string> descriptions = {{"url", "url方式驱动"}};
  return descriptions;
}

}  // namespace portix::notify
