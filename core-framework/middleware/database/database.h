#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core-framework/middleware/database/config.h"
#include "core-framework/middleware/database/value.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace portix::framework::database {

// "sql execute but no rows affected": a write that had to change a row changed none.
extern const Error ErrNoRowsAffected;
// "the query returned no row": a one-row query produced no row.
extern const Error ErrNoRows;
// "the transaction has already been committed or rolled back".
extern const Error ErrTxDone;
// "the database handle is closed".
extern const Error ErrDBClosed;
// "its outcome is unknown: the server may have applied it": a statement that commits its work as
// it runs (a write outside a transaction, a commit) was given up on once sent. Ending its
// connection does not prove it undone, so its failure is not a failure to do the work; the
// driver's line that says its outcome is unknown names it.
extern const Error ErrOutcomeUnknown;
// `cause`, wrapping ErrOutcomeUnknown as well and saying so in its text.
Error OutcomeUnknown(const Error& cause);

// The outcome of a statement that changes rows.
class ExecResult {
 public:
  ExecResult(int64_t rows_affected, int64_t last_insert_id)
      : rows_affected_(rows_affected), last_insert_id_(last_insert_id) {}
  // A result whose affected-row count cannot be given.
  static ExecResult Unknown(Error why) {
    ExecResult r(0, 0);
    r.err_ = std::move(why);
    return r;
  }
  Result<int64_t> RowsAffected() const {
    if (err_) return Fail(err_);
    return rows_affected_;
  }
  Result<int64_t> LastInsertId() const {
    if (err_) return Fail(err_);
    return last_insert_id_;
  }

 private:
  int64_t rows_affected_;
  int64_t last_insert_id_;
  Error err_;
};

// The many-row source of a query: Next moves to the next row (false when none is left or the
// iteration broke off; Err then tells which), Scan copies the current row's columns in order into
// the destinations, Close releases the cursor (safe to call more than once).
class NextScanner {
 public:
  virtual ~NextScanner() = default;
  virtual Error Close() = 0;
  virtual bool Next() = 0;
  virtual Error Scan(std::span<const Dest> dest) = 0;
  virtual Error Err() const = 0;
};

// The one-row result of a query: Scan copies the row's columns into the destinations, or returns
// ErrNoRows when the query produced no row, or the query's own error.
class Scanner {
 public:
  virtual ~Scanner() = default;
  virtual Error Scan(std::span<const Dest> dest) = 0;
};

namespace driver {
class Conn;
class Driver;
class RowSource;
}  // namespace driver

// Ends the statement of a connection when the statement's context ends while it runs.
class StatementWatcher;

// A cursor over the rows of a query. Holds its connection until Close (or destruction). A row
// fetch that outlasts the query's context is ended: Next answers false and Err gives the
// context's error.
class Rows final : public NextScanner {
 public:
  using Release = std::move_only_function<void(bool broken)>;
  Rows(std::unique_ptr<driver::RowSource> source, Release release);
  ~Rows() override;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  Error Close() override;
  bool Next() override;
  // Replaces what runs when the cursor is closed.
  void SetRelease(Release release) { release_ = std::move(release); }
  // Ends a fetch of `conn` that outlasts `ctx`.
  void WatchFetches(std::shared_ptr<StatementWatcher> watcher, Context ctx, driver::Conn* conn);
  Error Scan(std::span<const Dest> dest) override;
  Error Err() const override { return err_; }

 private:
  std::unique_ptr<driver::RowSource> source_;
  Release release_;
  std::shared_ptr<StatementWatcher> watcher_;
  Context ctx_;
  driver::Conn* conn_ = nullptr;
  bool interrupted_ = false;  // a fetch was ended by the context: the connection is retired
  Error err_;
  bool has_row_ = false;
  bool closed_ = false;
};

// The first row of a query, already read; the rest of the result is discarded.
class Row final : public Scanner {
 public:
  explicit Row(Error err) : err_(std::move(err)) {}
  // Cells copied out of the driver's buffers: a text cell's text is the paired string.
  explicit Row(std::vector<std::pair<Cell, std::string>> cells) : cells_(std::move(cells)) {}
  Error Scan(std::span<const Dest> dest) override;
  const Error& Err() const { return err_; }

 private:
  Error err_;
  std::vector<std::pair<Cell, std::string>> cells_;
};

// What a repository runs its statements on: the pool handle itself, or an open transaction.
// Statements use "?" markers; arguments are bound in order, never spliced into the text.
class ExtContext {
 public:
  virtual ~ExtContext() = default;

  virtual std::string_view DriverName() const = 0;
  virtual Result<ExecResult> ExecContext(const Context& ctx, std::string_view query,
                                         std::span<const Value> args) = 0;
  virtual Row QueryRowxContext(const Context& ctx, std::string_view query,
                               std::span<const Value> args) = 0;
  virtual Result<std::unique_ptr<Rows>> QueryxContext(const Context& ctx, std::string_view query,
                                                      std::span<const Value> args) = 0;
  // Both drivers take "?" markers: the text comes back unchanged.
  std::string Rebind(std::string_view query) const { return std::string(query); }

