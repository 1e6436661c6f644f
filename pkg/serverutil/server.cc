#include "pkg/serverutil/server.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <optional>
#include <thread>

#include "pkg/base/excerpt.h"
#include "pkg/base/stack.h"
#include "pkg/base/thread.h"
#include "pkg/base/timefmt.h"
#include "pkg/constants/form.h"
#include "pkg/logger/output.h"
#include "pkg/serverutil/size.h"
#include "pkg/serverutil/target.h"

namespace portix::serverutil {

namespace json = constants::json;
using constants::HttpContext;
using constants::NewHttpError;

const Error kHandlerTimeout = Error::New("http: Handler timeout");

namespace {

const Error kResponseCommitted = Error::New("response already committed");

// What a panic's access line says of it when there is no memory left to tell what it was (made
// beforehand for that reason).
const Error kPanicUntold = Error::New("panic (no memory left to tell it)");

constexpr std::string_view kJsonContentType = "application/json; charset=UTF-8";

// Hands one whole line to the process's standard-output writer: lines of concurrent requests
// never interleave, and no request waits for another's write.
void WriteStdout(std::string_view line) { logger::WriteStdout(line); }

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// Decides, once, whether the handler or the request time-out answers a request.
class TimeoutGate {
 public:
  // Whoever wins answers: the handler's end (Finish) or the deadline (TimeOut).
  bool Finish() { return Move(kFinished); }
  bool TimeOut() { return Move(kTimedOut); }
  bool timed_out() const { return state_.load() == kTimedOut; }

 private:
  enum : int { kRunning, kFinished, kTimedOut };
  bool Move(int to) {
    int expected = kRunning;
    return state_.compare_exchange_strong(expected, to);
  }
  std::atomic<int> state_{kRunning};
};

// The context every request's own starts from: it holds the request's id (kRequestIdKey), the one
// its client gave (cut to a short prefix, as log lines quote outside values), else one of the
// service's own, so that lines about work done for the request can be told apart and tied to it.
// The service's own is a number, given its text only by a line that needs it (RequestIdOf).
Context RequestBase(const RawRequest& req) {
  if (const std::string* given = req.FindHeader("X-Request-Id"); given != nullptr) {
    return Context().WithValue(std::string(kRequestIdKey), Excerpt(*given));
  }
  return Context().WithValue(std::string(kRequestIdKey), ServedRequestNo{NextServedRequestNo()});
}

}  // namespace

uint64_t NextServedRequestNo() {
  // Each thread takes numbers in blocks, so that serving threads do not contend for one counter
  // on every request; the blocks do not overlap, so every number is still given once.
  constexpr uint64_t kBlock = 1024;
  static std::atomic<uint64_t> blocks{0};
  thread_local uint64_t next = 0;
  thread_local uint64_t end = 0;
  if (next == end) {
    next = blocks.fetch_add(kBlock, std::memory_order_relaxed) + 1;
    end = next + kBlock;
  }
  return next++;
}

// One request seen through HttpContext. The answer is held in memory until the chain returns.
class Server::RequestCtx final : public HttpContext {
 public:
  RequestCtx(std::shared_ptr<RawRequest> req, Server* server, Context ctx)
      : req_(std::move(req)), server_(server), ctx_(std::move(ctx)) {
    // A target in absolute form is routed by its path.
    const TargetParts parts = SplitTarget(req_->target);
    path_ = parts.path;
    query_ = parts.query;
  }

  const Context& RequestContext() const override { return ctx_; }
  std::string_view Method() const override { return req_->method; }
  std::string_view Uri() const override { return req_->target; }
  std::string_view Path() const override { return path_; }
  std::string_view RoutePath() const override { return route_path_; }
  std::optional<std::string_view> Header(std::string_view name) const override {
    const std::string* v = req_->FindHeader(name);
    if (v == nullptr) return std::nullopt;
    return std::string_view(*v);
  }
  bool HasQueryParam(std::string_view name) const override { return FindQuery(name).has_value(); }
  std::string QueryParam(std::string_view name) const override {
    return FindQuery(name).value_or(std::string());
  }
  std::string_view Body() const override { return req_->body; }
  std::string_view RemoteAddress() const override { return req_->remote_addr; }

