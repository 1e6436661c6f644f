#include "core-framework/middleware/database/database.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <system_error>
#include <thread>

#include "core-framework/logger/logger.h"
#include "core-framework/middleware/database/driver.h"
#include "pkg/base/thread.h"
#include "pkg/pool/worker_pool.h"

namespace portix::framework::database {

const Error ErrNoRowsAffected = Error::New("sql execute but no rows affected");
const Error ErrNoRows = Error::New("the query returned no row");
const Error ErrTxDone = Error::New("the transaction has already been committed or rolled back");
const Error ErrDBClosed = Error::New("the database handle is closed");
const Error ErrOutcomeUnknown =
    Error::New("its outcome is unknown: the server may have applied it");

Error OutcomeUnknown(const Error& cause) {
  return Error::Wrap(fmt::format("{}; {}", cause.message(), ErrOutcomeUnknown.message()),
                     {cause, ErrOutcomeUnknown});
}

// ---------------------------------------------------------------------------------------------
// Driver registry.

namespace driver {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Driver>, std::less<>> drivers;
};

Registry& GetRegistry() {
  static Registry* r = [] {
    auto* reg = new Registry;
    reg->drivers.emplace("mysql", NewMysqlDriver());
    reg->drivers.emplace("dm", NewOdbcDriver(&DmOdbcConnectionString));
    return reg;
  }();
  return *r;
}

}  // namespace

void Register(std::string name, std::shared_ptr<Driver> driver) {
  Registry& r = GetRegistry();
  std::lock_guard lock(r.mu);
  r.drivers[std::move(name)] = std::move(driver);
}

std::shared_ptr<Driver> Lookup(std::string_view name) {
  Registry& r = GetRegistry();
  std::lock_guard lock(r.mu);
  auto it = r.drivers.find(name);
  return it == r.drivers.end() ? nullptr : it->second;
}

Error ArgumentCountError(size_t markers, size_t args) {
  return Error::New(fmt::format("the statement has {} \"?\" marker{} but {} argument{} given",
                                markers, markers == 1 ? "" : "s", args,
                                args == 1 ? " was" : "s were"));
}

}  // namespace driver

// ---------------------------------------------------------------------------------------------
// Statements outlasting their context.

// One thread per pool, started when the pool opens (or, when no thread could be started then, by
// the first statement that needs it), ends the statements whose contexts end while they run: it
// looks at each deadline, and a context that is cancelled wakes it at once. It never interrupts a
// connection itself: each interruption runs on a thread of its own (idle ones are reused), so
// that a slow interruption (a driver's cancel that blocks) holds up neither the noticing of other
// deadlines nor any other statement. A statement's own Remove waits for its own interruption
// only, so its connection cannot go away meanwhile.
// Interruptions under way are at most the pool's open connections. Only when no thread can be
// started does this thread run an interruption itself; and while this thread itself cannot be
// started (the process is at its thread limit), statements run unwatched rather than fail.
//
// A statement wakes the thread only when the thread would otherwise sleep past the statement's
// deadline. While statements keep coming the thread looks again within a second by itself, so
// statements that end well before their deadlines (the usual case) never wake it: waking a
// thread for every statement costs each statement a context switch.
//
// The same thread (started by then if no statement did) wakes the pool when its first idle
// connection passes the longest idle time or life, so that idle connections close by time while
// no statement comes; the pool's sweep runs on a worker, like an interruption. With no statement
// and no idle connection to wait for, the thread sleeps until it is told otherwise.
class StatementWatcher : public std::enable_shared_from_this<StatementWatcher> {
 public:
  class Guard;
  using Clock = Context::Clock;

