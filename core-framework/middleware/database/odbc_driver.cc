// The ODBC driver layer over unixODBC: the "dm" driver (DM8's ODBC driver) and any other ODBC
// driver given a connection-string builder. Statements are prepared with "?" markers and bound
// arguments; every column is fetched in its text form.
#include <fmt/format.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core-framework/middleware/database/driver.h"

namespace portix::framework::database::driver {

// Returns the value as-is when it holds none of ";{}=" and has no leading or trailing space.
// Otherwise it wraps the value in braces and doubles each "}" so the connection-string parser
// reads it as one value. For example, "a;b" becomes "{a;b}", "x}y" becomes "{x}}y}", and " a"
// becomes "{ a}".
std::string OdbcQuote(std::string_view value) {
  const bool plain = value.find_first_of(";{}=") == std::string_view::npos &&
                     (value.empty() || (value.front() != ' ' && value.back() != ' '));
  if (plain) return std::string(value);
  std::string out = "{";
  for (char ch : value) {
    out.push_back(ch);
    if (ch == '}') out.push_back('}');
  }
  out.push_back('}');
  return out;
}

// Builds the connection string for the "dm" driver from the config, one "KEY=value;" pair at a
// time. Text values go through OdbcQuote, so a separator inside a password or host cannot split
// the string.
std::string DmOdbcConnectionString(const Config& cfg) {
  std::string s = fmt::format("DRIVER={};", OdbcQuote(cfg.OdbcDriver));
  if (!cfg.Host.empty()) s += fmt::format("SERVER={};", OdbcQuote(cfg.Host));
  if (cfg.Port > 0) s += fmt::format("TCP_PORT={};", cfg.Port);
  if (!cfg.Username.empty()) {
    s += fmt::format("UID={};", OdbcQuote(cfg.Username));
    // PWD is written only inside the UID branch, so a password without a user name is dropped.
    if (!cfg.Password.empty()) s += fmt::format("PWD={};", OdbcQuote(cfg.Password));
  }
  // SCHEMA is always written, unlike the optional keys above.
  s += fmt::format("SCHEMA={};", OdbcQuote(cfg.Database));
  if (cfg.Timeout > Duration::zero()) {
    // The timeout is written in microseconds, so a 5 s timeout gives CONNECT_TIMEOUT=5000000.
    s += fmt::format("CONNECT_TIMEOUT={};",
                     std::chrono::duration_cast<std::chrono::microseconds>(cfg.Timeout).count());
  }
  s += "COMPATIBLE_MODE=2;ESCAPE_PROCESS=1;";
  if (cfg.CompatibleMode) s += "SERVER_OPTION={parse_type=MYSQL};";
  return s;
}

namespace {

// One ODBC environment is shared by every connection the process opens. The function-local static
// is initialised once, and C++ makes that first initialisation thread-safe. Open checks the handle
// for SQL_NULL_HENV before it uses it.
SQLHENV Env() {
  static SQLHENV env = [] {
    SQLHENV e = SQL_NULL_HENV;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e);
    // The ODBC 3 version attribute is set before any connection handle is allocated from this
    // environment.
    SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return e;
  }();
  return env;
}

// What the diagnostic records of a failure say about the connection.
struct DiagInfo {
  bool link_failure = false;  // a state of class 08: the connection is gone
  bool not_sent = false;      // 08S01 with the native code 2006 (MariaDB): the request was not sent
  bool timed_out = false;     // HYT00 or HYT01: the driver stopped waiting for the answer
};

// The diagnostic records of a handle as one text: "[SQLSTATE] message; ...". Sets *broken when
// the state says the connection is gone (class 08).
Error Diag(SQLSMALLINT type, SQLHANDLE handle, std::string_view what, bool* broken = nullptr,
           DiagInfo* info = nullptr) {
  std::string text;
  // Reads the records from 1 upward until SQLGetDiagRec stops succeeding. Every record is joined
  // into the text and checked for state flags, not only the first.
  for (SQLSMALLINT i = 1;; ++i) {
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    // A message longer than the buffer is cut to fit, so each record contributes at most 1023
    // characters.
    SQLCHAR msg[1024] = {};
    SQLSMALLINT len = 0;
    const SQLRETURN rc = SQLGetDiagRec(type, handle, i, state, &native, msg, sizeof(msg), &len);
    if (!SQL_SUCCEEDED(rc)) break;
    if (!text.empty()) text += "; ";
    text += fmt::format("[{}] {}", reinterpret_cast<const char*>(state),
                        reinterpret_cast<const char*>(msg));
    if (info && (std::strcmp(reinterpret_cast<const char*>(state), "HYT00") == 0 ||
                 std::strcmp(reinterpret_cast<const char*>(state), "HYT01") == 0)) {
      info->timed_out = true;
    }
    // Any state beginning with "08" counts as a lost link, whatever its subclass.
    if (std::strncmp(reinterpret_cast<const char*>(state), "08", 2) == 0) {
      if (broken) *broken = true;
      if (info) {
        info->link_failure = true;
        if (native == 2006) info->not_sent = true;
      }
    }
  }
  // A failure that left no records is still reported, as "<what> failed".
  if (text.empty()) text = fmt::format("{} failed", what);
  return Error::New(std::move(text));
}

// What a cursor hands to its connection: the freeing of its statement handle, and failures.
class CursorOwner {
 public:
  // Frees a statement handle of the connection; it can no longer be cancelled.
  virtual void Free(SQLHSTMT stmt) = 0;
  // Builds *err from the statement's diagnostics and updates the connection's broken and reach
  // state. It must be called right after the failing call, before any other call on the same
  // statement.
  virtual void Failed(SQLHSTMT stmt, std::string_view what, Error* err) = 0;
  virtual bool Broken() const = 0;