  void SetHeader(std::string_view name, std::string_view value) override {
    for (auto& [k, v] : res_.headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        v.assign(value);
        return;
      }
    }
    res_.headers.emplace_back(std::string(name), std::string(value));
  }

  Error Blob(int status, std::string_view content_type, std::string_view body) override {
    if (Error err = Claim(status, content_type)) return err;
    if (!res_.omit_body) res_.body.assign(body);
    return {};
  }

  bool Committed() const override { return committed_; }

  void HandleError(const Error& err) override { server_->HandleError(err, *this); }

  Error WriteJson(int status, const std::function<void(json::Writer&)>& encode) override {
    std::string body = server_->serializer_.Serialize(encode, HasQueryParam("pretty") ? "  " : "");
    if (Error err = Claim(status, kJsonContentType)) return err;
    // The text becomes the answer as it is: a large answer is not held twice.
    if (!res_.omit_body) res_.body = std::move(body);
    return {};
  }

  Error BindBody(constants::BodyTarget& target) override {
    // Path parameters and tagged query members: the routes and records here have none.
    const bool has_body = req_->content_length ? *req_->content_length > 0
                                               : req_->FindHeader("Transfer-Encoding") != nullptr;
    if (!has_body) return {};
    const std::string* ctype = req_->FindHeader("Content-Type");
    const std::string_view type = ctype ? std::string_view(*ctype) : std::string_view();
    const std::string_view body = req_->body;
    Error err;
    if (StartsWith(type, "application/json")) {
      err = server_->serializer_.Deserialize(
          body, [&target](std::string_view b) { return target.FromJson(b); });
    } else if (StartsWith(type, "application/xml") || StartsWith(type, "text/xml")) {
      err = target.FromXml(body);
      if (const auto* se = As<constants::xml::SyntaxError>(err)) {
        return NewHttpError(
            400, fmt::format("Syntax error: line={}, error={}", se->line, se->description), err);
      }
    } else if (StartsWith(type, "application/x-www-form-urlencoded")) {
      err = target.FromUrlEncoded(body);
    } else if (StartsWith(type, "multipart/form-data")) {
      err = target.FromMultipart(body, type);
    } else {
      return NewHttpError(415, std::string(constants::StatusText(415)));
    }
    if (!err || constants::AsHttpError(err) != nullptr) return err;
    return NewHttpError(400, err.message(), err);
  }

  // Takes over the answer of the context that ran the handler under the time-out.
  void AdoptResponse(RequestCtx& inner) {
    committed_ = inner.committed_;
    res_ = std::move(inner.res_);
  }

  // Replaces whatever answer there is with `status` alone (no body, no header field), which
  // takes no memory to give.
  void AnswerBare(int status) noexcept {
    res_ = RawResponse{};
    res_.status = status;
    committed_ = true;
  }

  RawResponse TakeResponse() { return std::move(res_); }
  const RawResponse& response() const { return res_; }
  const std::shared_ptr<RawRequest>& request() const { return req_; }
  void set_route_path(std::string p) { route_path_ = std::move(p); }
  // Under the request time-out: writes fail once `deadline` has passed or the gate has timed
  // out.
  void set_gate(TimeoutGate* g, std::chrono::steady_clock::time_point deadline) {
    gate_ = g;
    deadline_ = deadline;
  }

 private:
  // Claims the answer for `status` and `content_type` (none when empty); fails when it was
  // claimed already or the time-out has answered. A HEAD answer omits its body.
  Error Claim(int status, std::string_view content_type) {
    // Once the time-out has passed the answer is the 503, whether or not it has been given yet.
    if (gate_ != nullptr && (gate_->timed_out() || std::chrono::steady_clock::now() >= deadline_)) {
      return kHandlerTimeout;
    }
    if (committed_) return kResponseCommitted;
    committed_ = true;
    res_.status = status;
    if (!content_type.empty()) SetHeader("Content-Type", content_type);
    res_.omit_body = req_->method == "HEAD";
    return {};
  }