  Result<ExecResult> ExecContext(const Context& ctx, std::string_view query,
                                 std::initializer_list<Value> args = {}) {
    return ExecContext(ctx, query, std::span<const Value>(args.begin(), args.size()));
  }
  Row QueryRowxContext(const Context& ctx, std::string_view query,
                       std::initializer_list<Value> args = {}) {
    return QueryRowxContext(ctx, query, std::span<const Value>(args.begin(), args.size()));
  }
  Result<std::unique_ptr<Rows>> QueryxContext(const Context& ctx, std::string_view query,
                                              std::initializer_list<Value> args = {}) {
    return QueryxContext(ctx, query, std::span<const Value>(args.begin(), args.size()));
  }
};

// Counters of the connection pool.
struct PoolStats {
  int max_open = 0;  // configured limit, 0 = unlimited
  int open = 0;      // connections open now (in use + idle)
  int in_use = 0;
  int idle = 0;
  int max_open_seen = 0;  // the highest `open` ever reached
  int64_t wait_count = 0;
  int64_t opened_total = 0;
  int64_t closed_max_idle = 0;
  int64_t closed_max_idle_time = 0;
  int64_t closed_max_lifetime = 0;
};

class Tx;

// The process-wide pool handle. Safe for concurrent use; connections are opened on demand, reused
// and retired under the four pool settings. Shared by std::shared_ptr.
//
// An idle connection is closed once it has been idle for the longest idle time or open for the
// longest life, whether or not statements come meanwhile (one thread of the pool wakes when the
// first such time comes, and sleeps while there is none); a connection in use past its life is
// closed when it is given back.
//
// An idle connection whose server closed it (a restarted server) is discarded instead of handed
// out. A statement that failed because its connection was lost runs once more, on a new
// connection, when it cannot have run yet (the request was never sent) or when it only reads;
// never inside a transaction. A statement still running when its context ends is ended (the
// server is asked to stop it) and fails with the context's error soon after; its connection is
// retired. The failure of a write given up on outside a transaction wraps ErrOutcomeUnknown.
class DB final : public ExtContext, public std::enable_shared_from_this<DB> {
 public:
  using Clock = std::chrono::steady_clock;

  // Makes the pool for a registered driver without connecting. Unknown driver names fail with
  // `unknown database driver "name"`.
  static Result<std::shared_ptr<DB>> Open(std::string_view driver_name, database::Config cfg);
  ~DB() override;

  std::string_view DriverName() const override { return driver_name_; }
  Result<ExecResult> ExecContext(const Context& ctx, std::string_view query,
                                 std::span<const Value> args) override;
  Row QueryRowxContext(const Context& ctx, std::string_view query,
                       std::span<const Value> args) override;
  Result<std::unique_ptr<Rows>> QueryxContext(const Context& ctx, std::string_view query,
                                              std::span<const Value> args) override;
  using ExtContext::ExecContext;
  using ExtContext::QueryRowxContext;
  using ExtContext::QueryxContext;

  // Checks that a connection can be had and answers.
  Error PingContext(const Context& ctx);
  // Begins a transaction on one pooled connection; it holds the connection until it ends.
  Result<std::shared_ptr<Tx>> BeginTxx(const Context& ctx);

  // Pool settings, with the usual meanings of zero: no idle connections kept, no limit on open
  // connections, no lifetime or idle-time limit.
  void SetMaxIdleConns(int n);
  void SetMaxOpenConns(int n);
  void SetConnMaxLifetime(Duration d);
  void SetConnMaxIdleTime(Duration d);
  PoolStats Stats() const;
  // Closes idle connections and refuses new work; connections in use close when released.
  void Close();
  // Closes as Close does, then waits until every connection in use has come back, or `ctx` ends
  // (an error then says how many are still out). A statement still running whose context has
  // ended comes back once it has been ended on the server or named as of unknown outcome, so a
  // stop that cancels its requests first and then calls this leaves no statement unseen.
  Error CloseWithin(const Context& ctx);

  // A copy of the settings the handle was opened with.
  database::Config Config() const { return cfg_; }
  // Replaces the clock that ages connections (tests).
  void SetClockForTest(std::function<Clock::time_point()> now);

 private:
  friend class Tx;
  struct Pooled;
  DB(std::string driver_name, database::Config cfg, std::shared_ptr<driver::Driver> driver);

  // A connection for one statement: an idle one that is still alive, or a new one. `fresh` skips
  // the idle ones (closing one when the pool is full), for running a statement again.
  Result<std::unique_ptr<Pooled>> Acquire(const Context& ctx, bool fresh = false);
  void Release(std::unique_ptr<Pooled> conn, bool broken);
  bool ExpiredLocked(const Pooled& c, Clock::time_point now, int64_t* counter);
  std::vector<std::unique_ptr<Pooled>> SweepIdleLocked(Clock::time_point now);
  // When `c` passes the longest life or idle time (max: never).
  Clock::time_point ExpiryLocked(const Pooled& c) const;
  // Makes `at` the time of the next sweep when it comes before the one set. Returns the time to
  // hand to ArmSweep once mu_ is released (max: nothing to arm).
  Clock::time_point SweepAtLocked(Clock::time_point at, Clock::time_point now);
  // Sets the next sweep for the idle connections there are now; returns as SweepAtLocked.
  Clock::time_point ResweepLocked(Clock::time_point now);
  // Has the watcher's thread sweep at `at` (nothing for max).
  void ArmSweep(Clock::time_point at);
  // Closes the idle connections past a bound and sets the next sweep (on a watcher's worker).
  void SweepByTime();
  Clock::time_point Now() const;
  Rows::Release MakeRelease(std::unique_ptr<Pooled> conn);
  // An idle connection that is still alive, lent until the lease ends; null when there is none.
  std::unique_ptr<driver::Conn, std::function<void(driver::Conn*)>> LendIdle();

