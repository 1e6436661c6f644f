#include "pkg/cache/redis_cache.h"

#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "pkg/base/thread.h"

namespace portix::cache {

const Error kRedisNil = Error::New("redis: nil");
const Error kRedisClosed = Error::New("redis: client is closed");

namespace {

// What a pool answers once another pool has taken its place (the master moved): the command
// never ran, and goes to the pool that replaced it.
const Error kPoolReplaced = Error::New("redis: connection pool replaced by the new master's");

using Clock = std::chrono::steady_clock;

// The words of one command, viewed, not copied: valid while the call they are given to runs.
class Args {
 public:
  Args(std::initializer_list<std::string_view> words) : words_(words.begin(), words.size()) {}
  Args(std::span<const std::string_view> words) : words_(words) {}
  size_t size() const { return words_.size(); }
  std::string_view operator[](size_t i) const { return words_[i]; }
  auto begin() const { return words_.begin(); }
  auto end() const { return words_.end(); }

 private:
  std::span<const std::string_view> words_;
};

// Marks errors of the connection itself (dial, read, write, time-out): the command may be
// retried elsewhere, unlike an error reply of the server.
struct NetworkFault {
  bool operator==(const NetworkFault&) const = default;
};

Error NetError(std::string text) { return Error::Typed(NetworkFault{}, std::move(text)); }
bool IsNetError(const Error& err) { return Is(err, NetworkFault{}); }

// One connection, with the time-out last set on its socket: setting it costs two system calls,
// so it is set again only when a command needs another one.
class RedisConn {
 public:
  explicit RedisConn(redisContext* c) : c_(c) {}
  ~RedisConn() { redisFree(c_); }
  RedisConn(const RedisConn&) = delete;
  RedisConn& operator=(const RedisConn&) = delete;

  redisContext* get() const { return c_; }
  // Where the connection's commands are put in wire form, kept between commands.
  std::string& request() { return request_; }

  // Sets the socket's read and write time-out to `tv` unless it already is.
  void SetTimeout(timeval tv) {
    if (timeout_set_ && tv.tv_sec == timeout_.tv_sec && tv.tv_usec == timeout_.tv_usec) return;
    timeout_set_ = redisSetTimeout(c_, tv) == REDIS_OK;
    timeout_ = tv;
  }

 private:
  redisContext* const c_;
  timeval timeout_{};
  bool timeout_set_ = false;
  std::string request_;
};
using ConnPtr = std::unique_ptr<RedisConn>;

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};

struct HostPort {
  std::string host;
  int port = 0;
};

Result<HostPort> ParseAddr(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return Fail(Error::New(fmt::format("redis: invalid address \"{}\"", addr)));
  }
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || end != port.data() + port.size() || p <= 0 || p > 65535) {
    return Fail(Error::New(fmt::format("redis: invalid address \"{}\"", addr)));
  }
  return HostPort{std::string(host), p};
}

timeval ToTimeval(Clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  us = std::max<int64_t>(us, 1000);  // 0 would mean "block forever" to the socket layer
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// The socket time-out for a command that has `d` left: `d` rounded up to whole milliseconds, so
// that commands under the same time-out setting find the one already in force (it exceeds the
// time left by less than a millisecond).
timeval CommandTimeval(Clock::duration d) {
  return ToTimeval(std::chrono::ceil<std::chrono::milliseconds>(d));
}

Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_ERROR:  // only inside arrays (EXEC results)
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      out.type = Reply::Type::kNil;
  }
  return out;
}

}  // namespace

void AppendRequest(std::string& out, std::span<const std::string_view> words) {
  char digits[24];
  auto number = [&](char mark, size_t n) {
    out.push_back(mark);
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    out.append(digits, end);
    out.append("\r\n");
  };
  number('*', words.size());
  for (std::string_view w : words) {
    number('$', w.size());
    out.append(w);
    out.append("\r\n");
  }
}