  std::optional<std::string> FindQuery(std::string_view name) const {
    std::string_view rest = query_;
    std::string key;
    std::string value;
    while (!rest.empty()) {
      const size_t amp = rest.find('&');
      std::string_view part = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (part.empty()) continue;
      const size_t eq = part.find('=');
      if (!constants::form::Unescape(part.substr(0, eq), key).ok()) continue;
      if (key != name) continue;
      if (eq == std::string_view::npos) return std::string();
      if (!constants::form::Unescape(part.substr(eq + 1), value).ok()) continue;
      return value;
    }
    return std::nullopt;
  }

  std::shared_ptr<RawRequest> req_;
  Server* server_;
  Context ctx_;
  std::string_view path_;
  std::string_view query_;
  std::string route_path_;
  RawResponse res_;
  bool committed_ = false;
  TimeoutGate* gate_ = nullptr;  // outlives the handler's run
  std::chrono::steady_clock::time_point deadline_{};
};

std::string JsonSerializer::Serialize(const std::function<void(json::Writer&)>& encode,
                                      std::string_view indent) const {
  std::string out;
  json::Writer w(out, static_cast<int>(indent.size()));
  encode(w);
  out.push_back('\n');
  return out;
}

Error JsonSerializer::Deserialize(std::string_view body,
                                  const std::function<Error(std::string_view)>& decode) const {
  Error err = decode(body);
  if (const json::SyntaxError* se = As<json::SyntaxError>(err)) {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Error::New("EOF");
    if (se->description == "unexpected end of JSON input") return Error::New("unexpected EOF");
    return NewHttpError(
        400, fmt::format("Syntax error: offset={}, error={}", se->offset, se->description), err);
  }
  if (const json::TypeError* te = As<json::TypeError>(err)) {
    return NewHttpError(
        400,
        fmt::format("Unmarshal type error: expected={}, got={}, field={}, offset={}", te->expected,
                    te->got, te->field, te->offset),
        err);
  }
  return err;
}

Server::Server(HttpParam param, int64_t body_limit)
    : cfg_(std::move(param.Config)),
      log_(std::move(param.Logger)),
      body_limit_(body_limit),
      transport_(static_cast<uint64_t>(body_limit)) {
  if (cfg_.Timeout.count() != 0) watcher_ = std::make_unique<DeadlineWatcher>();
  // The stacks of handlers that throw are named on a thread of their own, had while threads and
  // memory are: a handler that throws for lack of them still has its stack told.
  StartStackNaming();
  transport_.SetAcceptErrorHandler([log = log_](const Error& err) {
    log.Errorf("http: Accept error: {}; retrying in 10ms", err.message());
  });
}

Server::~Server() { transport_.Close(); }

void Server::Add(std::string_view method, std::string_view path, constants::HandlerFunc handler) {
  auto it = routes_.find(path);
  if (it == routes_.end()) {
    it = routes_.emplace(std::string(path), Route{std::string(path), {}}).first;
  }
  it->second.by_method.insert_or_assign(std::string(method), std::move(handler));
}

Error Server::RunRoute(RequestCtx& c) {
  auto it = routes_.find(c.Path());
  if (it == routes_.end()) return NewHttpError(404, std::string(constants::StatusText(404)));
  auto h = it->second.by_method.find(c.Method());
  if (h == it->second.by_method.end()) {
    return NewHttpError(405, std::string(constants::StatusText(405)));
  }
  c.set_route_path(it->second.path);
  return h->second(c);
}

// Runs entries at their deadlines on one thread of its own; entries removed before their deadline
// never run. Every entry of one watcher has the same time-out, so deadlines come in (nearly) the
// order entries are added: each shard is a list in adding order, and the watcher sleeps until the
// earliest first entry. Threads add to shards of their own, so adding and removing rarely
// contend, and adding wakes the watcher only when it sleeps with nothing listed.
class DeadlineWatcher {
 public:
  using Clock = std::chrono::steady_clock;

  // An entry lists itself with Add; the watcher keeps it alive while it is listed and while it
  // runs OnDeadline.
  class Entry {
   public:
    virtual ~Entry() = default;
    virtual void OnDeadline() = 0;

   private:
    friend class DeadlineWatcher;
    int home_ = -1;  // the shard it was added to; set before listing, never changed after
    // GUARDED_BY the home shard's mutex:
    bool listed_ = false;
    Clock::time_point at_{};
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
    std::shared_ptr<Entry> keep_;  // set while listed
  };