 protected:
  // The destructor is protected and non-virtual, so no cursor can delete its owner through this
  // interface.
  ~CursorOwner() = default;
};

// Reads the result set of one executed statement. It owns the statement handle until Close passes
// it back to the owner. Every column is fetched as text.
class OdbcRows final : public RowSource {
 public:
  OdbcRows(SQLHSTMT stmt, CursorOwner* owner) : stmt_(stmt), owner_(owner) {
    SQLSMALLINT n = 0;
    SQLNumResultCols(stmt_, &n);
    // A negative column count is clamped to zero, which gives a cursor with no columns.
    bufs_.resize(static_cast<size_t>(std::max<SQLSMALLINT>(n, 0)));
    cells_.resize(bufs_.size());
  }
  // Closing in the destructor frees the statement even when the caller never calls Close.
  ~OdbcRows() override { (void)Close(); }

  Result<bool> Fetch() override {
    // After Close, Fetch reports no more rows instead of touching a freed handle.
    if (!stmt_) return false;
    SQLRETURN rc = SQLFetch(stmt_);
    if (rc == SQL_NO_DATA) return false;
    if (!SQL_SUCCEEDED(rc)) {
      Error err;
      owner_->Failed(stmt_, "SQLFetch", &err);
      return Fail(err);
    }
    for (size_t i = 0; i < bufs_.size(); ++i) {
      std::string& buf = bufs_[i];
      buf.clear();
      bool is_null = false;
      char chunk[1024];
      // Reads one column in pieces, because SQLGetData writes at most the buffer size including a
      // terminating zero. For a 2500-byte value the loop appends 1023, 1023 and then 454 bytes.
      // The first two calls return SQL_SUCCESS_WITH_INFO with ind at 2500 and then 1477, and the
      // last returns SQL_SUCCESS with ind at 454.
      for (;;) {
        SQLLEN ind = 0;
        rc = SQLGetData(stmt_, static_cast<SQLUSMALLINT>(i + 1), SQL_C_CHAR, chunk, sizeof(chunk),
                        &ind);
        if (rc == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(rc)) {
          Error err;
          owner_->Failed(stmt_, "SQLGetData", &err);
          return Fail(err);
        }
        if (ind == SQL_NULL_DATA) {
          is_null = true;
          break;
        }
        // When ind is SQL_NO_TOTAL or does not fit, the chunk is full: every byte but the
        // terminator is data.
        const size_t got = (ind == SQL_NO_TOTAL || ind >= static_cast<SQLLEN>(sizeof(chunk)))
                               ? sizeof(chunk) - 1
                               : static_cast<size_t>(ind);
        buf.append(chunk, got);
        if (rc == SQL_SUCCESS) break;  // SQL_SUCCESS_WITH_INFO: more data follows
      }
      if (is_null) {
        cells_[i] = Cell();
      } else {
        // The bufs_ buffer is cleared and refilled on each Fetch, so the cells describe only the
        // current row.
        cells_[i] = Cell(std::string_view(buf));
      }
    }
    return true;
  }
  std::span<const Cell> Current() const override { return cells_; }
  Error Close() override {
    // Close can be called more than once; only the first call frees the handle.
    if (stmt_) {
      owner_->Free(stmt_);
      stmt_ = SQL_NULL_HSTMT;
    }
    return {};
  }
  bool Broken() const override { return owner_->Broken(); }

