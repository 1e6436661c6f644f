#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core-framework/middleware/database/config.h"
#include "core-framework/middleware/database/database.h"
#include "core-framework/middleware/database/value.h"
#include "pkg/base/error.h"

// The driver seam under the pool: one connection at a time, used by one thread at a time.
namespace portix::framework::database::driver {

// The rows of one executed query, read forward once.
class RowSource {
 public:
  virtual ~RowSource() = default;
  // Moves to the next row: true when there is one, false at the end, an error when the
  // iteration broke off.
  virtual Result<bool> Fetch() = 0;
  // The current row's columns (valid until the next Fetch or Close).
  virtual std::span<const Cell> Current() const = 0;
  // Discards what is left of the result; the connection is ready for the next statement after.
  virtual Error Close() = 0;
  // True when the failure left the connection unusable.
  virtual bool Broken() const { return false; }
};

// How far a failed statement got: whether running it again could run it twice.
enum class Reach {
  kMayHaveRun,  // the server may have run it
  kNotSent,     // it never reached the server (the request could not be sent, or only the
                // preparation was under way)
  kAnswerLost,  // sent, but the connection was lost before the answer came: a read may run again
};

class Conn;

// A connection its pool lends for a moment: it goes back to the pool (closed there when it is
// broken) when the lease ends.
using Lent = std::unique_ptr<Conn, std::function<void(Conn*)>>;
// Lends an idle connection of a pool; null when none is idle.
using Lender = std::function<Lent()>;

class Conn {
 public:
  virtual ~Conn() = default;
  virtual Error Ping() = 0;
  // Runs a statement that may change rows: outside a transaction its work commits as it runs, so
  // a failure after it was sent may hide work done (the "mysql" driver then names it by the line
  // that says its outcome is unknown, and its failure wraps ErrOutcomeUnknown).
  virtual Result<ExecResult> Exec(std::string_view query, std::span<const Value> args) = 0;
  // Runs a statement that reads.
  virtual Result<std::unique_ptr<RowSource>> Query(std::string_view query,
                                                   std::span<const Value> args) = 0;
  virtual Error Begin() = 0;
  virtual Error Commit() = 0;
  virtual Error Rollback() = 0;
  // True once a failure left the connection unusable; the pool then closes it.
  virtual bool Broken() const = 0;
  // How far the last failed operation got (meaningful only after a failure).
  virtual Reach LastReach() const { return Reach::kMayHaveRun; }
  // False when the server is known to have closed the connection, as far as can be told without
  // waiting; an idle connection that fails this is discarded instead of handed out.
  virtual bool Alive() { return true; }
  // Ends the statement this connection is running, called from another thread while the owner
  // is blocked in Exec, Query or a cursor's Fetch. Returns promptly; the blocked call then fails
  // and the connection is broken.
  virtual void Interrupt() = 0;
  // The context of the call under way (null between calls): a line about its statement names the
  // request it was run for and why it was given up on. Valid until it is set again.
  virtual void SetCaller(const Context* ctx) { (void)ctx; }
  // Values that name the work of the open transaction as its caller knows it (the keys a request
  // named): a line about its COMMIT quotes them before the values its writes were given. They
  // hold until the next Begin.
  virtual void NameTransaction(std::span<const Value> keys) { (void)keys; }
  // Where the connection may borrow an idle connection of its pool: a connection that must have
  // the server end its statement uses one when the server takes no new connection (it is full).
  virtual void SetLender(Lender lender) { (void)lender; }
};

class Driver {
 public:
  virtual ~Driver() = default;
  // Opens one connection with the settings of `cfg`, giving up after `connect_timeout`
  // (zero or less: the driver's own default).
  virtual Result<std::unique_ptr<Conn>> Open(const Config& cfg, Duration connect_timeout) = 0;
  // Open, for a statement of `ctx`: what the driver sends of its own once connected (the "mysql"
  // driver reads the server's identity) ends when `ctx` ends, as the statement would, and the
  // opening then fails with the context's error.
  virtual Result<std::unique_ptr<Conn>> Open(const Config& cfg, Duration connect_timeout,
                                             const Context& ctx) {
    (void)ctx;
    return Open(cfg, connect_timeout);
  }
};

// Registers a driver under a name (replacing an earlier one). "mysql" and "dm" are built in.
void Register(std::string name, std::shared_ptr<Driver> driver);
std::shared_ptr<Driver> Lookup(std::string_view name);

// The failure of a statement run with a number of arguments other than its "?" markers.
Error ArgumentCountError(size_t markers, size_t args);

// The MariaDB Connector/C driver: prepared statements, utf8mb4, affected rows count changed rows.
std::shared_ptr<Driver> NewMysqlDriver();

// A driver over unixODBC. `connection_string` turns the settings into the ODBC connection string
// (its keywords are the ODBC driver's own).
std::shared_ptr<Driver> NewOdbcDriver(std::function<std::string(const Config&)> connection_string);

// The DM8 connection string in the DM8 ODBC driver's keywords, from the same settings as dmDsn.
std::string DmOdbcConnectionString(const Config& cfg);

// Quotes an ODBC connection-string value when it holds characters that would end or change the
// attribute (";", "{", "}", "=", leading or trailing blanks): {value} with "}" doubled.
std::string OdbcQuote(std::string_view value);

}  // namespace portix::framework::database::driver