namespace {

// Runs one command on a connection before `deadline`. `broken` is set when the connection can no
// longer be used (its error is a NetworkFault). The command is put in wire form here, into the
// connection's own buffer: the client library's general formatting costs several times more.
Result<Reply> RunOn(RedisConn& conn, const std::string& where, Args args,
                    Clock::time_point deadline, bool& broken) {
  Clock::time_point now = Clock::now();
  if (now >= deadline) return Fail(NetError("redis: i/o timeout"));
  conn.SetTimeout(CommandTimeval(deadline - now));
  redisContext* const c = conn.get();
  std::string& request = conn.request();
  request.clear();
  AppendRequest(request, std::span<const std::string_view>(args.begin(), args.end()));
  void* raw = nullptr;
  if (redisAppendFormattedCommand(c, request.data(), request.size()) != REDIS_OK ||
      redisGetReply(c, &raw) != REDIS_OK) {
    raw = nullptr;
  }
  std::unique_ptr<redisReply, ReplyDeleter> reply(static_cast<redisReply*>(raw));
  if (!reply) {
    broken = true;
    if (Clock::now() >= deadline - std::chrono::milliseconds(1)) {
      return Fail(NetError(fmt::format("redis: {}: i/o timeout", where)));
    }
    return Fail(NetError(
        fmt::format("redis: {}: {}", where, c->errstr[0] ? c->errstr : "connection error")));
  }
  if (reply->type == REDIS_REPLY_ERROR) {
    return Fail(Error::New(std::string(reply->str, reply->len)));
  }
  return Convert(reply.get());
}

// Who the connections of a pool log in as.
struct ConnOptions {
  std::string username;
  std::string password;
  int db = 0;
};

// Opens one connection to `addr` and logs it in (AUTH, SELECT) before `deadline`.
Result<ConnPtr> Dial(const std::string& addr, const ConnOptions& opts, Clock::time_point deadline) {
  Result<HostPort> hp = ParseAddr(addr);
  if (!hp) return Fail(hp.error());
  Clock::time_point now = Clock::now();
  if (now >= deadline) return Fail(NetError(fmt::format("redis: dial {}: i/o timeout", addr)));
  redisContext* raw = redisConnectWithTimeout(hp->host.c_str(), hp->port, ToTimeval(deadline - now));
  if (raw == nullptr) return Fail(NetError(fmt::format("redis: dial {}: out of memory", addr)));
  ConnPtr c = std::make_unique<RedisConn>(raw);
  if (raw->err) {
    return Fail(NetError(fmt::format("redis: dial {}: {}", addr, raw->errstr)));
  }
  bool broken = false;
  if (!opts.password.empty() || !opts.username.empty()) {
    const std::string_view with_user[] = {"AUTH", opts.username, opts.password};
    const std::string_view password_only[] = {"AUTH", opts.password};
    Result<Reply> r =
        opts.username.empty()
            ? RunOn(*c, addr, std::span<const std::string_view>(password_only), deadline, broken)
            : RunOn(*c, addr, std::span<const std::string_view>(with_user), deadline, broken);
    if (!r) return Fail(r.error());
  }
  if (opts.db != 0) {
    const std::string db = std::to_string(opts.db);
    Result<Reply> r = RunOn(*c, addr, {"SELECT", db}, deadline, broken);
    if (!r) return Fail(r.error());
  }
  return c;
}

// The connections to one node: at most `size` open at once, idle ones kept for reuse.
class NodePool {
 public:
  NodePool(std::string addr, ConnOptions opts, int size)
      : addr_(std::move(addr)), opts_(std::move(opts)), size_(std::max(size, 1)) {}
  ~NodePool() { Close(); }

  const std::string& addr() const { return addr_; }

  Result<ConnPtr> Acquire(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return Fail(kRedisClosed);
      if (replaced_) return Fail(kPoolReplaced);
      if (!idle_.empty()) {
        ConnPtr c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
      if (open_ < size_) {
        ++open_;
        lock.unlock();
        Result<ConnPtr> c = Connect(deadline);
        if (!c) {
          lock.lock();
          --open_;
          cv_.notify_one();
        }
        return c;
      }
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
          open_ >= size_) {
        return Fail(NetError("redis: connection pool timeout"));
      }
    }
  }

  void Release(ConnPtr c, bool broken) {
    std::lock_guard lock(mu_);
    if (broken || closed_ || replaced_) {
      c.reset();
      --open_;
    } else {
      idle_.push_back(std::move(c));
    }
    cv_.notify_one();
  }

  // Drops the idle connections: after one broke, its siblings were most likely cut too.
  void PurgeIdle() {
    std::vector<ConnPtr> drop;
    std::lock_guard lock(mu_);
    open_ -= static_cast<int>(idle_.size());
    drop.swap(idle_);
    cv_.notify_all();
  }

  // Opens connections until `n` (at most the pool size) are open, so that the first requests
  // find them ready. Stops at the first failure; the pool then connects on demand.
  void Fill(int n, Clock::time_point deadline) {
    n = std::min(n, size_);
    std::unique_lock lock(mu_);
    while (!closed_ && !replaced_ && open_ < n) {
      ++open_;
      lock.unlock();
      Result<ConnPtr> c = Connect(deadline);
      lock.lock();
      if (!c) {
        --open_;
        cv_.notify_one();
        return;
      }
      if (closed_ || replaced_) {
        --open_;
        return;
      }
      idle_.push_back(std::move(*c));
      cv_.notify_one();
    }
  }