  DeadlineWatcher() = default;
  ~DeadlineWatcher() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    for (Shard& s : shards_) {
      for (Entry* e = s.head; e != nullptr;) {
        Entry* next = e->next_;
        e->prev_ = e->next_ = nullptr;
        e->listed_ = false;
        std::shared_ptr<Entry> keep = std::move(e->keep_);
        e = next;
      }
    }
  }

  // Starts the thread that runs the entries; once, before the first Add.
  Error Start() {
    return StartThread(
        "http-deadline", [this] { Loop(); }, &thread_);
  }

  void Add(const std::shared_ptr<Entry>& e, Clock::time_point at) {
    static std::atomic<unsigned> next_shard{0};
    thread_local const int mine = static_cast<int>(next_shard.fetch_add(1) % kShards);
    Shard& s = shards_[mine];
    e->home_ = mine;
    {
      std::lock_guard lock(s.mu);
      e->at_ = at;
      e->listed_ = true;
      e->keep_ = e;
      e->prev_ = s.tail;
      e->next_ = nullptr;
      (s.tail ? s.tail->next_ : s.head) = e.get();
      s.tail = e.get();
    }
    if (idle_.load()) {
      std::lock_guard lock(mu_);
      idle_.store(false);
      cv_.notify_one();
    }
  }

  // Unlists the entry; false when the watcher has already taken it to run.
  bool Remove(Entry& e) {
    std::shared_ptr<Entry> keep;  // released after the lock
    if (e.home_ < 0) return false;
    Shard& s = shards_[e.home_];
    std::lock_guard lock(s.mu);
    if (!e.listed_) return false;
    Unlink(s, e);
    keep = std::move(e.keep_);
    return true;
  }

 private:
  static constexpr int kShards = 16;
  struct Shard {
    std::mutex mu;
    Entry* head = nullptr;  // GUARDED_BY(mu)
    Entry* tail = nullptr;  // GUARDED_BY(mu)
  };

  static void Unlink(Shard& s, Entry& e) {
    (e.prev_ ? e.prev_->next_ : s.head) = e.next_;
    (e.next_ ? e.next_->prev_ : s.tail) = e.prev_;
    e.prev_ = e.next_ = nullptr;
    e.listed_ = false;
  }

  void Loop() {
    while (true) {
      idle_.store(true);
      Clock::time_point earliest = Clock::time_point::max();
      std::shared_ptr<Entry> due;
      const auto now = Clock::now();
      for (Shard& s : shards_) {
        std::lock_guard lock(s.mu);
        if (s.head == nullptr) continue;
        if (s.head->at_ <= now) {
          Entry& e = *s.head;
          Unlink(s, e);
          due = std::move(e.keep_);
          break;
        }
        earliest = std::min(earliest, s.head->at_);
      }
      if (due) {
        idle_.store(false);
        due->OnDeadline();
        continue;
      }
      std::unique_lock lock(mu_);
      if (stop_) return;
      if (earliest == Clock::time_point::max()) {
        cv_.wait(lock, [this] { return stop_ || !idle_.load(); });
      } else {
        idle_.store(false);
        cv_.wait_until(lock, earliest, [this] { return stop_; });
      }
      if (stop_) return;
    }
  }

  std::array<Shard, kShards> shards_;
  std::mutex mu_;  // for sleeping and waking only
  std::condition_variable cv_;
  std::atomic<bool> idle_{false};  // sleeping with nothing listed
  bool stop_ = false;              // GUARDED_BY(mu_)
  std::thread thread_;
};

Error Server::BodyLimit(const RawRequest& req) const {
  if (req.body_too_large || (req.content_length && body_limit_ >= 0 &&
                             *req.content_length > static_cast<uint64_t>(body_limit_))) {
    return NewHttpError(413, std::string(constants::StatusText(413)));
  }
  return {};
}

// What the access-log line of a request shows, taken when its answer is given; the status
// becomes 0 and bytes_out is set once the answer is settled. The request's body is released
// when its handler returns (ReleaseBody): an answer that the client is slow to take holds the
// request's line and header fields only.
struct Server::AccessEntry {
  std::shared_ptr<RawRequest> req;
  std::chrono::steady_clock::duration latency{};
  int status = 0;
  uint64_t bytes_out = 0;  // bytes of the answer's body that reached the client's socket
  Error err;
  std::string answer_id;  // the answer's X-Request-Id, for a request without one
};