  ~StatementWatcher() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Watches `conn` while it runs a statement for `ctx` (nothing when `ctx` can never end, or
  // when the thread cannot be started).
  Guard Watch(const Context& ctx, driver::Conn& conn);

  // Starts the thread unless it runs; false when it cannot be started.
  bool Start() {
    std::lock_guard lock(mu_);
    return StartLocked();
  }

  // Sets the pool's sweep of idle connections; called once, before SweepBy.
  void SetSweep(std::function<void()> sweep) {
    std::lock_guard lock(mu_);
    sweep_ = std::move(sweep);
  }

  // Has the sweep run once `at` has come (or at the earlier time set before). False when the
  // thread cannot be started: nothing is set then.
  bool SweepBy(Clock::time_point at) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (!StartLocked()) return false;
      sweep_at_ = std::min(sweep_at_, at);
      wake = sweep_at_ < wake_at_;
      if (wake) poked_ = true;
    }
    if (wake) cv_.notify_all();
    return true;
  }

 private:
  static constexpr std::chrono::seconds kHorizon{1};

  struct Entry {
    Context ctx;
    driver::Conn* conn = nullptr;
    bool fired = false;
    bool interrupting = false;      // its connection's Interrupt runs
    std::function<void()> unwatch;  // ends the wake-up on cancellation
  };

  bool StartLocked() {
    if (thread_.joinable()) return true;
    Error err = StartThread(
        "sql-watcher", [this] { Run(); }, &thread_);
    if (err) {
      ReportThreadNotStarted("sql-watcher", err,
                             "statements run unwatched (one whose request ends runs on until "
                             "database.timeout ends it) and idle connections are not closed by "
                             "time");
    }
    return !err;
  }

  void Run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      const Clock::time_point now = Clock::now();
      Clock::time_point wake = Clock::time_point::max();
      std::vector<Entry*> ended;
      for (Entry* e : armed_) {
        if (e->fired) continue;
        if (e->ctx.Done()) {
          e->fired = true;
          e->interrupting = true;
          ended.push_back(e);
        } else if (auto deadline = e->ctx.Deadline()) {
          wake = std::min(wake, *deadline);
        }
      }
      if (!ended.empty()) {
        lock.unlock();
        for (Entry* e : ended) Interrupt(e);
        lock.lock();
        continue;
      }
      if (sweep_at_ <= now) {
        sweep_at_ = Clock::time_point::max();
        std::function<void()> sweep = sweep_;
        lock.unlock();
        const bool started = !workers_.Submit(std::move(sweep));
        lock.lock();
        // No thread could be started: the sweep is tried again a little later.
        if (!started) sweep_at_ = std::min(sweep_at_, now + kHorizon);
        continue;
      }
      wake = std::min(wake, sweep_at_);
      if (!armed_.empty() || added_) wake = std::min(wake, now + kHorizon);
      added_ = false;
      poked_ = false;
      wake_at_ = wake;
      if (wake == Clock::time_point::max()) {
        cv_.wait(lock, [this] { return stop_ || poked_; });
      } else {
        cv_.wait_until(lock, wake, [this] { return stop_ || poked_; });
      }
    }
  }

  // Interrupts the connection of `e`, which is marked interrupting, on a worker, and then lets
  // the statement's Remove go on. Only the task holds the watcher, and this thread lets go of it
  // before the statement can return: the watcher is never destroyed on its own thread.
  void Interrupt(Entry* e) {
    if (workers_.Submit([self = shared_from_this(), e] { self->InterruptNow(e); })) {
      InterruptNow(e);
    }
  }

  void InterruptNow(Entry* e) {
    e->conn->Interrupt();
    std::lock_guard lock(mu_);
    e->interrupting = false;
    interrupted_.notify_all();
  }

  // Makes the thread look at the statements now.
  void Poke() {
    {
      std::lock_guard lock(mu_);
      poked_ = true;
    }
    cv_.notify_all();
  }

  // Starts watching `e`, which stays in place until Remove; false (nothing watched) when the
  // thread cannot be started.
  bool Add(Entry* e);

  // Stops watching, once an interruption of the statement under way has ended; true when the
  // statement was interrupted.
  bool Remove(Entry* e) {
    // First, without the lock (a cancellation in progress takes it to wake the thread).
    if (e->unwatch) e->unwatch();
    std::unique_lock lock(mu_);
    std::erase(armed_, e);
    interrupted_.wait(lock, [e] { return !e->interrupting; });
    return e->fired;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable interrupted_;  // an interruption outside the lock ended
  std::vector<Entry*> armed_;            // guarded by mu_
  // When the thread wakes next by itself (max: only when notified); guarded by mu_.
  Clock::time_point wake_at_ = Clock::time_point::max();
  bool added_ = false;  // guarded by mu_; a statement came since the thread last looked
  bool poked_ = false;  // guarded by mu_; the thread must look now
  bool stop_ = false;   // guarded by mu_
  std::thread thread_;  // started under mu_
  // The pool's sweep of idle connections, and when it runs next (max: not set); guarded by mu_.
  std::function<void()> sweep_;
  Clock::time_point sweep_at_ = Clock::time_point::max();
  // Runs the interruptions and the sweeps; threads are started on demand, idle ones end soon.
  pool::WorkerPool workers_{
      0, pool::Options{.thread_name = "sql-worker",
                       .without = "the statement watcher interrupts statements itself and sweeps "
                                  "idle connections later"}};
};

class StatementWatcher::Guard {
 public:
  Guard() = default;
  Guard(StatementWatcher* w, const Context& ctx, driver::Conn& conn)
      : watcher_(w), entry_{ctx, &conn, false, false, nullptr} {
    if (!watcher_->Add(&entry_)) watcher_ = nullptr;
  }
  // The watcher holds the entry's address: a guard stays where it was made (Watch returns it by
  // guaranteed copy elision), which spares a statement an allocation.
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() { (void)Finish(); }

  // Stops watching; true when the context ended while the statement ran, in which case the
  // statement was interrupted and its connection must be retired.
  bool Finish() {
    if (watcher_ == nullptr) return false;
    const bool fired = watcher_->Remove(&entry_);
    watcher_ = nullptr;
    return fired;
  }

 private:
  StatementWatcher* watcher_ = nullptr;  // set while entry_ is watched
  Entry entry_;
};

StatementWatcher::Guard StatementWatcher::Watch(const Context& ctx, driver::Conn& conn) {
  if (!ctx.CanEnd()) return Guard();
  return Guard(this, ctx, conn);
}