  void Close() {
    std::vector<ConnPtr> drop;
    std::lock_guard lock(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    drop.swap(idle_);
    cv_.notify_all();
  }

  // Another pool takes over (the master moved): callers waiting for a connection, and later
  // ones, get kPoolReplaced and go to the new pool; commands already running finish, and their
  // connections are dropped when handed back.
  void Retire() {
    std::vector<ConnPtr> drop;
    std::lock_guard lock(mu_);
    replaced_ = true;
    open_ -= static_cast<int>(idle_.size());
    drop.swap(idle_);
    cv_.notify_all();
  }

  // Runs one command on a pooled connection.
  Result<Reply> Run(Args args, Clock::time_point deadline, bool asking = false) {
    Result<ConnPtr> c = Acquire(deadline);
    if (!c) return Fail(c.error());
    bool broken = false;
    if (asking) {
      Result<Reply> r = RunOn(**c, addr_, {"ASKING"}, deadline, broken);
      if (!r) {
        Release(std::move(*c), broken);
        if (broken) PurgeIdle();
        return r;
      }
    }
    Result<Reply> r = RunOn(**c, addr_, args, deadline, broken);
    Release(std::move(*c), broken);
    if (broken) PurgeIdle();
    return r;
  }

 private:
  Result<ConnPtr> Connect(Clock::time_point deadline) { return Dial(addr_, opts_, deadline); }

  const std::string addr_;
  const ConnOptions opts_;
  const int size_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ConnPtr> idle_;
  int open_ = 0;
  bool closed_ = false;
  bool replaced_ = false;
};

// Where commands go: one node, the master the sentinels name, or the cluster node of the slot.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual Result<Reply> Do(const Context& ctx, Args args) = 0;
  // Opens up to `n` idle connections on every node known so far.
  virtual void WarmUp(int n, Clock::time_point deadline) = 0;
  virtual void Close() = 0;
};

// Common retry frame: the attempt's deadline is the earlier of `timeout` and the context's.
struct Limits {
  Duration timeout;
  int retries;

  Clock::time_point Deadline(const Context& ctx) const {
    Clock::time_point d = Clock::now() + timeout;
    if (auto cd = ctx.Deadline(); cd && *cd < d) d = *cd;
    return d;
  }
  // Waits a little before attempt `n` (1-based), never past the context.
  static void Backoff(const Context& ctx, int n) {
    auto pause = std::chrono::milliseconds(std::min(8 << std::min(n - 1, 6), 512));
    ctx.WaitFor(pause);
  }
};

// An error for the caller: the context's own when it ended meanwhile.
Error Finish(const Context& ctx, Error err) {
  if (IsNetError(err)) {
    if (Error done = ctx.Err()) return Errorf("{}: {}", err.message(), done);
  }
  return err;
}

class SingleBackend final : public Backend {
 public:
  SingleBackend(std::string addr, ConnOptions opts, int pool_size, Limits limits)
      : pool_(std::move(addr), std::move(opts), pool_size), limits_(limits) {}

  Result<Reply> Do(const Context& ctx, Args args) override {
    Error last;
    for (int attempt = 0;; ++attempt) {
      if (Error done = ctx.Err()) return Fail(done);
      Result<Reply> r = pool_.Run(args, limits_.Deadline(ctx));
      if (r || !IsNetError(r.error()) || attempt >= limits_.retries ||
          Is(r.error(), kRedisClosed)) {
        if (!r) return Fail(Finish(ctx, r.error()));
        return r;
      }
      Limits::Backoff(ctx, attempt + 1);
    }
  }
  void WarmUp(int n, Clock::time_point deadline) override { pool_.Fill(n, deadline); }
  void Close() override { pool_.Close(); }

 private:
  NodePool pool_;
  Limits limits_;
};

bool IsReadOnlyError(const Error& err) {
  return !IsNetError(err) && err.message().starts_with("READONLY");
}

class SentinelBackend final : public Backend {
 public:
  SentinelBackend(std::vector<std::string> sentinels, std::string master_name,
                  std::string sentinel_password, ConnOptions opts, int pool_size, Limits limits)
      : sentinels_(std::move(sentinels)),
        master_name_(std::move(master_name)),
        sentinel_opts_{.username = "", .password = std::move(sentinel_password), .db = 0},
        opts_(std::move(opts)),
        pool_size_(pool_size),
        limits_(limits) {
    if (Error err = StartThread(
            "redis-sentinel", [this] { Watch(); }, &watcher_)) {
      ReportThreadNotStarted("redis-sentinel", err,
                             "the sentinels' announcements are not followed: a failover is "
                             "noticed only once a command fails");
    }
  }
  ~SentinelBackend() override { Close(); }