// The "[PANIC RECOVER]" text of a handler that threw: the exception's text, the request's id (as
// its service lines name it: the X-Request-Id it came with, which its access line shows, else the
// one the service gave it), JSON-quoted after "request=", and the stack of the throw (up to 4096
// bytes of it). Its frames are named on the stack-naming thread, after the answer has been given,
// so that neither the request nor the next one on its connection waits for the debugging
// information to be read; the text follows the answer by that much, and the id tells which
// request's it is among others that failed meanwhile.
struct Server::PanicReport {
  std::string text;
  std::string request;
  StackTrace stack;
  bool due = false;

  void Write() {
    if (!due) return;
    due = false;
    try {
      std::string head = std::move(text);
      head.append(" request=");
      json::Writer::AppendQuoted(head, request);
      WriteNamedLater(std::move(stack), [head = std::move(head)](std::string named) {
        if (named.size() > 4096) named.resize(4096);
        try {
          WriteStdout(fmt::format("[PANIC RECOVER] {} {}\n", head, named));
        } catch (...) {
          // Out of memory for the text: the request has its answer and its line.
        }
      });
    } catch (...) {
    }
  }
};

Server::AccessEntry Server::Recover(RequestCtx& c, const Context& ctx,
                                    const std::exception_ptr& panic,
                                    std::chrono::steady_clock::time_point start,
                                    PanicReport& report) {
  Error err = kPanicUntold;
  try {
    std::string text = ExceptionText(panic);
    // The stack of the throw when the exception recorded it, else this thread's own; its frames
    // are named later.
    report.stack = StackOf(panic);
    report.text = text;
    report.request = RequestIdOf(ctx);
    report.due = true;
    err = Error::New(std::move(text));
    return Finish(c, err, start);
  } catch (...) {
    // Out of memory again (the panic often is): a bare 500, and the line all the same.
  }
  c.AnswerBare(500);
  return AccessEntry{.req = c.request(),
                     .latency = std::chrono::steady_clock::now() - start,
                     .status = 500,
                     .bytes_out = 0,
                     .err = err,
                     .answer_id = {}};
}

void Server::Handle(const std::shared_ptr<RawRequest>& req, const Answer& answer) {
  // The request's time counts from its arrival: a request that waited for a serving thread (all of
  // them busy, and no other to be had) has used up that much of its time-out.
  const auto now = std::chrono::steady_clock::now();
  const auto start =
      req->received != std::chrono::steady_clock::time_point{} && req->received < now
          ? req->received
          : now;
  Error limit = BodyLimit(*req);
  if (!limit && cfg_.Timeout.count() != 0) {
    return HandleWithTimeout(req, answer, start, now);
  }
  // The request's context ends when this returns or the client goes.
  auto [ctx, cancel] = RequestBase(*req).WithCancel();
  answer.CancelOnClose(std::move(cancel));
  RequestCtx c(req, this, std::move(ctx));
  std::optional<AccessEntry> entry;
  PanicReport panic;
  try {
    entry = Finish(c, limit ? limit : RunRoute(c), start);
  } catch (...) {
    entry = Recover(c, c.RequestContext(), std::current_exception(), start, panic);
  }
  ReleaseBody(*req);
  answer(Logged(c.TakeResponse(), std::move(entry)));
  panic.Write();
}

void Server::ReleaseBody(RawRequest& req) {
  // The handler has returned and nothing else reads the body; the access line reads only
  // other members of the request, possibly on another thread meanwhile.
  req.body.Release();
}

// One request under the request time-out: the context that answers it, and its deadline entry.
class Server::TimedRequest final : public DeadlineWatcher::Entry {
 public:
  TimedRequest(const std::shared_ptr<RawRequest>& req, Server* server, const Answer& answer,
               std::chrono::steady_clock::time_point start)
      : outer(req, server, Context()), answer(answer), server(server), start(start) {}

  // The deadline passed first: 503 with the fixed body.
  void OnDeadline() override {
    if (gate.TimeOut()) AnswerTimeout();
  }
  void AnswerTimeout() {
    (void)outer.Blob(503, "text/html; charset=utf-8", kTimeoutBody);
    AccessEntry entry = server->Finish(outer, {}, start);
    answer(Logged(outer.TakeResponse(), std::move(entry)));
  }