 private:
  SQLHSTMT stmt_;
  CursorOwner* owner_;
  std::vector<std::string> bufs_;
  std::vector<Cell> cells_;
};

// Per-argument storage whose addresses are handed to SQLBindParameter. It must stay in place until
// SQLExecute has read it.
struct OdbcParam {
  union {
    SQLBIGINT i;
    SQLUBIGINT u;
    double d;
  } num{};
  SQL_TIMESTAMP_STRUCT ts{};
  // Length or null indicator read by the driver at execute time. It is unused for the numeric and
  // timestamp bindings.
  SQLLEN ind = 0;
};

// One ODBC connection. It implements Conn for callers and CursorOwner for its own cursors. The
// active_ statement is shared with Interrupt, which may run on another thread, so it is guarded by
// active_mu_.
class OdbcConn final : public Conn, public CursorOwner {
 public:
  explicit OdbcConn(SQLHDBC dbc) : dbc_(dbc) {}
  ~OdbcConn() override {
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  }

  // Checks the driver's dead-connection attribute first, because that needs no round trip. Then it
  // runs "SELECT 1" and reads its row to prove the server still answers.
  Error Ping() override {
    reach_ = Reach::kMayHaveRun;
    SQLUINTEGER dead = SQL_CD_FALSE;
    if (SQL_SUCCEEDED(SQLGetConnectAttr(dbc_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) &&
        dead == SQL_CD_TRUE) {
      broken_ = true;
      return Error::New("the connection to the database server is broken");
    }
    Result<std::unique_ptr<RowSource>> r = Query("SELECT 1", {});
    if (!r) return r.error();
    Result<bool> row = (*r)->Fetch();
    if (!row) return row.error();
    return (*r)->Close();
  }

  Result<ExecResult> Exec(std::string_view query, std::span<const Value> args) override {
    std::vector<OdbcParam> params;
    Result<SQLHSTMT> st = Execute(query, args, params);
    if (!st) return Fail(st.error());
    // SQLRowCount runs before Free, because the count belongs to the statement handle.
    SQLLEN count = -1;
    const SQLRETURN rc = SQLRowCount(*st, &count);
    Free(*st);
    // A negative count means the driver does not know the number. That is reported as an unknown
    // result rather than as a failure of the statement.
    if (!SQL_SUCCEEDED(rc) || count < 0) {
      return ExecResult::Unknown(Error::New("affected rows are not available"));
    }
    return ExecResult(static_cast<int64_t>(count), 0);
  }

  Result<std::unique_ptr<RowSource>> Query(std::string_view query,
                                           std::span<const Value> args) override {
    std::vector<OdbcParam> params;
    Result<SQLHSTMT> st = Execute(query, args, params);
    if (!st) return Fail(st.error());
    // The cursor takes over the statement. It stays the active one until the cursor closes, so
    // Interrupt can still cancel a long fetch.
    return std::unique_ptr<RowSource>(std::make_unique<OdbcRows>(*st, this));
  }

  Error Begin() override {
    reach_ = Reach::kMayHaveRun;
    // With autocommit off, the statements that follow form one transaction until End commits or
    // rolls back.
    if (!SQL_SUCCEEDED(SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT,
                                         reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0))) {
      return Diag(SQL_HANDLE_DBC, dbc_, "begin", &broken_);
    }
    return {};
  }
  Error Commit() override { return End(SQL_COMMIT); }
  Error Rollback() override { return End(SQL_ROLLBACK); }
  bool Broken() const override { return broken_; }
  Reach LastReach() const override { return reach_; }

  void Interrupt() override {
    // The lock keeps Free from clearing active_ while this check and the cancel run.
    std::lock_guard lock(active_mu_);
    // This is set before the cancel, so the failure the cancel causes is seen by Failed as an
    // interruption.
    interrupted_ = true;
    if (active_ != SQL_NULL_HSTMT) SQLCancel(active_);
  }