  Result<Reply> Do(const Context& ctx, Args args) override {
    bool refresh = false;
    for (int attempt = 0;;) {
      if (Error done = ctx.Err()) return Fail(done);
      Clock::time_point deadline = limits_.Deadline(ctx);
      Result<std::shared_ptr<NodePool>> master = Master(deadline, refresh);
      Result<Reply> r =
          master ? (*master)->Run(args, deadline) : Result<Reply>(Fail(master.error()));
      if (r) return r;
      // The master moved while the command waited for a connection: it never ran, so it goes to
      // the new master's pool without using up one of its retries.
      if (Is(r.error(), kPoolReplaced)) {
        refresh = false;
        continue;
      }
      bool retryable = IsNetError(r.error()) || IsReadOnlyError(r.error());
      if (!retryable || attempt >= limits_.retries || Is(r.error(), kRedisClosed)) {
        return Fail(Finish(ctx, r.error()));
      }
      ++attempt;
      refresh = true;
      Limits::Backoff(ctx, attempt);
    }
  }

  void WarmUp(int n, Clock::time_point deadline) override {
    Result<std::shared_ptr<NodePool>> master = Master(deadline, false);
    if (master) (*master)->Fill(n, deadline);
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      if (master_) master_->Close();
      // Wakes the watcher out of its blocking read.
      if (watch_fd_ >= 0) shutdown(watch_fd_, SHUT_RDWR);
    }
    stop_cv_.notify_all();
    if (watcher_.joinable()) watcher_.join();
  }

 private:
  // The pool of the current master; `refresh` asks the sentinels again (after a failure that a
  // failover explains) and moves to a new pool when the master changed.
  Result<std::shared_ptr<NodePool>> Master(Clock::time_point deadline, bool refresh) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(kRedisClosed);
      if (master_ && !refresh) return master_;
    }
    Result<std::string> addr = Resolve(deadline);
    std::lock_guard lock(mu_);
    if (closed_) return Fail(kRedisClosed);
    if (!addr) {
      if (master_) return master_;
      return Fail(addr.error());
    }
    SwitchLocked(*addr);
    return master_;
  }

  void SwitchLocked(const std::string& addr) {
    if (master_ && master_->addr() == addr) return;
    // Connections in use finish their command and are dropped when handed back; commands still
    // waiting for one move to the new pool.
    if (master_) master_->Retire();
    master_ = std::make_shared<NodePool>(addr, opts_, pool_size_);
  }

  Result<std::string> Resolve(Clock::time_point deadline) {
    Error last;
    for (const std::string& sentinel : sentinels_) {
      NodePool pool(sentinel, sentinel_opts_, 1);
      Result<Reply> r = pool.Run({"SENTINEL", "get-master-addr-by-name", master_name_}, deadline);
      if (!r) {
        last = r.error();
        continue;
      }
      if (r->type != Reply::Type::kArray || r->elements.size() != 2) {
        last = Error::New(
            fmt::format("redis: sentinel {} does not know master \"{}\"", sentinel, master_name_));
        continue;
      }
      return JoinHostPort(r->elements[0].str, r->elements[1].str);
    }
    return Fail(
        Errorf("redis: all sentinels specified in configuration are unreachable: {}", last));
  }

  static std::string JoinHostPort(const std::string& host, const std::string& port) {
    return host.find(':') == std::string::npos ? host + ":" + port : "[" + host + "]:" + port;
  }

  // Follows the sentinels' "+switch-master" announcements, so that a failover moves the client
  // to the new master even while the old one still accepts writes (e.g. cut off from the
  // sentinels). Runs until Close(), moving to the next sentinel when one goes away.
  void Watch() {
    for (size_t i = 0;; ++i) {
      {
        std::lock_guard lock(mu_);
        if (closed_) return;
      }
      const std::string& sentinel = sentinels_[i % sentinels_.size()];
      Result<ConnPtr> c = Dial(sentinel, sentinel_opts_, Clock::now() + limits_.timeout);
      bool subscribed = false;
      if (c) {
        bool broken = false;
        subscribed = RunOn(**c, sentinel, {"SUBSCRIBE", "+switch-master"},
                           Clock::now() + limits_.timeout, broken)
                         .has_value();
      }
      if (subscribed) {
        {
          std::lock_guard lock(mu_);
          if (closed_) return;
          watch_fd_ = (*c)->get()->fd;
        }
        (*c)->SetTimeout(timeval{0, 0});  // block until a message or Close()
        // Announcements may have been missed while no sentinel was followed.
        if (i > 0) (void)Master(Clock::now() + limits_.timeout, true);
        ReadAnnouncements((*c)->get());
        std::lock_guard lock(mu_);
        watch_fd_ = -1;
      }
      std::unique_lock lock(mu_);
      stop_cv_.wait_for(lock, std::chrono::seconds(1), [this] { return closed_; });
    }
  }

  void ReadAnnouncements(redisContext* c) {
    for (;;) {
      void* raw = nullptr;
      if (redisGetReply(c, &raw) != REDIS_OK || raw == nullptr) return;
      std::unique_ptr<redisReply, ReplyDeleter> reply(static_cast<redisReply*>(raw));
      if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 3) continue;
      const redisReply* payload = reply->element[2];
      if (payload->type != REDIS_REPLY_STRING) continue;
      // "<master name> <old ip> <old port> <new ip> <new port>"
      std::vector<std::string> parts;
      std::string_view text(payload->str, payload->len);
      for (size_t pos = 0; pos <= text.size();) {
        size_t sp = text.find(' ', pos);
        if (sp == std::string_view::npos) sp = text.size();
        parts.emplace_back(text.substr(pos, sp - pos));
        pos = sp + 1;
      }
      if (parts.size() != 5 || parts[0] != master_name_) continue;
      std::lock_guard lock(mu_);
      if (closed_) return;
      SwitchLocked(JoinHostPort(parts[3], parts[4]));
    }
  }

  const std::vector<std::string> sentinels_;
  const std::string master_name_;
  const ConnOptions sentinel_opts_;
  const ConnOptions opts_;
  const int pool_size_;
  const Limits limits_;
  std::mutex mu_;
  std::condition_variable stop_cv_;
  std::shared_ptr<NodePool> master_;
  bool closed_ = false;
  int watch_fd_ = -1;
  std::thread watcher_;
};