  TimeoutGate gate;
  RequestCtx outer;
  const Answer answer;
  Server* const server;  // the serving thread running the handler keeps it alive
  const std::chrono::steady_clock::time_point start;
};

// The handler runs on this thread with a context that ends at the time-out, its answer held in
// memory. Whichever comes first answers: the handler's end (its answer, its error up the chain)
// or the deadline watcher (503 with the fixed body); a handler that ends later has its writes
// refused, and its error is logged.
void Server::HandleWithTimeout(const std::shared_ptr<RawRequest>& req, const Answer& answer,
                               std::chrono::steady_clock::time_point start,
                               std::chrono::steady_clock::time_point now) {
  auto timed = std::make_shared<TimedRequest>(req, this, answer, start);
  const auto deadline = start + cfg_.Timeout;
  if (now >= deadline) {
    // Its time ran out while it waited for a serving thread: answered 503 without running it.
    if (timed->gate.TimeOut()) timed->AnswerTimeout();
    return;
  }
  // The context ends at the deadline, when the client goes, or when this returns.
  auto [ctx, cancel] = RequestBase(*req).WithDeadlineCancel(deadline);
  answer.CancelOnClose(std::move(cancel));
  RequestCtx inner(req, this, ctx);
  inner.set_gate(&timed->gate, deadline);
  watcher_->Add(timed, deadline);

  Error err;
  std::exception_ptr panic;
  try {
    err = RunRoute(inner);
  } catch (...) {
    panic = std::current_exception();
  }
  ReleaseBody(*req);
  // A handler that ends at or after the deadline has been outlived by the time-out, whether or
  // not the watcher has answered yet.
  bool late = false;
  if (std::chrono::steady_clock::now() >= deadline) {
    late = true;
    if (timed->gate.TimeOut()) {
      watcher_->Remove(*timed);
      timed->AnswerTimeout();
    }
  } else if (!timed->gate.Finish()) {
    late = true;  // the watcher got there first
  }
  if (late) {
    if (err) {
      log_.Error("handling request timeout", logger::String("path", inner.RoutePath()),
                 logger::String("uri", Excerpt(inner.Uri())), logger::Err(err));
    }
    return;
  }
  watcher_->Remove(*timed);
  RequestCtx& outer = timed->outer;
  outer.set_route_path(std::string(inner.RoutePath()));
  std::optional<AccessEntry> entry;
  PanicReport report;
  try {
    if (panic) std::rethrow_exception(panic);
    outer.AdoptResponse(inner);
    entry = Finish(outer, err, start);
  } catch (...) {
    entry = Recover(outer, inner.RequestContext(), std::current_exception(), start, report);
  }
  answer(Logged(outer.TakeResponse(), std::move(entry)));
  report.Write();
}

Server::AccessEntry Server::Finish(RequestCtx& c, const Error& err,
                                   std::chrono::steady_clock::time_point start) {
  if (err) c.HandleError(err);
  AccessEntry e{.req = c.request(),
                .latency = std::chrono::steady_clock::now() - start,
                .status = c.response().status,
                .bytes_out = 0,
                .err = err,
                .answer_id = {}};
  if (c.request()->FindHeader("X-Request-Id") == nullptr) {
    for (const auto& [k, v] : c.response().headers) {
      if (k.size() == 12 && strncasecmp(k.c_str(), "X-Request-Id", 12) == 0) e.answer_id = v;
    }
  }
  return e;
}

RawResponse Server::Logged(RawResponse resp, std::optional<AccessEntry> entry) {
  if (!entry) return resp;
  // The request and error rates read from the access log count what clients got: an answer of
  // which nothing was sent is logged with status 0.
  resp.settled = [e = std::move(*entry)](uint64_t body_sent, bool any_sent) mutable {
    e.bytes_out = body_sent;
    if (!any_sent) e.status = 0;
    WriteAccessLine(e);
  };
  return resp;
}