bool StatementWatcher::Add(Entry* e) {
  const std::optional<Clock::time_point> deadline = e->ctx.Deadline();
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (!StartLocked()) return false;
    armed_.push_back(e);
    added_ = true;
    // The thread would sleep past this statement's deadline (or sleeps without a time).
    wake = deadline && *deadline < wake_at_;
    if (wake) poked_ = true;
  }
  if (wake) cv_.notify_all();
  // A cancellation, now or while the statement runs, wakes the thread at once.
  e->unwatch = e->ctx.AfterCancel([this] { Poke(); });
  return true;
}

// Tells a connection the context of the call it runs, for as long as the call runs.
// End it before the connection goes back to its pool.
class CallerScope {
 public:
  CallerScope(driver::Conn& conn, const Context& ctx) : conn_(&conn) { conn_->SetCaller(&ctx); }
  ~CallerScope() { End(); }
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;

  void End() {
    if (conn_ != nullptr) conn_->SetCaller(nullptr);
    conn_ = nullptr;
  }

 private:
  driver::Conn* conn_;
};

// ---------------------------------------------------------------------------------------------
// Rows and Row.

Rows::Rows(std::unique_ptr<driver::RowSource> source, Release release)
    : source_(std::move(source)), release_(std::move(release)) {}

Rows::~Rows() { (void)Close(); }

Error Rows::Close() {
  if (closed_) return {};
  closed_ = true;
  has_row_ = false;
  Error err = source_->Close();
  const bool broken = interrupted_ || source_->Broken() || static_cast<bool>(err);
  source_.reset();
  if (release_) release_(broken);
  return err;
}

void Rows::WatchFetches(std::shared_ptr<StatementWatcher> watcher, Context ctx,
                        driver::Conn* conn) {
  watcher_ = std::move(watcher);
  ctx_ = std::move(ctx);
  conn_ = conn;
}

bool Rows::Next() {
  if (closed_) return false;
  Result<bool> r;
  if (watcher_ && !interrupted_) {
    CallerScope caller(*conn_, ctx_);
    StatementWatcher::Guard guard = watcher_->Watch(ctx_, *conn_);
    r = source_->Fetch();
    if (guard.Finish()) {
      interrupted_ = true;
      if (!r) r = Fail(ctx_.Err());
    }
  } else {
    r = source_->Fetch();
  }
  if (!r) {
    err_ = r.error();
    has_row_ = false;
    return false;
  }
  has_row_ = *r;
  return has_row_;
}

namespace {

Error ScanCells(std::span<const Cell> cells, std::span<const Dest> dest) {
  if (cells.size() != dest.size()) {
    return Error::New(fmt::format("the row has {} column{} but {} field{} given to read it into",
                                  cells.size(), cells.size() == 1 ? "" : "s", dest.size(),
                                  dest.size() == 1 ? " was" : "s were"));
  }
  for (size_t i = 0; i < cells.size(); ++i) {
    if (Error err = dest[i].Assign(cells[i])) {
      return Errorf("reading the column at index {} failed: {}", i, err);
    }
  }
  return {};
}

}  // namespace

Error Rows::Scan(std::span<const Dest> dest) {
  if (closed_) return Error::New("the rows are closed");
  if (!has_row_) {
    return Error::New("there is no current row (Next was not called, or it found no further row)");
  }
  return ScanCells(source_->Current(), dest);
}

Error Row::Scan(std::span<const Dest> dest) {
  if (err_) return err_;
  Cell cells[64];
  std::vector<Cell> more;
  std::span<Cell> view;
  if (cells_.size() <= std::size(cells)) {
    view = std::span<Cell>(cells, cells_.size());
  } else {
    more.resize(cells_.size());
    view = more;
  }
  for (size_t i = 0; i < cells_.size(); ++i) {
    const auto& [cell, text] = cells_[i];
    view[i] = cell.kind() == Cell::Kind::kText ? Cell(std::string_view(text)) : cell;
  }
  return ScanCells(view, dest);
}

// ---------------------------------------------------------------------------------------------
// Pool.

struct DB::Pooled {
  std::unique_ptr<driver::Conn> conn;
  Clock::time_point created;
  Clock::time_point returned;
};

DB::DB(std::string driver_name, database::Config cfg, std::shared_ptr<driver::Driver> driver)
    : driver_name_(std::move(driver_name)),
      cfg_(std::move(cfg)),
      driver_(std::move(driver)),
      watcher_(std::make_shared<StatementWatcher>()) {}

DB::~DB() { Close(); }

Result<std::shared_ptr<DB>> DB::Open(std::string_view driver_name, database::Config cfg) {
  std::shared_ptr<driver::Driver> drv = driver::Lookup(driver_name);
  if (!drv) {
    return Fail(Error::New(fmt::format("unknown database driver \"{}\"", driver_name)));
  }
  std::shared_ptr<DB> db(new DB(std::string(driver_name), std::move(cfg), std::move(drv)));
  db->watcher_->SetSweep([weak = std::weak_ptr<DB>(db)] {
    if (std::shared_ptr<DB> self = weak.lock()) self->SweepByTime();
  });
  // Started now, while the process starts its threads, rather than by a request's statement
  // at a moment the process may be at its thread limit.
  (void)db->watcher_->Start();
  return db;
}