  void Free(SQLHSTMT stmt) override {
    {
      std::lock_guard lock(active_mu_);
      // Clears active_ only when this statement is the active one, so freeing an older cursor does
      // not hide a newer running statement from Interrupt.
      if (active_ == stmt) active_ = SQL_NULL_HSTMT;
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  }

  void Failed(SQLHSTMT stmt, std::string_view what, Error* err) override {
    DiagInfo info;
    *err = Diag(SQL_HANDLE_STMT, stmt, what, &broken_, &info);
    reach_ = Reach::kMayHaveRun;
    // A statement ended from another thread leaves the connection to be retired.
    if (interrupted_) {
      broken_ = true;
      return;
    }
    // In class 08, a native code of 2006 means the request never left; any other such failure
    // means the answer was lost after sending.
    if (info.link_failure) reach_ = info.not_sent ? Reach::kNotSent : Reach::kAnswerLost;
    // The answer was given up on while the statement may still run on the server: it is
    // cancelled before the failure is reported (one cut by Interrupt was cancelled there).
    if (info.timed_out || (info.link_failure && !info.not_sent)) SQLCancel(stmt);
  }

 private:
  Error End(SQLSMALLINT how) {
    Error err;
    // The commit or rollback error takes precedence; the autocommit failure is reported only when
    // ending the transaction succeeded.
    if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, dbc_, how))) {
      err = Diag(SQL_HANDLE_DBC, dbc_, how == SQL_COMMIT ? "commit" : "rollback", &broken_);
    }
    // Autocommit is restored even after a failed commit or rollback. If it cannot be restored, the
    // connection would stay in manual mode, so it is marked broken.
    if (!SQL_SUCCEEDED(SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT,
                                         reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0))) {
      broken_ = true;
      if (!err) err = Diag(SQL_HANDLE_DBC, dbc_, "autocommit", &broken_);
    }
    return err;
  }

  Result<SQLHSTMT> Execute(std::string_view query, std::span<const Value> args,
                           std::vector<OdbcParam>& params) {
    // Until something proves otherwise, a call is taken as possibly run on the server.
    reach_ = Reach::kMayHaveRun;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt))) {
      DiagInfo info;
      Error err = Diag(SQL_HANDLE_DBC, dbc_, "SQLAllocHandle", &broken_, &info);
      // If allocation fails because the link is gone, nothing was sent.
      if (info.link_failure) reach_ = Reach::kNotSent;
      return Fail(err);
    }
    {
      std::lock_guard lock(active_mu_);
      // The statement becomes active before SQLPrepare, so Interrupt can cancel from this point
      // on.
      active_ = stmt;
    }
    auto fail = [&](std::string_view what) {
      Error err;
      Failed(stmt, what, &err);
      Free(stmt);
      return Fail(err);
    };
    if (!SQL_SUCCEEDED(SQLPrepare(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(query.data())),
                                  static_cast<SQLINTEGER>(query.size())))) {
      // A preparation runs nothing: whatever happened to the link, the statement did not run.
      Result<SQLHSTMT> failed = fail("SQLPrepare");
      // Failed may have set kAnswerLost for a class 08 state, but a failed prepare ran nothing, so
      // reach is reset to kNotSent. An interrupted call keeps the state Failed gave it.
      if (broken_ && !interrupted_) reach_ = Reach::kNotSent;
      return failed;
    }
    SQLSMALLINT want = 0;
    // When SQLNumParams itself fails, the count check is skipped and the binding goes ahead.
    if (SQL_SUCCEEDED(SQLNumParams(stmt, &want)) && static_cast<size_t>(want) != args.size()) {
      Free(stmt);
      return Fail(ArgumentCountError(static_cast<size_t>(want), args.size()));
    }
    // The vector is sized once, before any binding, because growing it later would move the
    // buffers the driver already points to.
    params.resize(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      OdbcParam& p = params[i];
      const auto n = static_cast<SQLUSMALLINT>(i + 1);
      SQLRETURN rc = SQL_SUCCESS;
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::same_as<T, std::monostate>) {
              p.ind = SQL_NULL_DATA;
              // A null is bound with the SQL_NULL_DATA indicator and no buffer.
              rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0,
                                    nullptr, 0, &p.ind);
            } else if constexpr (std::same_as<T, int64_t> || std::same_as<T, bool>) {
              // A bool is bound as the BIGINT 0 or 1.
              p.num.i = static_cast<SQLBIGINT>(v);
              rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0,
                                    &p.num.i, 0, nullptr);
            } else if constexpr (std::same_as<T, uint64_t>) {
              p.num.u = v;
              rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_UBIGINT, SQL_BIGINT, 0, 0,
                                    &p.num.u, 0, nullptr);
            } else if constexpr (std::same_as<T, double>) {
              p.num.d = v;
              rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0,
                                    &p.num.d, 0, nullptr);
            } else if constexpr (std::same_as<T, std::string>) {
              p.ind = static_cast<SQLLEN>(v.size());
              // The buffer points into the argument's own string. The column size is at least 1,
              // so an empty string still binds a valid VARCHAR, with indicator 0.
              rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                                    std::max<SQLULEN>(v.size(), 1), 0, const_cast<char*>(v.data()),
                                    p.ind, &p.ind);
            } else if constexpr (std::same_as<T, SystemTime>) {
              const auto micros =
                  std::chrono::duration_cast<std::chrono::microseconds>(v.time_since_epoch());
              // Flooring keeps the fraction non-negative before the epoch. For -0.5 s, secs is -1
              // and the remainder is 500000 µs.
              const auto secs = std::chrono::floor<std::chrono::seconds>(micros);
              const std::time_t tt = secs.count();
              std::tm tm{};
              // The timestamp is bound in the process's local time zone, not in UTC.
              localtime_r(&tt, &tm);
              p.ts.year = static_cast<SQLSMALLINT>(tm.tm_year + 1900);
              p.ts.month = static_cast<SQLUSMALLINT>(tm.tm_mon + 1);
              p.ts.day = static_cast<SQLUSMALLINT>(tm.tm_mday);
              p.ts.hour = static_cast<SQLUSMALLINT>(tm.tm_hour);
              p.ts.minute = static_cast<SQLUSMALLINT>(tm.tm_min);
              p.ts.second = static_cast<SQLUSMALLINT>(tm.tm_sec);
              // ODBC timestamp fractions are in nanoseconds. A remainder of 250000 µs gives
              // 250000000.
              p.ts.fraction = static_cast<SQLUINTEGER>((micros - secs).count() * 1000);
              rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP,
                                    SQL_TYPE_TIMESTAMP, 26, 6, &p.ts, 0, nullptr);
            }
          },
          args[i].storage());
      if (!SQL_SUCCEEDED(rc)) return fail("SQLBindParameter");
    }
    const SQLRETURN rc = SQLExecute(stmt);
    // SQL_NO_DATA is accepted, so a searched UPDATE or DELETE that matched no rows is not a
    // failure.
    if (rc != SQL_NO_DATA && !SQL_SUCCEEDED(rc)) return fail("SQLExecute");
    return stmt;
  }

  SQLHDBC dbc_;
  bool broken_ = false;
  Reach reach_ = Reach::kMayHaveRun;
  std::mutex active_mu_;
  SQLHSTMT active_ = SQL_NULL_HSTMT;  // guarded by active_mu_: the statement that may be running
  std::atomic<bool> interrupted_ = false;
};