// The first key of a command, or nullopt for a keyless one.
std::optional<std::string_view> FirstKey(Args args) {
  if (args.size() < 2) return std::nullopt;
  std::string cmd(args[0]);
  std::transform(cmd.begin(), cmd.end(), cmd.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  if (cmd == "EVAL" || cmd == "EVALSHA") {
    if (args.size() < 4 || args[2] == "0") return std::nullopt;
    return args[3];
  }
  if (cmd == "PING" || cmd == "INFO" || cmd == "CLUSTER" || cmd == "SCRIPT" || cmd == "CONFIG") {
    return std::nullopt;
  }
  return args[1];
}

constexpr int kSlots = 16384;
constexpr int kMaxRedirects = 16;

class ClusterBackend final : public Backend {
 public:
  ClusterBackend(std::vector<std::string> seeds, ConnOptions opts, int pool_size, Limits limits)
      : seeds_(std::move(seeds)), opts_(std::move(opts)), pool_size_(pool_size), limits_(limits) {
    slots_.resize(kSlots);
  }

  Result<Reply> Do(const Context& ctx, Args args) override {
    const std::optional<std::string_view> key = FirstKey(args);
    int slot = key ? KeySlot(*key) : -1;
    std::shared_ptr<NodePool> ask_node;
    int failures = 0;
    for (int redirects = 0; redirects <= kMaxRedirects;) {
      if (Error done = ctx.Err()) return Fail(done);
      Clock::time_point deadline = limits_.Deadline(ctx);
      std::shared_ptr<NodePool> node = ask_node;
      if (!node) {
        Result<std::shared_ptr<NodePool>> n = NodeFor(slot, deadline);
        if (!n) return Fail(Finish(ctx, n.error()));
        node = *n;
      }
      bool asking = ask_node != nullptr;
      ask_node.reset();
      Result<Reply> r = node->Run(args, deadline, asking);
      if (r) return r;
      const Error& err = r.error();
      if (Is(err, kRedisClosed)) return Fail(err);
      if (IsNetError(err)) {
        MarkStale();
        if (++failures > limits_.retries) return Fail(Finish(ctx, err));
        Limits::Backoff(ctx, failures);
        continue;
      }
      const std::string& text = err.message();
      if (text.starts_with("MOVED ") || text.starts_with("ASK ")) {
        ++redirects;
        // "MOVED <slot> <host:port>"
        size_t sp = text.rfind(' ');
        std::string addr = text.substr(sp + 1);
        if (addr.starts_with(":")) addr = HostOf(node->addr()) + addr;
        std::shared_ptr<NodePool> target = Node(addr);
        if (!target) return Fail(kRedisClosed);
        if (text.starts_with("ASK ")) {
          ask_node = target;
        } else {
          {
            std::lock_guard lock(mu_);
            if (slot >= 0) slots_[slot] = target;
          }
          MarkStale();
        }
        continue;
      }
      if (text.starts_with("TRYAGAIN") || text.starts_with("CLUSTERDOWN")) {
        if (++failures > limits_.retries) return Fail(err);
        Limits::Backoff(ctx, failures);
        continue;
      }
      return Fail(err);
    }
    return Fail(Error::New("redis: too many cluster redirections"));
  }

  void WarmUp(int n, Clock::time_point deadline) override {
    std::vector<std::shared_ptr<NodePool>> masters;
    {
      std::lock_guard lock(mu_);
      for (const auto& s : slots_) {
        if (s && std::find(masters.begin(), masters.end(), s) == masters.end()) {
          masters.push_back(s);
        }
      }
    }
    for (const auto& m : masters) m->Fill(n, deadline);
  }

  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [addr, pool] : nodes_) pool->Close();
  }

 private:
  static std::string HostOf(const std::string& addr) { return addr.substr(0, addr.rfind(':')); }

  std::shared_ptr<NodePool> Node(const std::string& addr) {
    std::lock_guard lock(mu_);
    return NodeLocked(addr);
  }
  std::shared_ptr<NodePool> NodeLocked(const std::string& addr) {
    if (closed_) return nullptr;
    auto& pool = nodes_[addr];
    if (!pool) pool = std::make_shared<NodePool>(addr, opts_, pool_size_);
    return pool;
  }

  void MarkStale() {
    std::lock_guard lock(mu_);
    stale_ = true;
  }

  Result<std::shared_ptr<NodePool>> NodeFor(int slot, Clock::time_point deadline) {
    bool load;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(kRedisClosed);
      load = !loaded_ || stale_;
      if (!load) {
        if (slot >= 0 && slots_[slot]) return slots_[slot];
        if (slot < 0 && !nodes_.empty()) return AnyMasterLocked();
      }
    }
    Error err = LoadSlots(deadline);
    std::lock_guard lock(mu_);
    if (closed_) return Fail(kRedisClosed);
    if (slot >= 0 && slots_[slot]) return slots_[slot];
    if (slot < 0 && !nodes_.empty()) return AnyMasterLocked();
    if (err) return Fail(err);
    // No owner known for the slot: ask a seed, which redirects when it is not the owner.
    return NodeLocked(seeds_.front());
  }

  std::shared_ptr<NodePool> AnyMasterLocked() {
    for (const auto& s : slots_) {
      if (s) return s;
    }
    return NodeLocked(seeds_.front());
  }

  // Reads the slot map (CLUSTER SLOTS) from the first node that answers: known masters first,
  // then the seeds.
  Error LoadSlots(Clock::time_point deadline) {
    std::vector<std::string> candidates;
    {
      std::lock_guard lock(mu_);
      stale_ = false;
      for (const auto& s : slots_) {
        if (s && std::find(candidates.begin(), candidates.end(), s->addr()) == candidates.end()) {
          candidates.push_back(s->addr());
        }
      }
    }
    for (const std::string& seed : seeds_) {
      if (std::find(candidates.begin(), candidates.end(), seed) == candidates.end()) {
        candidates.push_back(seed);
      }
    }
    Error last;
    for (const std::string& addr : candidates) {
      std::shared_ptr<NodePool> pool = Node(addr);
      if (!pool) return kRedisClosed;
      Result<Reply> r = pool->Run({"CLUSTER", "SLOTS"}, deadline);
      if (!r) {
        last = r.error();
        continue;
      }
      if (r->type != Reply::Type::kArray) {
        last = Error::New("redis: unexpected CLUSTER SLOTS reply");
        continue;
      }
      std::lock_guard lock(mu_);
      if (closed_) return kRedisClosed;
      for (const Reply& range : r->elements) {
        if (range.elements.size() < 3 || range.elements[2].elements.size() < 2) continue;
        int64_t first = range.elements[0].integer;
        int64_t last_slot = range.elements[1].integer;
        const Reply& master = range.elements[2];
        std::string host = master.elements[0].str;
        if (host.empty() || host == "?") host = HostOf(addr);
        std::string node_addr = host + ":" + std::to_string(master.elements[1].integer);
        std::shared_ptr<NodePool> pool_of = NodeLocked(node_addr);
        for (int64_t s = std::max<int64_t>(first, 0); s <= last_slot && s < kSlots; ++s) {
          slots_[s] = pool_of;
        }
      }
      loaded_ = true;
      return {};
    }
    return last ? last : Error::New("redis: no cluster node answered");
  }

  const std::vector<std::string> seeds_;
  const ConnOptions opts_;
  const int pool_size_;
  const Limits limits_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<NodePool>> nodes_;
  std::vector<std::shared_ptr<NodePool>> slots_;
  bool loaded_ = false;
  bool stale_ = false;
  bool closed_ = false;
};