  const std::string driver_name_;
  const database::Config cfg_;
  const std::shared_ptr<driver::Driver> driver_;
  const std::shared_ptr<StatementWatcher> watcher_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<Pooled>> idle_;  // guarded by mu_; most recently returned last
  int max_idle_ = 2;                           // guarded by mu_
  int max_open_ = 0;                           // guarded by mu_
  Duration max_lifetime_{0};                   // guarded by mu_
  Duration max_idle_time_{0};                  // guarded by mu_
  PoolStats stats_;                            // guarded by mu_
  bool closed_ = false;                        // guarded by mu_
  std::function<Clock::time_point()> now_;     // guarded by mu_
  // When idle connections are swept next, by the pool's clock (max: none is set); guarded by mu_.
  Clock::time_point sweep_at_ = Clock::time_point::max();
};

// An open transaction on one connection. Statements run one after another; after Commit or
// Rollback every operation fails with ErrTxDone. Cursors still open when it ends are closed
// first. A transaction dropped while open rolls back, and so does one whose statement outlasted
// its context: that statement fails with the context's error, the transaction ends at once (the
// connection is retired, so the server discards the work) and later operations fail with
// ErrTxDone. Statements never run a second time inside a transaction. The commit (and the
// rollback) runs for the context of the transaction's latest statement, watched as a statement
// is: when that context ends while it runs, it is ended, and a commit given up on fails with an
// error that wraps ErrOutcomeUnknown (also on the read time-out); the line about it names that
// request and the values of the transaction's writes. When that context has ended before, the
// transaction rolls back instead and Commit fails with the context's error.
class Tx final : public ExtContext, public std::enable_shared_from_this<Tx> {
 public:
  ~Tx() override;
  std::string_view DriverName() const override { return db_->DriverName(); }
  Result<ExecResult> ExecContext(const Context& ctx, std::string_view query,
                                 std::span<const Value> args) override;
  Row QueryRowxContext(const Context& ctx, std::string_view query,
                       std::span<const Value> args) override;
  Result<std::unique_ptr<Rows>> QueryxContext(const Context& ctx, std::string_view query,
                                              std::span<const Value> args) override;
  using ExtContext::ExecContext;
  using ExtContext::QueryRowxContext;
  using ExtContext::QueryxContext;

  Error Commit();
  Error Rollback();
  // Names the transaction's work by `keys`, the values its caller knows it by (the outer ids or
  // accounts a request named): a line about its commit quotes them first, before the values its
  // writes were given, which may be internal ids and counter deltas. Nothing once it has ended.
  void NameBy(std::span<const Value> keys);

 private:
  friend class DB;
  Tx(std::shared_ptr<DB> db, std::unique_ptr<DB::Pooled> conn, Context begun);
  Error End(bool commit);
  // Ends the transaction after a statement was ended by its context.
  void Abandon();

  std::shared_ptr<DB> db_;
  const Context begun_;  // the context it began under
  std::mutex mu_;
  // The caller of its commit or rollback: the context of its latest statement (begun_ before
  // any), so that a line about the commit names the request the transaction's work is for.
  Context named_;                     // guarded by mu_
  std::unique_ptr<DB::Pooled> conn_;  // guarded by mu_; null once the transaction ended
  bool broken_ = false;               // guarded by mu_
  bool interrupted_ = false;          // guarded by mu_; a statement was ended by its context
  std::vector<Rows*> open_rows_;      // guarded by mu_; closed before the transaction ends
};

// Stores `cfg` as the handle's settings and applies the pool settings in this order: most idle
// connections, most open connections, longest life, longest idle time.
std::shared_ptr<DB> applyConfig(std::shared_ptr<DB> db, const database::Config& cfg);

// Opens the pool for `cfg` (defaults when null), applies the pool settings and pings the server
// once under a deadline of cfg.Timeout. On failure writes "connect to database failed" through
// the process's plain-text standard-error logger and returns
// "connect to %s database %s:%d failed: %w".
Result<std::shared_ptr<DB>> NewDatabase(
    const database::Config* cfg, std::source_location caller = std::source_location::current());

// Pings the pool: "ping database server %s:%d failed: %w" on failure.
Error CheckHealth(const Context& ctx, DB& db);

// ErrNoRowsAffected when the result changed no row; the count's own error when it has none.
Error VerifySqlExecuteResultAffected(const ExecResult& result);

}  // namespace portix::framework::database