DB::Clock::time_point DB::Now() const { return now_ ? now_() : Clock::now(); }

void DB::SetClockForTest(std::function<Clock::time_point()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

bool DB::ExpiredLocked(const Pooled& c, Clock::time_point now, int64_t* counter) {
  if (max_lifetime_ > Duration::zero() && now - c.created >= max_lifetime_) {
    if (counter) ++stats_.closed_max_lifetime;
    return true;
  }
  if (max_idle_time_ > Duration::zero() && now - c.returned >= max_idle_time_) {
    if (counter) ++stats_.closed_max_idle_time;
    return true;
  }
  return false;
}

namespace {

// t + d, or the end of time when that lies beyond it.
DB::Clock::time_point Later(DB::Clock::time_point t, Duration d) {
  return d >= DB::Clock::time_point::max() - t ? DB::Clock::time_point::max() : t + d;
}

}  // namespace

DB::Clock::time_point DB::ExpiryLocked(const Pooled& c) const {
  Clock::time_point at = Clock::time_point::max();
  if (max_lifetime_ > Duration::zero()) at = std::min(at, Later(c.created, max_lifetime_));
  if (max_idle_time_ > Duration::zero()) at = std::min(at, Later(c.returned, max_idle_time_));
  return at;
}

DB::Clock::time_point DB::SweepAtLocked(Clock::time_point at, Clock::time_point now) {
  if (at >= sweep_at_) return Clock::time_point::max();
  sweep_at_ = at;
  // The watcher waits on the real clock.
  return now_ ? Later(Clock::now(), at - now) : at;
}

DB::Clock::time_point DB::ResweepLocked(Clock::time_point now) {
  Clock::time_point next = Clock::time_point::max();
  for (const auto& c : idle_) next = std::min(next, ExpiryLocked(*c));
  sweep_at_ = Clock::time_point::max();
  return SweepAtLocked(next, now);
}

void DB::ArmSweep(Clock::time_point at) {
  if (at == Clock::time_point::max() || watcher_->SweepBy(at)) return;
  // No thread to wait with: the next connection returned tries again.
  std::lock_guard lock(mu_);
  sweep_at_ = Clock::time_point::max();
}

void DB::SweepByTime() {
  std::vector<std::unique_ptr<Pooled>> dead;
  Clock::time_point next;
  {
    std::lock_guard lock(mu_);
    const Clock::time_point now = Now();
    dead = SweepIdleLocked(now);
    next = ResweepLocked(now);
  }
  if (!dead.empty()) cv_.notify_all();
  ArmSweep(next);
}

std::vector<std::unique_ptr<DB::Pooled>> DB::SweepIdleLocked(Clock::time_point now) {
  std::vector<std::unique_ptr<Pooled>> dead;
  int64_t counted = 0;
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (ExpiredLocked(**it, now, &counted)) {
      dead.push_back(std::move(*it));
      it = idle_.erase(it);
    } else {
      ++it;
    }
  }
  while (static_cast<int>(idle_.size()) > std::max(max_idle_, 0)) {
    dead.push_back(std::move(idle_.front()));
    idle_.erase(idle_.begin());
    ++stats_.closed_max_idle;
  }
  stats_.open -= static_cast<int>(dead.size());
  stats_.idle = static_cast<int>(idle_.size());
  return dead;
}

Result<std::unique_ptr<DB::Pooled>> DB::Acquire(const Context& ctx, bool fresh) {
  std::vector<std::unique_ptr<Pooled>> dead;
  std::unique_lock lock(mu_);
  bool waited = false;
  for (;;) {
    if (closed_) return Fail(ErrDBClosed);
    if (Error err = ctx.Err()) return Fail(err);
    const Clock::time_point now = Now();
    auto swept = SweepIdleLocked(now);
    std::move(swept.begin(), swept.end(), std::back_inserter(dead));
    if (!dead.empty()) cv_.notify_all();
    if (!idle_.empty() && !fresh) {
      std::unique_ptr<Pooled> c = std::move(idle_.back());
      idle_.pop_back();
      stats_.idle = static_cast<int>(idle_.size());
      ++stats_.in_use;
      lock.unlock();
      dead.clear();
      // A server that closed the connection (it restarted, or ended idle connections) has left
      // an end of stream, or its farewell, to read: such a connection is discarded.
      if (c->conn->Alive()) return c;
      c.reset();
      lock.lock();
      --stats_.in_use;
      --stats_.open;
      cv_.notify_all();
      continue;
    }
    if (fresh && !idle_.empty() && max_open_ > 0 && stats_.open >= max_open_) {
      // Room for a new connection: the oldest idle one goes.
      dead.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
      stats_.idle = static_cast<int>(idle_.size());
      --stats_.open;
    }
    if (max_open_ <= 0 || stats_.open < max_open_) {
      ++stats_.open;
      ++stats_.in_use;
      stats_.max_open_seen = std::max(stats_.max_open_seen, stats_.open);
      lock.unlock();
      dead.clear();
      Duration timeout = cfg_.Timeout;
      if (auto rem = ctx.Remaining()) {
        timeout = timeout > Duration::zero() ? std::min(timeout, *rem) : *rem;
        if (timeout <= Duration::zero()) timeout = std::chrono::nanoseconds(1);
      }
      Result<std::unique_ptr<driver::Conn>> conn = driver_->Open(cfg_, timeout, ctx);
      lock.lock();
      if (!conn) {
        --stats_.open;
        --stats_.in_use;
        cv_.notify_all();
        return Fail(conn.error());
      }
      ++stats_.opened_total;
      auto c = std::make_unique<Pooled>();
      c->conn = std::move(conn).value();
      c->conn->SetLender([weak = weak_from_this()]() -> driver::Lent {
        std::shared_ptr<DB> self = weak.lock();
        return self ? self->LendIdle() : nullptr;
      });
      c->created = Now();
      c->returned = c->created;
      return c;
    }
    if (!waited) {
      ++stats_.wait_count;
      waited = true;
    }
    lock.unlock();
    dead.clear();
    lock.lock();
    // Wake at least every 50 ms to notice a cancelled context.
    auto wake = Clock::now() + std::chrono::milliseconds(50);
    if (auto dl = ctx.Deadline()) wake = std::min(wake, *dl);
    cv_.wait_until(lock, wake);
  }
}