void Server::WriteAccessLine(const AccessEntry& e) {
  const RawRequest& req = *e.req;
  auto header = [&req](std::string_view name) -> std::string_view {
    const std::string* v = req.FindHeader(name);
    return v != nullptr ? std::string_view(*v) : std::string_view();
  };
  const std::string* request_id = req.FindHeader("X-Request-Id");
  const std::string_view id = request_id != nullptr ? *request_id : e.answer_id;
  std::string_view remote_ip = req.remote_addr;
  if (const std::string* xff = req.FindHeader("X-Forwarded-For")) {
    std::string_view first = std::string_view(*xff).substr(0, xff->find(','));
    while (!first.empty() && (first.front() == ' ' || first.front() == '\t'))
      first.remove_prefix(1);
    while (!first.empty() && (first.back() == ' ' || first.back() == '\t')) first.remove_suffix(1);
    remote_ip = first;
  } else if (const std::string* xri = req.FindHeader("X-Real-IP")) {
    remote_ip = *xri;
  }

  // Built in a buffer of the thread's own, kept from line to line.
  thread_local std::string line;
  line.clear();
  auto member = [](std::string_view key, std::string_view value) {
    line.append(",\"").append(key).append("\":");
    json::Writer::AppendQuoted(line, value);
  };
  // A value the client chose is quoted by its excerpt, so no request makes the line long.
  auto quoted = [&member](std::string_view key, std::string_view value) {
    std::string room;
    member(key, ExcerptView(value, room));
  };
  auto number = [](std::string_view key, auto value) {
    line.append(",\"").append(key).append("\":");
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    line.append(digits, end);
  };
  try {
    line.append("{\"time\":");
    json::Writer::AppendQuoted(line, FormatRFC3339Nano(std::chrono::system_clock::now()));
    quoted("id", id);
    quoted("remote_ip", remote_ip);
    // The host a target in absolute form names stands for the Host field. What may be a
    // credential (a refused target's or Host field's userinfo) is left out.
    const std::optional<Authority> authority = SplitTarget(req.target).authority;
    quoted("host", authority ? authority->host_port : HostWithoutUserinfo(header("Host")));
    quoted("method", req.method);
    if (const std::optional<std::string> shown = TargetWithoutUserinfo(req.target)) {
      quoted("uri", *shown);
    } else {
      quoted("uri", req.target);
    }
    quoted("user_agent", header("User-Agent"));
    number("status", e.status);
    member("error", e.err ? std::string_view(e.err.message()) : std::string_view());
    number("latency", std::chrono::duration_cast<std::chrono::nanoseconds>(e.latency).count());
    member("latency_human", FormatDuration(e.latency));
    number("bytes_in", req.content_length.value_or(0));
    number("bytes_out", e.bytes_out);
    line.append("}\n");
    WriteStdout(line);
  } catch (...) {
    // Out of memory for the line: the answer has gone already; the line is lost.
  }
  if (line.capacity() > 65536) line = std::string();  // after a huge line
}

void Server::HandleError(const Error& err, HttpContext& c) {
  if (cfg_.ErrHandler) {
    cfg_.ErrHandler(err, c);
  } else {
    DefaultErrorHandler(err, c);
  }
}

void Server::DefaultErrorHandler(const Error& err, HttpContext& c) {
  if (c.Committed()) return;
  int code = 500;
  std::string message(constants::StatusText(500));
  if (const constants::HttpError* he = constants::AsHttpError(err)) {
    code = he->code;
    message = he->message;
    // An HTTP error inside an HTTP error answers as the inner one.
    if (!err.causes().empty()) {
      if (const constants::HttpError* inner = constants::AsHttpError(err.causes().front())) {
        code = inner->code;
        message = inner->message;
      }
    }
  }
  Error werr;
  if (c.Method() == "HEAD") {
    werr = c.Blob(code, "", "");
  } else {
    werr = c.JSON(code, std::map<std::string, std::string>{{"message", std::move(message)}});
  }
  if (werr) log_.Error("write error answer failed", logger::Err(werr));
}

void Server::SetListener(std::unique_ptr<Listener> listener) {
  std::lock_guard lock(mu_);
  address_ = listener ? listener->Address() : std::string();
  listener_ = std::move(listener);
}

std::string Server::Address() const {
  std::lock_guard lock(mu_);
  return address_;
}