// The expiry words of SET: whole seconds as EX, anything else as PX in milliseconds (at least
// one); none for no expiry. `digits` holds the number the second word views.
class ExpiryWords {
 public:
  explicit ExpiryWords(Duration expiry) {
    using namespace std::chrono;
    if (expiry <= Duration::zero()) return;
    int64_t n;
    if (expiry >= seconds(1) && expiry % seconds(1) == Duration::zero()) {
      unit_ = "EX";
      n = duration_cast<seconds>(expiry).count();
    } else {
      unit_ = "PX";
      n = std::max<int64_t>(duration_cast<milliseconds>(expiry).count(), 1);
    }
    const auto [end, ec] = std::to_chars(digits_, digits_ + sizeof digits_, n);
    size_ = static_cast<size_t>(end - digits_);
  }
  // Appends the words to `words` from `at`; returns the index after them.
  size_t AppendTo(std::string_view* words, size_t at) const {
    if (unit_.empty()) return at;
    words[at] = unit_;
    words[at + 1] = std::string_view(digits_, size_);
    return at + 2;
  }

 private:
  std::string_view unit_;
  char digits_[24];
  size_t size_ = 0;
};

Error Unexpected(const char* cmd, const Reply& r) {
  return Error::New(
      fmt::format("redis: unexpected reply to {} (type {})", cmd, static_cast<int>(r.type)));
}