void DB::Release(std::unique_ptr<Pooled> conn, bool broken) {
  std::unique_ptr<Pooled> dead;
  std::vector<std::unique_ptr<Pooled>> swept;
  Clock::time_point sweep_at = Clock::time_point::max();
  {
    std::lock_guard lock(mu_);
    --stats_.in_use;
    const Clock::time_point now = Now();
    conn->returned = now;
    int64_t counted = 0;
    if (broken || conn->conn->Broken() || closed_ || ExpiredLocked(*conn, now, &counted)) {
      dead = std::move(conn);
      --stats_.open;
    } else if (static_cast<int>(idle_.size()) >= max_idle_) {
      dead = std::move(conn);
      --stats_.open;
      ++stats_.closed_max_idle;
    } else {
      sweep_at = SweepAtLocked(ExpiryLocked(*conn), now);
      idle_.push_back(std::move(conn));
    }
    swept = SweepIdleLocked(now);
  }
  cv_.notify_all();
  ArmSweep(sweep_at);
}

Rows::Release DB::MakeRelease(std::unique_ptr<Pooled> conn) {
  return [self = shared_from_this(), c = std::move(conn)](bool broken) mutable {
    self->Release(std::move(c), broken);
  };
}

driver::Lent DB::LendIdle() {
  for (;;) {
    std::unique_ptr<Pooled> c;
    {
      std::lock_guard lock(mu_);
      if (closed_ || idle_.empty()) return nullptr;
      c = std::move(idle_.back());
      idle_.pop_back();
      stats_.idle = static_cast<int>(idle_.size());
      ++stats_.in_use;
    }
    if (c->conn->Alive()) {
      driver::Conn* conn = c->conn.get();
      auto held = std::make_shared<std::unique_ptr<Pooled>>(std::move(c));
      return driver::Lent(conn, [self = shared_from_this(), held](driver::Conn*) {
        self->Release(std::move(*held), false);
      });
    }
    c.reset();
    {
      std::lock_guard lock(mu_);
      --stats_.in_use;
      --stats_.open;
    }
    cv_.notify_all();
  }
}

void DB::SetMaxIdleConns(int n) {
  std::vector<std::unique_ptr<Pooled>> dead;
  {
    std::lock_guard lock(mu_);
    max_idle_ = std::max(n, 0);
    if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
    dead = SweepIdleLocked(Now());
  }
  cv_.notify_all();
}

void DB::SetMaxOpenConns(int n) {
  std::vector<std::unique_ptr<Pooled>> dead;
  {
    std::lock_guard lock(mu_);
    max_open_ = std::max(n, 0);
    stats_.max_open = max_open_;
    if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
    dead = SweepIdleLocked(Now());
  }
  cv_.notify_all();
}

void DB::SetConnMaxLifetime(Duration d) {
  std::vector<std::unique_ptr<Pooled>> dead;
  Clock::time_point sweep_at;
  {
    std::lock_guard lock(mu_);
    max_lifetime_ = d > Duration::zero() ? d : Duration::zero();
    const Clock::time_point now = Now();
    dead = SweepIdleLocked(now);
    sweep_at = ResweepLocked(now);
  }
  cv_.notify_all();
  ArmSweep(sweep_at);
}

void DB::SetConnMaxIdleTime(Duration d) {
  std::vector<std::unique_ptr<Pooled>> dead;
  Clock::time_point sweep_at;
  {
    std::lock_guard lock(mu_);
    max_idle_time_ = d > Duration::zero() ? d : Duration::zero();
    const Clock::time_point now = Now();
    dead = SweepIdleLocked(now);
    sweep_at = ResweepLocked(now);
  }
  cv_.notify_all();
  ArmSweep(sweep_at);
}

PoolStats DB::Stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

void DB::Close() {
  std::vector<std::unique_ptr<Pooled>> dead;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dead = std::move(idle_);
    idle_.clear();
    stats_.open -= static_cast<int>(dead.size());
    stats_.idle = 0;
  }
  cv_.notify_all();
}