Error Server::Serve(const std::function<void()>& on_started) {
  std::unique_ptr<Listener> l;
  {
    std::lock_guard lock(mu_);
    l = std::move(listener_);
  }
  if (!l) return Error::New("http: no listener to serve on");
  // A request refused once its request line is known has its access line as any other, timed
  // from its arrival to its refusal.
  transport_.SetRefusalHandler(
      [](const std::shared_ptr<RawRequest>& req, int status, std::string_view reason) {
        const auto now = std::chrono::steady_clock::now();
        const auto arrived = req->received;
        AccessEntry e{.req = req,
                      .latency = arrived != std::chrono::steady_clock::time_point{} && arrived < now
                                     ? now - arrived
                                     : std::chrono::steady_clock::duration{},
                      .status = status,
                      .bytes_out = 0,
                      .err = Error::New(std::string(reason)),
                      .answer_id = {}};
        return Logged(RawResponse{}, std::move(e)).settled;
      });
  return transport_.Serve(
      std::move(l),
      [self = shared_from_this()](std::shared_ptr<RawRequest> req, const Answer& answer) {
        self->Handle(req, answer);
      },
      [&on_started](const std::string& address) {
        WriteStdout(fmt::format("⇨ http server started on {}\n", address));
        if (on_started) on_started();
      });
}

void Server::Close() { transport_.Close(); }

Result<std::shared_ptr<Server>> NewHttpServer(HttpParam param) {
  Result<int64_t> limit = ParseSize(param.Config.MaxBodyLimit);
  if (!limit) {
    return Fail(
        Errorf("invalid max body limit {:?}: {}", param.Config.MaxBodyLimit, limit.error()));
  }
  if (*limit < 0) {
    return Fail(Errorf("invalid max body limit {:?}: negative size", param.Config.MaxBodyLimit));
  }
  std::string& prefix = param.Config.Prefix;
  if (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  std::vector<constants::RouteRegistrar> registrars = std::move(param.HttpHandler);
  auto server = std::make_shared<Server>(std::move(param), *limit);
  if (server->watcher_ != nullptr) {
    if (Error err = server->watcher_->Start()) {
      return Fail(Errorf("the request time-out cannot be watched: {}", err));
    }
  }
  for (const auto& r : registrars) {
    if (r) r(*server, server->config());
  }
  return server;
}

namespace {

// Whether serving has begun (success) or failed (why), as first told.
class ServingBegun {
 public:
  void Set(Error outcome) {
    {
      std::lock_guard lock(mu_);
      if (outcome_) return;
      outcome_ = std::move(outcome);
    }
    cv_.notify_all();
  }
  // What was told, or the context's end.
  Error Wait(const Context& ctx) {
    std::unique_lock lock(mu_);
    while (!outcome_) {
      if (Error done = ctx.Err()) return done;
      const std::optional<std::chrono::nanoseconds> left = ctx.Remaining();
      if (left) {
        cv_.wait_for(lock, *left);
      } else {
        cv_.wait(lock);
      }
    }
    return *outcome_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> outcome_;  // GUARDED_BY(mu_)
};

}  // namespace

Error StartHttpServer(std::string_view listen_on, const logger::Logger& log,
                      const std::shared_ptr<pool::WorkerPool>& pool,
                      const std::shared_ptr<Server>& server, di::Lifecycle& lc) {
  Result<std::unique_ptr<Listener>> l = Listen(listen_on);
  if (!l) {
    log.Error("listen http address failed", logger::String("address", listen_on),
              logger::Err(l.error()));
    return Errorf("listen address {} failed: {}", listen_on, l.error());
  }
  log.Infof("start HTTP server listen on {} ...", (*l)->Address());
  server->SetListener(std::move(*l));
  lc.Append(di::Hook{.on_start = [pool, server](const Context& ctx) -> Error {
                       // Start-up goes on once serving has begun, and fails when it cannot.
                       auto begun = std::make_shared<ServingBegun>();
                       if (Error err = pool->Submit([server, begun] {
                             begun->Set(server->Serve([begun] { begun->Set({}); }));
                           })) {
                         return err;
                       }
                       return begun->Wait(ctx);
                     },
                     .on_stop = [server, log](const Context&) -> Error {
                       server->Close();
                       log.Info("HTTP server is stopped");
                       return {};
                     }});
  return {};
}

}  // namespace portix::serverutil