class redisCache final : public RedisCache {
 public:
  explicit redisCache(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}
  ~redisCache() override { backend_->Close(); }

  Result<Reply> Do(const Context& ctx, std::vector<std::string> args) override {
    if (args.empty()) return Fail(Error::New("redis: empty command"));
    const std::vector<std::string_view> words(args.begin(), args.end());
    return backend_->Do(ctx, std::span<const std::string_view>(words));
  }

  Result<std::string> Get(const Context& ctx, std::string_view key) override {
    Result<Reply> r = backend_->Do(ctx, {"GET", key});
    return Text(r, "GET");
  }

  Error Set(const Context& ctx, std::string_view key, std::string_view value,
            Duration expiry) override {
    const ExpiryWords exp(expiry);
    std::string_view words[5] = {"SET", key, value};
    const size_t n = exp.AppendTo(words, 3);
    Result<Reply> r = backend_->Do(ctx, std::span<const std::string_view>(words, n));
    if (!r) return r.error();
    return {};
  }

  Result<bool> SetNX(const Context& ctx, std::string_view key, std::string_view value,
                     Duration expiry) override {
    const ExpiryWords exp(expiry);
    std::string_view words[6] = {"SET", key, value};
    size_t n = exp.AppendTo(words, 3);
    words[n++] = "NX";
    Result<Reply> r = backend_->Do(ctx, std::span<const std::string_view>(words, n));
    if (!r) return Fail(r.error());
    return r->type == Reply::Type::kStatus;
  }

  Result<int64_t> Del(const Context& ctx, std::string_view key) override {
    Result<Reply> r = backend_->Do(ctx, {"DEL", key});
    if (!r) return Fail(r.error());
    if (r->type != Reply::Type::kInteger) return Fail(Unexpected("DEL", *r));
    return r->integer;
  }

  Result<std::string> HGet(const Context& ctx, std::string_view key,
                           std::string_view field) override {
    Result<Reply> r = backend_->Do(ctx, {"HGET", key, field});
    return Text(r, "HGET");
  }

  Result<std::vector<std::string>> LRange(const Context& ctx, std::string_view key, int64_t start,
                                          int64_t stop) override {
    const std::string from = std::to_string(start);
    const std::string to = std::to_string(stop);
    Result<Reply> r = backend_->Do(ctx, {"LRANGE", key, from, to});
    if (!r) return Fail(r.error());
    if (r->type != Reply::Type::kArray) return Fail(Unexpected("LRANGE", *r));
    std::vector<std::string> out;
    out.reserve(r->elements.size());
    for (Reply& e : r->elements) out.push_back(std::move(e.str));
    return out;
  }