Error DB::CloseWithin(const Context& ctx) {
  Close();
  // A cancellation wakes the wait below at once (taking mu_ first, so that it cannot slip in
  // between the look at the context and the wait); a deadline ends the wait by its own time.
  // Unregistered only once mu_ is let go, since the wake-up takes it.
  struct Unwatch {
    std::function<void()> f;
    ~Unwatch() { f(); }
  } unwatch{ctx.AfterCancel([this] {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  })};
  std::unique_lock lock(mu_);
  while (stats_.in_use > 0) {
    if (ctx.Done()) {
      return Error::New(fmt::format(
          "{} database connection{} still in use when the time to close the pool ran out",
          stats_.in_use, stats_.in_use == 1 ? " was" : "s were"));
    }
    if (const std::optional<Clock::time_point> deadline = ctx.Deadline()) {
      cv_.wait_until(lock, *deadline);
    } else {
      cv_.wait(lock);
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Statements on the pool.

namespace {

// Runs a query and keeps a copy of its first row; the rest of the result is discarded. A failure
// while reading the first row is the row's error, never "no rows".
Row ReadRow(driver::Conn& conn, std::string_view query, std::span<const Value> args, bool* broken) {
  Result<std::unique_ptr<driver::RowSource>> src = conn.Query(query, args);
  if (!src) {
    *broken = conn.Broken();
    return Row(src.error());
  }
  driver::RowSource& rs = **src;
  Result<bool> has = rs.Fetch();
  if (!has) {
    *broken = rs.Broken() || conn.Broken();
    (void)rs.Close();
    return Row(has.error());
  }
  if (!*has) {
    Error err = rs.Close();
    *broken = rs.Broken() || conn.Broken();
    return Row(err ? err : ErrNoRows);
  }
  std::vector<std::pair<Cell, std::string>> cells;
  cells.reserve(rs.Current().size());
  for (const Cell& c : rs.Current()) {
    if (c.kind() == Cell::Kind::kText) {
      cells.emplace_back(Cell(std::string_view()), std::string(c.text()));
    } else {
      cells.emplace_back(c, std::string());
    }
  }
  Error err = rs.Close();
  *broken = rs.Broken() || conn.Broken();
  if (err) return Row(err);
  return Row(std::move(cells));
}

// The failure of a statement that `ctx` ended while it ran: the context's error, saying also that
// the statement's outcome is unknown when the driver's failure `err` does.
Error EndedByContext(const Context& ctx, const Error& err) {
  if (Is(err, ErrOutcomeUnknown)) return OutcomeUnknown(ctx.Err());
  return ctx.Err();
}

// Whether a statement that failed on `conn` may run again on a new connection: the connection was
// lost, and the statement cannot have run yet, or it only reads.
bool MayRunAgain(const driver::Conn& conn, bool reads) {
  if (!conn.Broken()) return false;
  switch (conn.LastReach()) {
    case driver::Reach::kNotSent:
      return true;
    case driver::Reach::kAnswerLost:
      return reads;
    case driver::Reach::kMayHaveRun:
      return false;
  }
  return false;
}

}  // namespace

Result<ExecResult> DB::ExecContext(const Context& ctx, std::string_view query,
                                   std::span<const Value> args) {
  for (int attempt = 0;; ++attempt) {
    Result<std::unique_ptr<Pooled>> c = Acquire(ctx, attempt > 0);
    if (!c) return Fail(c.error());
    driver::Conn& conn = *(*c)->conn;
    CallerScope caller(conn, ctx);
    StatementWatcher::Guard guard = watcher_->Watch(ctx, conn);
    Result<ExecResult> r = conn.Exec(query, args);
    const bool interrupted = guard.Finish();
    caller.End();
    const bool again = !r && !interrupted && attempt == 0 && MayRunAgain(conn, false);
    Release(std::move(c).value(), interrupted || conn.Broken());
    if (interrupted && !r) return Fail(EndedByContext(ctx, r.error()));
    if (!again) return r;
  }
}

Result<std::unique_ptr<Rows>> DB::QueryxContext(const Context& ctx, std::string_view query,
                                                std::span<const Value> args) {
  for (int attempt = 0;; ++attempt) {
    Result<std::unique_ptr<Pooled>> c = Acquire(ctx, attempt > 0);
    if (!c) return Fail(c.error());
    driver::Conn& conn = *(*c)->conn;
    CallerScope caller(conn, ctx);
    StatementWatcher::Guard guard = watcher_->Watch(ctx, conn);
    Result<std::unique_ptr<driver::RowSource>> src = conn.Query(query, args);
    const bool interrupted = guard.Finish();
    caller.End();
    if (src && !interrupted) {
      auto rows = std::make_unique<Rows>(std::move(src).value(), MakeRelease(std::move(c).value()));
      rows->WatchFetches(watcher_, ctx, &conn);
      return rows;
    }
    Error err = src ? ctx.Err() : src.error();
    if (src) (void)(*src)->Close();
    const bool again = !interrupted && attempt == 0 && MayRunAgain(conn, true);
    Release(std::move(c).value(), interrupted || conn.Broken());
    if (interrupted) return Fail(ctx.Err());
    if (!again) return Fail(err);
  }
}

Row DB::QueryRowxContext(const Context& ctx, std::string_view query, std::span<const Value> args) {
  for (int attempt = 0;; ++attempt) {
    Result<std::unique_ptr<Pooled>> c = Acquire(ctx, attempt > 0);
    if (!c) return Row(c.error());
    driver::Conn& conn = *(*c)->conn;
    CallerScope caller(conn, ctx);
    StatementWatcher::Guard guard = watcher_->Watch(ctx, conn);
    bool broken = false;
    Row row = ReadRow(conn, query, args, &broken);
    const bool interrupted = guard.Finish();
    caller.End();
    const bool again = row.Err() && !interrupted && attempt == 0 && MayRunAgain(conn, true);
    Release(std::move(c).value(), interrupted || broken);
    if (interrupted && row.Err()) return Row(ctx.Err());
    if (!again) return row;
  }
}

Error DB::PingContext(const Context& ctx) {
  for (int attempt = 0;; ++attempt) {
    Result<std::unique_ptr<Pooled>> c = Acquire(ctx, attempt > 0);
    if (!c) return c.error();
    driver::Conn& conn = *(*c)->conn;
    CallerScope caller(conn, ctx);
    StatementWatcher::Guard guard = watcher_->Watch(ctx, conn);
    Error err = conn.Ping();
    const bool interrupted = guard.Finish();
    caller.End();
    Release(std::move(c).value(), interrupted || static_cast<bool>(err));
    if (interrupted && err) return ctx.Err();
    // A lost connection says nothing about the server: a new one answers for it.
    if (!err || interrupted || attempt > 0 || !conn.Broken()) return err;
  }
}

Result<std::shared_ptr<Tx>> DB::BeginTxx(const Context& ctx) {
  for (int attempt = 0;; ++attempt) {
    Result<std::unique_ptr<Pooled>> c = Acquire(ctx, attempt > 0);
    if (!c) return Fail(c.error());
    driver::Conn& conn = *(*c)->conn;
    CallerScope caller(conn, ctx);
    StatementWatcher::Guard guard = watcher_->Watch(ctx, conn);
    Error err = conn.Begin();
    const bool interrupted = guard.Finish();
    caller.End();
    if (!err && !interrupted) {
      return std::shared_ptr<Tx>(new Tx(shared_from_this(), std::move(c).value(), ctx));
    }
    Release(std::move(c).value(), true);
    if (interrupted) return Fail(ctx.Err());
    // Nothing ran yet: a new connection may begin it.
    if (attempt > 0) return Fail(err);
  }
}

// ---------------------------------------------------------------------------------------------
// Transactions.

Tx::Tx(std::shared_ptr<DB> db, std::unique_ptr<DB::Pooled> conn, Context begun)
    : db_(std::move(db)), begun_(std::move(begun)), named_(begun_), conn_(std::move(conn)) {}

Tx::~Tx() { (void)End(false); }

Error Tx::End(bool commit) {
  std::vector<Rows*> open;
  {
    std::lock_guard lock(mu_);
    if (!conn_) return ErrTxDone;
    open = open_rows_;
  }
  // A cursor's statement must be finished before the connection can end the transaction.
  for (Rows* rows : open) (void)rows->Close();
  std::unique_ptr<DB::Pooled> conn;
  Error err;
  bool broken = false;
  {
    std::lock_guard lock(mu_);
    if (!conn_) return ErrTxDone;
    open_rows_.clear();
    broken = broken_ || interrupted_;
    // After an interrupted statement the connection is retired without a word: the server
    // discards the transaction's work when the connection ends. So it is when the request the
    // work is for has given up on it (it stopped, timed out, its client went away) before the
    // work was committed: committed late, it would be work that no answer and no line names.
    if (!interrupted_) {
      if (Error gone = named_.Err()) {
        broken = true;
        if (commit) err = gone;
      } else {
        // Watched like any statement: a COMMIT that outlasts its request is ended, and its
        // line (it may have committed) names the request and the transaction's values.
        CallerScope caller(*conn_->conn, named_);
        StatementWatcher::Guard guard = db_->watcher_->Watch(named_, *conn_->conn);
        err = commit ? conn_->conn->Commit() : conn_->conn->Rollback();
        if (guard.Finish()) {
          broken = true;
          if (err) err = EndedByContext(named_, err);
        }
      }
    }
    conn = std::move(conn_);
  }
  db_->Release(std::move(conn), static_cast<bool>(err) || broken);
  return err;
}

void Tx::Abandon() { (void)End(false); }

void Tx::NameBy(std::span<const Value> keys) {
  std::lock_guard lock(mu_);
  if (conn_) conn_->conn->NameTransaction(keys);
}

Error Tx::Commit() { return End(true); }
Error Tx::Rollback() { return End(false); }

Result<ExecResult> Tx::ExecContext(const Context& ctx, std::string_view query,
                                   std::span<const Value> args) {
  {
    std::lock_guard lock(mu_);
    if (!conn_) return Fail(ErrTxDone);
    if (Error err = ctx.Err()) return Fail(err);
    named_ = ctx;
    CallerScope caller(*conn_->conn, ctx);
    StatementWatcher::Guard guard = db_->watcher_->Watch(ctx, *conn_->conn);
    Result<ExecResult> r = conn_->conn->Exec(query, args);
    interrupted_ = guard.Finish();
    broken_ = broken_ || conn_->conn->Broken();
    if (!interrupted_) return r;
  }
  // The transaction is gone, whatever the statement did.
  Abandon();
  return Fail(ctx.Err());
}

Row Tx::QueryRowxContext(const Context& ctx, std::string_view query, std::span<const Value> args) {
  {
    std::lock_guard lock(mu_);
    if (!conn_) return Row(ErrTxDone);
    if (Error err = ctx.Err()) return Row(err);
    named_ = ctx;
    CallerScope caller(*conn_->conn, ctx);
    StatementWatcher::Guard guard = db_->watcher_->Watch(ctx, *conn_->conn);
    bool broken = false;
    Row row = ReadRow(*conn_->conn, query, args, &broken);
    interrupted_ = guard.Finish();
    broken_ = broken_ || broken;
    if (!interrupted_) return row;
  }
  Abandon();
  return Row(ctx.Err());
}

Result<std::unique_ptr<Rows>> Tx::QueryxContext(const Context& ctx, std::string_view query,
                                                std::span<const Value> args) {
  std::unique_ptr<Rows> rows;
  {
    std::lock_guard lock(mu_);
    if (!conn_) return Fail(ErrTxDone);
    if (Error err = ctx.Err()) return Fail(err);
    named_ = ctx;
    driver::Conn& conn = *conn_->conn;
    CallerScope caller(conn, ctx);
    StatementWatcher::Guard guard = db_->watcher_->Watch(ctx, conn);
    Result<std::unique_ptr<driver::RowSource>> src = conn.Query(query, args);
    interrupted_ = guard.Finish();
    if (!src) {
      broken_ = broken_ || conn.Broken();
      if (!interrupted_) return Fail(src.error());
    } else {
      // The transaction keeps its connection; the cursor only reports a broken connection back.
      rows = std::make_unique<Rows>(std::move(src).value(), nullptr);
      rows->WatchFetches(db_->watcher_, ctx, &conn);
      Rows* raw = rows.get();
      open_rows_.push_back(raw);
      rows->SetRelease([weak = weak_from_this(), raw](bool broken) {
        std::shared_ptr<Tx> self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mu_);
        self->broken_ = self->broken_ || broken;
        std::erase(self->open_rows_, raw);
      });
      if (!interrupted_) return rows;
    }
  }
  rows.reset();
  Abandon();
  return Fail(ctx.Err());
}

// ---------------------------------------------------------------------------------------------
// Opening, health, write check.

std::shared_ptr<DB> applyConfig(std::shared_ptr<DB> db, const database::Config& cfg) {
  auto clamp = [](uint64_t v) {
    return static_cast<int>(std::min<uint64_t>(v, static_cast<uint64_t>(INT32_MAX)));
  };
  db->SetMaxIdleConns(clamp(cfg.Conn.Idle));
  db->SetMaxOpenConns(clamp(cfg.Conn.Maximum));
  db->SetConnMaxLifetime(cfg.Conn.Life);
  db->SetConnMaxIdleTime(cfg.Conn.IdleLife);
  return db;
}

Result<std::shared_ptr<DB>> NewDatabase(const database::Config* cfg, std::source_location caller) {
  static const database::Config kDefaults{};
  const database::Config& c = cfg ? *cfg : kDefaults;
  auto [ctx, cancel] = Context::Background().WithTimeoutCancel(c.Timeout);
  struct CancelOnExit {
    Context::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  Error failure;
  std::shared_ptr<DB> db;
  if (Result<std::shared_ptr<DB>> opened = DB::Open(c.Driver, c); !opened) {
    failure = opened.error();
  } else {
    db = std::move(opened).value();
    if (Error err = db->PingContext(ctx)) {
      db->Close();
      db.reset();
      failure = err;
    }
  }
  if (failure) {
    framework::logger::Error("connect to database failed", {{"driver", c.Driver},
                                                            {"host", c.Host},
                                                            {"port", std::to_string(c.Port)},
                                                            {"error", failure.message()},
                                                            framework::logger::WithCaller(caller)});
    return Fail(
        Errorf("connect to {} database {}:{} failed: {}", c.Driver, c.Host, c.Port, failure));
  }
  return applyConfig(std::move(db), c);
}

Error CheckHealth(const Context& ctx, DB& db) {
  if (Error err = db.PingContext(ctx)) {
    const database::Config& c = db.Config();
    return Errorf("ping database server {}:{} failed: {}", c.Host, c.Port, err);
  }
  return {};
}

Error VerifySqlExecuteResultAffected(const ExecResult& result) {
  Result<int64_t> n = result.RowsAffected();
  if (!n) return n.error();
  if (*n == 0) return ErrNoRowsAffected;
  return {};
}

}  // namespace portix::framework::database