// Opens connections with whatever connection-string builder it was given, such as
// DmOdbcConnectionString for the "dm" driver.
class OdbcDriver final : public Driver {
 public:
  explicit OdbcDriver(std::function<std::string(const Config&)> connection_string)
      : connection_string_(std::move(connection_string)) {}

  Result<std::unique_ptr<Conn>> Open(const Config& cfg, Duration connect_timeout) override {
    SQLHENV env = Env();
    if (env == SQL_NULL_HENV) return Fail(Error::New("odbc: cannot allocate an environment"));
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
      return Fail(Diag(SQL_HANDLE_ENV, env, "SQLAllocHandle"));
    }
    if (connect_timeout > Duration::zero()) {
      // The timeout is rounded up to whole seconds, because both attributes take seconds. For
      // example, 2.3 s becomes 3 and 200 ms becomes 1.
      const auto secs =
          std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(connect_timeout).count());
      SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT,
                        reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(secs)), 0);
      SQLSetConnectAttr(dbc, SQL_ATTR_CONNECTION_TIMEOUT,
                        reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(secs)), 0);
    }
    const std::string cs = connection_string_(cfg);
    const SQLRETURN rc = SQLDriverConnect(
        dbc, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(cs.c_str())),
        static_cast<SQLSMALLINT>(cs.size()), nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) {
      // The diagnostics are read before the handle is freed, since they live on that handle.
      Error err = Diag(SQL_HANDLE_DBC, dbc, "SQLDriverConnect");
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
      return Fail(err);
    }
    // From here on, the connection owns the handle and disconnects and frees it in its destructor.
    return std::unique_ptr<Conn>(std::make_unique<OdbcConn>(dbc));
  }

 private:
  std::function<std::string(const Config&)> connection_string_;
};

}  // namespace

// Callers share the returned driver, and it holds only the builder. Every connection it opens is
// independent of the others.
std::shared_ptr<Driver> NewOdbcDriver(std::function<std::string(const Config&)> connection_string) {
  return std::make_shared<OdbcDriver>(std::move(connection_string));
}

}  // namespace portix::framework::database::driver