  Result<Reply> Eval(const Context& ctx, std::string_view script,
                     const std::vector<std::string>& keys,
                     const std::vector<std::string>& args) override {
    // The usual script with a key and a value or two fits the fixed array.
    constexpr size_t kInline = 8;
    const size_t n = 3 + keys.size() + args.size();
    std::array<std::string_view, kInline> inline_words;
    std::vector<std::string_view> more;
    std::string_view* words = inline_words.data();
    if (n > kInline) {
      more.resize(n);
      words = more.data();
    }
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, keys.size());
    size_t i = 0;
    words[i++] = "EVAL";
    words[i++] = script;
    words[i++] = std::string_view(digits, static_cast<size_t>(end - digits));
    for (const std::string& k : keys) words[i++] = k;
    for (const std::string& a : args) words[i++] = a;
    return backend_->Do(ctx, std::span<const std::string_view>(words, n));
  }

  Error Ping(const Context& ctx) override {
    Result<Reply> r = backend_->Do(ctx, {"PING"});
    if (!r) return r.error();
    return {};
  }

  Error Close() override {
    backend_->Close();
    return {};
  }

  void WarmUp(int n, Clock::time_point deadline) { backend_->WarmUp(n, deadline); }

 private:
  static Result<std::string> Text(Result<Reply>& r, const char* cmd) {
    if (!r) return Fail(r.error());
    if (r->type == Reply::Type::kNil) return Fail(kRedisNil);
    if (r->type != Reply::Type::kString && r->type != Reply::Type::kStatus) {
      return Fail(Unexpected(cmd, *r));
    }
    return std::move(r->str);
  }

  std::unique_ptr<Backend> backend_;
};

std::vector<std::string> SplitHosts(const std::string& host) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = host.find(',', start);
    out.push_back(host.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

uint16_t KeySlot(std::string_view key) {
  if (size_t open = key.find('{'); open != std::string_view::npos) {
    size_t close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  // CRC16-CCITT (XMODEM): polynomial 0x1021, initial value 0.
  uint16_t crc = 0;
  for (unsigned char ch : key) {
    crc ^= static_cast<uint16_t>(ch) << 8;
    for (int i = 0; i < 8; ++i) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc % kSlots;
}

RedisMode SelectRedisMode(const Config& cfg) {
  if (cfg.force_cluster) return RedisMode::kCluster;
  if (!cfg.master_name.empty()) return RedisMode::kSentinel;
  return cfg.host.find(',') != std::string::npos ? RedisMode::kCluster : RedisMode::kSingle;
}

namespace {

std::shared_ptr<redisCache> Build(const Config& cfg) {
  // A write to a connection the server has cut must fail the command, not kill the process.
  static std::once_flag sigpipe_once;
  std::call_once(sigpipe_once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      signal(SIGPIPE, SIG_IGN);
    }
  });
  std::vector<std::string> addrs = SplitHosts(cfg.host);
  Limits limits{.timeout = cfg.timeout > Duration::zero() ? cfg.timeout : std::chrono::seconds(5),
                .retries = std::max(cfg.retries, 0)};
  ConnOptions opts{.username = cfg.username, .password = cfg.password, .db = cfg.db};
  std::unique_ptr<Backend> backend;
  switch (SelectRedisMode(cfg)) {
    case RedisMode::kCluster:
      opts.db = 0;
      backend = std::make_unique<ClusterBackend>(std::move(addrs), opts, cfg.pool_size, limits);
      break;
    case RedisMode::kSentinel:
      backend = std::make_unique<SentinelBackend>(
          std::move(addrs), cfg.master_name, cfg.sentinel_password, opts, cfg.pool_size, limits);
      break;
    case RedisMode::kSingle:
      backend = std::make_unique<SingleBackend>(addrs.front(), opts, cfg.pool_size, limits);
      break;
  }
  return std::make_shared<redisCache>(std::move(backend));
}

}  // namespace

Result<std::shared_ptr<RedisCache>> NewRedisClient(const Config& cfg) { return Build(cfg); }

Result<std::shared_ptr<RedisCache>> NewRedisCache(di::Lifecycle& lifecycle, const Config& cfg) {
  std::shared_ptr<redisCache> client = Build(cfg);
  if (!cfg.disable_ping_on_connect) {
    Duration timeout = cfg.timeout > Duration::zero() ? cfg.timeout : std::chrono::seconds(5);
    Context ctx = Context::Background().WithTimeout(timeout);
    if (Error err = client->Ping(ctx)) {
      client->Close().ok();
      return Fail(Errorf("ping of connection failed: {}", err));
    }
    // The pools start with `idle_conn` connections open.
    client->WarmUp(cfg.idle_conn, Clock::now() + timeout);
  }
  lifecycle.Append(di::Hook{.on_start = nullptr,
                            .on_stop = [client](const Context&) { return client->Close(); }});
  return std::shared_ptr<RedisCache>(std::move(client));
}

}  // namespace portix::cache
