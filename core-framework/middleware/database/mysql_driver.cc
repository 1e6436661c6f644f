// The "mysql" driver on MariaDB Connector/C. Every statement is a server-side prepared statement
// with bound arguments; up to 32 prepared statements are kept per connection by their text (the
// least recently used one goes first), so the server's limit on prepared statements, shared by
// all its clients, is never approached. A text whose IN lists hold more than 8 markers is never
// kept: its length follows the caller's list, and lists that long would only push the fixed texts
// out; shorter lists (an organization's ancestors, one key) are kept like any other text. A kept
// statement keeps what its rows are read into as well, made again when its columns' types change.
// Results stream from the server (unbuffered) and every column is fetched in its text form. The
// connection uses utf8mb4, never offers LOCAL INFILE and never sets CLIENT_FOUND_ROWS, so affected
// rows count changed rows.
//
// A statement whose answer is given up on (the read time-out, a lost link, or an interruption
// when its context ended) may still run on the server, or run later (one waiting for a lock):
// before the failure is reported, the server is made to end that connection, from a connection of
// its own (or an idle one of the pool, when the server takes no new connection), so that a
// failure never hides work applied later. Only a connection proven to be that one is ended: the
// same server (not another one the address now leads to, nor the same one restarted, whose ids
// name connections of others) and the same client end. When that cannot be done and confirmed
// within a bound, an error line names the statement and says that its outcome is unknown.
//
// Ending the connection proves a statement undone only inside an open transaction, which then
// rolls back. A statement that commits its work as it runs (a write outside a transaction, the
// COMMIT of a transaction that wrote) may have been done before it was ended, its answer lost or
// late: given up on after it was sent, it gets the line that says its outcome is unknown whether
// or not it was ended, and its failure wraps ErrOutcomeUnknown, so that no caller reports such
// work as failed. A read changes nothing, whatever becomes of it.
//
// Every statement the driver sends of its own (the server's identity, the process list, KILL) is
// one that MySQL 5.7 with its defaults, MySQL 8.0 and MariaDB 10.x all answer. A connection whose
// server identity cannot be read still opens; a statement of it that is given up on is then of
// unknown outcome, and nothing is killed.
#include <errmsg.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core-framework/logger/logger.h"
#include "core-framework/middleware/database/driver.h"
#include "pkg/base/excerpt.h"
#include "pkg/base/timefmt.h"

namespace portix::framework::database::driver {
namespace {

constexpr size_t kMaxCachedStatements = 32;
// The most markers the IN lists of a kept text hold in all.
constexpr size_t kMaxCachedInListMarkers = 8;

bool IsWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$';
}

// The markers in the text's IN lists ("IN (?, ?)", any case, blanks allowed), in all: each
// length of such a list is a text of its own.
size_t InListMarkers(std::string_view q) {
  size_t markers = 0;
  for (size_t i = 0; i + 1 < q.size(); ++i) {
    if ((q[i] != 'i' && q[i] != 'I') || (q[i + 1] != 'n' && q[i + 1] != 'N')) continue;
    if (i > 0 && IsWordChar(q[i - 1])) continue;
    size_t j = i + 2;
    if (j < q.size() && IsWordChar(q[j])) continue;
    while (j < q.size() && std::isspace(static_cast<unsigned char>(q[j]))) ++j;
    if (j >= q.size() || q[j] != '(') continue;
    ++j;
    while (j < q.size() && std::isspace(static_cast<unsigned char>(q[j]))) ++j;
    if (j >= q.size() || q[j] != '?') continue;
    for (; j < q.size() && q[j] != ')'; ++j) {
      if (q[j] == '?') ++markers;
    }
    i = j;
  }
  return markers;
}

unsigned int CeilSeconds(Duration d) {
  if (d <= Duration::zero()) return 0;
  const auto secs = std::chrono::ceil<std::chrono::seconds>(d).count();
  return static_cast<unsigned int>(std::min<int64_t>(secs, 365 * 24 * 3600));
}

// One bound argument as an error line quotes it: a text by its excerpt (it may come from a
// request), quoted.
std::string LoggedArgument(const Value& arg) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::same_as<T, std::monostate>) {
          return "NULL";
        } else if constexpr (std::same_as<T, std::string>) {
          return fmt::format("{:?}", Excerpt(v));
        } else if constexpr (std::same_as<T, SystemTime>) {
          return FormatRFC3339Nano(v);
        } else {
          return fmt::format("{}", v);
        }
      },
      arg.storage());
}

// The bound arguments of a statement for an error line, by their excerpt (ExcerptList): each
// value cut to a short prefix (a value may come from a request), and only the first few, so the
// line stays short whatever the statement was given.
std::string LoggedArguments(std::span<const Value> args) {
  std::string out;
  auto separate = [&out] {
    if (!out.empty()) out += ", ";
  };
  ExcerptList(
      args,
      [&](const Value& arg) {
        separate();
        out += LoggedArgument(arg);
      },
      [&](const std::string& mark) {
        separate();
        out += mark;
      });
  return out;
}

// The values a transaction's writes were given, for the line about its COMMIT: the first
// kExcerptItems of them, each quoted as LoggedArgument quotes it, and how many there were in all.
// A COMMIT has no arguments of its own; these tie the work it may have committed to the
// request's values, as the line about a single write does. The keys its caller named the work by
// (Name) come first, whenever they were given: the writes' own values may be internal ids and
// counter deltas that no request names.
class TxValues {
 public:
  void Clear() {
    first_.clear();
    named_ = 0;
    count_ = 0;
  }
  // Keys already named (by the opener of a unit of work that another one joined) are not named
  // twice.
  void Name(std::span<const Value> keys) {
    for (const Value& v : keys) {
      std::string key = LoggedArgument(v);
      const auto named_end = first_.begin() + static_cast<std::ptrdiff_t>(named_);
      if (std::find(first_.begin(), named_end, key) != named_end) continue;
      ++count_;
      if (named_ == kExcerptItems) continue;
      first_.insert(named_end, std::move(key));
      ++named_;
    }
    if (first_.size() > kExcerptItems) first_.resize(kExcerptItems);
  }
  void Add(std::span<const Value> args) {
    for (const Value& v : args) {
      if (first_.size() < kExcerptItems) first_.push_back(LoggedArgument(v));
    }
    count_ += args.size();
  }
  std::string Logged() const {
    std::string out;
    for (const std::string& v : first_) {
      if (!out.empty()) out += ", ";
      out += v;
    }
    if (count_ > first_.size()) {
      if (!out.empty()) out += ", ";
      out += ExcerptItemsMark(count_);
    }
    return out;
  }

 private:
  std::vector<std::string> first_;
  size_t named_ = 0;  // the keys at the front of first_
  size_t count_ = 0;
};

bool IsConnectionError(unsigned int code) {
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST ||
         code == CR_COMMANDS_OUT_OF_SYNC || code == CR_CONNECTION_ERROR ||
         code == CR_CONN_HOST_ERROR || code == CR_UNKNOWN_ERROR || code == ER_SERVER_SHUTDOWN ||
         code == ER_CONNECTION_KILLED;
}

// A server's refusal of a statement (its error numbers; the client library's are 2000 to 2999),
// which leaves the connection usable unless IsConnectionError says otherwise.
bool IsServerError(unsigned int code) {
  return code != 0 && (code < 2000 || code >= 3000) && !IsConnectionError(code);
}

Error MakeError(unsigned int code, const char* sqlstate, const char* message) {
  if (code >= 1000 && code < 2000) {
    return Error::New(fmt::format("Error {} ({}): {}", code, sqlstate, message));
  }
  if (message == nullptr || *message == '\0') {
    return Error::New(fmt::format("mysql client error {}", code));
  }
  return Error::New(message);
}

// Opens a connection with the settings of `cfg`: utf8mb4 over TCP, never offering LOCAL INFILE.
// Time-outs of 0 leave the library's defaults.
Result<MYSQL*> Connect(const Config& cfg, unsigned int connect_timeout, unsigned int io_timeout) {
  static std::once_flag init;
  std::call_once(init, [] { mysql_library_init(0, nullptr, nullptr); });
  MYSQL* m = mysql_init(nullptr);
  if (!m) return Fail(Error::New("mysql_init failed: out of memory"));
  if (connect_timeout > 0) mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  if (io_timeout > 0) {
    mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &io_timeout);
    mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
  }
  // utf8mb4 whatever `charset` says, so 4-byte characters are stored intact.
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  // Never offer to send local files: a server, or anything posing as one on the link, could
  // otherwise read any file this process can read. The option is read as an unsigned int.
  unsigned int local_infile = 0;
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  const std::string host = cfg.Host.empty() ? "127.0.0.1" : cfg.Host;
  if (!mysql_real_connect(m, host.c_str(), cfg.Username.c_str(), cfg.Password.c_str(),
                          cfg.Database.empty() ? nullptr : cfg.Database.c_str(),
                          cfg.Port == 0 ? 3306 : cfg.Port, nullptr, 0)) {
    Error err = MakeError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
    mysql_close(m);
    return Fail(err);
  }
  return m;
}

// How long the end of a connection on the server is waited for, at most: connecting, the KILL
// and the server letting go of the connection together.
constexpr auto kEndConnectionBound = std::chrono::seconds(3);
// The longest pause between two looks at whether the server let go of a killed connection: the
// pauses grow from 1 ms to this, so a server already in trouble gets a few statements, not a
// steady stream.
constexpr auto kMaxEndPollPause = std::chrono::milliseconds(200);

using Clock = std::chrono::steady_clock;

Error ClientError(MYSQL* m) { return MakeError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)); }

// Runs `sql` on `m`, whose socket is `sock`, and returns its stored result (null for a statement
// that has none), giving up when no answer has begun by `deadline` (Clock::time_point::max(): the
// connection's read time-out bounds the wait). A connection that gave up is out of step with its
// server and must not be used again.
Result<MYSQL_RES*> QueryBy(MYSQL* m, int sock, std::string_view sql, Clock::time_point deadline) {
  if (mysql_send_query(m, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    return Fail(ClientError(m));
  }
  if (deadline != Clock::time_point::max()) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{sock, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (n > 0) break;
      if (n == 0) return Fail(Error::New("the database server did not answer in time"));
      if (errno != EINTR) return Fail(Error::New(std::strerror(errno)));
    }
  }
  if (mysql_read_query_result(m) != 0) return Fail(ClientError(m));
  MYSQL_RES* res = mysql_store_result(m);
  if (res == nullptr && mysql_field_count(m) > 0) return Fail(ClientError(m));
  return res;
}

// Where a connection leads: the server (its id, host name and port, and its start time; a
// restart changes the start time, and another server differs in one of them at least) and the
// connection's client end as that server lists it (address and port, as the server sees them:
// through a relay, the relay's). A connection id names the same connection only while both are
// the same.
//
// The start time is known to the second only within bounds (see ReadLinkEnds): two readings name
// the same server start when their bounds meet. A restart within those bounds (a second or two)
// is told apart by the client end: the restarted server lists the id, if at all, for a connection
// of another client end.
struct LinkEnds {
  std::string server;  // empty: the server's identity could not be read (see unknown)
  // The bounds of the server's start time, in whole seconds of the Unix epoch.
  long long started_from = 0;
  long long started_until = 0;
  std::string client;   // empty: the server lists no such connection
  std::string unknown;  // why the server's identity could not be read
};

// Both readings are of the same server, started at the same time as far as they can tell.
bool SameServer(const LinkEnds& a, const LinkEnds& b) {
  return a.server == b.server && a.started_from <= b.started_until &&
         b.started_from <= a.started_until;
}

std::string ServerText(const LinkEnds& e) {
  if (e.started_from == e.started_until) return fmt::format("{}/{}", e.server, e.started_from);
  return fmt::format("{}/{}-{}", e.server, e.started_from, e.started_until);
}

// The first row of the result of `sql` run on `m` (see QueryBy); nullopt when there is none. A
// NULL column is nullopt.
using TextRow = std::vector<std::optional<std::string>>;
Result<std::optional<TextRow>> FirstRow(MYSQL* m, int sock, std::string_view sql,
                                        Clock::time_point deadline) {
  Result<MYSQL_RES*> res = QueryBy(m, sock, sql, deadline);
  if (!res) return Fail(res.error());
  if (*res == nullptr) return std::optional<TextRow>();
  std::optional<TextRow> first;
  if (MYSQL_ROW row = mysql_fetch_row(*res)) {
    const unsigned int n = mysql_num_fields(*res);
    first.emplace(n);
    for (unsigned int i = 0; i < n; ++i) {
      if (row[i] != nullptr) (*first)[i] = row[i];
    }
  }
  mysql_free_result(*res);
  return first;
}

// A whole number of a column, or nullopt when the column is NULL or not a number.
std::optional<long long> WholeNumber(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(text->c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0') return std::nullopt;
  return n;
}

// Reads where the connection with the id `id_sql` (a number, or CONNECTION_ID()) of the server
// behind `m` leads. The statements are ones MySQL 5.7 with its defaults, MySQL 8.0 and MariaDB
// 10.x all answer: the information_schema status tables are gone in MySQL 8.0 and refused by
// MySQL 5.7 while show_compatibility_56 is OFF (its default), so the uptime comes from SHOW
// GLOBAL STATUS, and information_schema.PROCESSLIST (in all three) lists the connections.
//
// The server's start time is UNIX_TIMESTAMP() of the first statement less the uptime of the
// second, both whole seconds: the uptime is read at most as long after the first statement as
// the two round trips took here, so the start time lies between the difference and the
// difference plus that time, rounded up to whole seconds. Nothing needs the clock to hold still.
//
// A failure is returned only when the link is lost or out of step with the server (a read that
// did not end by `deadline`): `m` must not be used again. Every other way the reads can fail (a
// server's refusal, no row, a value that is not a number) leaves `m` usable and returns ends
// without a server, saying why in `unknown`.
Result<LinkEnds> ReadLinkEnds(MYSQL* m, int sock, std::string_view id_sql,
                              Clock::time_point deadline) {
  const std::string first_sql = fmt::format(
      "SELECT UNIX_TIMESTAMP(), CONCAT_WS('/', @@server_id, @@hostname, @@port), (SELECT p.HOST "
      "FROM information_schema.PROCESSLIST p WHERE p.ID = {})",
      id_sql);
  LinkEnds unknown;
  auto refused = [&](const Error& err) -> Result<LinkEnds> {
    if (!IsServerError(mysql_errno(m))) return Fail(err);
    unknown.unknown = err.message();
    return unknown;
  };
  const Clock::time_point sent = Clock::now();
  Result<std::optional<TextRow>> first = FirstRow(m, sock, first_sql, deadline);
  if (!first) return refused(first.error());
  Result<std::optional<TextRow>> uptime =
      FirstRow(m, sock, "SHOW GLOBAL STATUS LIKE 'Uptime'", deadline);
  if (!uptime) return refused(uptime.error());
  const Duration took = Clock::now() - sent;
  const std::optional<long long> now =
      *first && (*first)->size() >= 3 ? WholeNumber((**first)[0]) : std::nullopt;
  const std::optional<long long> up =
      *uptime && (*uptime)->size() >= 2 ? WholeNumber((**uptime)[1]) : std::nullopt;
  if (!now || !up || !(**first)[1]) {
    unknown.unknown =
        !*uptime ? "the server did not tell its uptime" : "the server did not tell its identity";
    return unknown;
  }
  LinkEnds ends;
  ends.server = *(**first)[1];
  ends.started_from = *now - *up;
  ends.started_until = ends.started_from + std::max<long long>(1, CeilSeconds(took));
  if ((**first)[2]) ends.client = *(**first)[2];
  return ends;
}

// How an attempt to end a connection on the server went.
struct EndAttempt {
  enum State {
    kEnded,     // the server let go of it (or had already)
    kUnproven,  // the connection with that id on the server reached is not proven to be the
                // one: nothing was killed, and no other attempt can do better
    kFailed,    // this attempt failed; another may succeed
  } state;
  Error why;
};

// Over the open connection `m` (socket `sock`): ends the server's connection `id`, which leads to
// `ends`, and waits until the server has let go of it (its statement ended, its transaction rolled
// back) or `deadline` passes. The connection is killed only when it is proven to be that one: the
// server is the one it was made to, and it has the same client end.
EndAttempt KillAndWait(MYSQL* m, int sock, unsigned long id, const LinkEnds& ends,
                       Clock::time_point deadline) {
  if (ends.server.empty()) {
    return {EndAttempt::kUnproven,
            Error::New(fmt::format("the server's identity could not be read when the connection "
                                   "was made ({}): nothing proves that a connection {} of the "
                                   "server is this one, and nothing was killed",
                                   ends.unknown, id))};
  }
  Result<LinkEnds> now = ReadLinkEnds(m, sock, std::to_string(id), deadline);
  if (!now) return {EndAttempt::kFailed, now.error()};
  if (now->server.empty()) {
    return {EndAttempt::kUnproven,
            Error::New(fmt::format("the server's identity could not be read now ({}): nothing "
                                   "proves that a connection {} of the server is this one, and "
                                   "nothing was killed",
                                   now->unknown, id))};
  }
  if (!SameServer(*now, ends)) {
    return {EndAttempt::kUnproven,
            Error::New(fmt::format("the server reached ({}) is not the one the connection was made "
                                   "to ({}): a restarted or another server",
                                   ServerText(*now), ServerText(ends)))};
  }
  if (now->client.empty()) return {EndAttempt::kEnded, {}};
  if (now->client != ends.client) {
    return {EndAttempt::kUnproven,
            Error::New(fmt::format("connection {} of the server has the client end {}, not {}", id,
                                   now->client, ends.client))};
  }
  // The whole connection, not only its statement: KILL QUERY would miss a statement that the
  // server had received but not begun yet. The connection is given up on anyway.
  Result<MYSQL_RES*> killed = QueryBy(m, sock, fmt::format("KILL {}", id), deadline);
  if (!killed && mysql_errno(m) != ER_NO_SUCH_THREAD) return {EndAttempt::kFailed, killed.error()};
  if (killed && *killed != nullptr) mysql_free_result(*killed);
  const std::string listed =
      fmt::format("SELECT 1 FROM information_schema.PROCESSLIST WHERE ID = {}", id);
  for (auto pause = std::chrono::milliseconds(1);; pause = std::min(2 * pause, kMaxEndPollPause)) {
    Result<MYSQL_RES*> res = QueryBy(m, sock, listed, deadline);
    if (!res) return {EndAttempt::kFailed, res.error()};
    const bool present = *res != nullptr && mysql_num_rows(*res) > 0;
    if (*res != nullptr) mysql_free_result(*res);
    if (!present) return {EndAttempt::kEnded, {}};
    const auto left = deadline - Clock::now();
    if (left <= Duration::zero()) {
      return {EndAttempt::kFailed,
              Error::New(fmt::format("the server still lists connection {} after the KILL", id))};
    }
    std::this_thread::sleep_for(std::min<Duration>(pause, left));
  }
}

// Storage for the bound arguments of one execution.
struct ParamBuf {
  union {
    long long i;
    unsigned long long u;
    double d;
    signed char b;
  } num{};
  MYSQL_TIME time{};
  unsigned long length = 0;
  my_bool is_null = 0;
};

// What the rows of a statement are read into: a result bind per column and its storage, every
// column fetched in its text form but integers, floating-point numbers and times. A cached
// statement keeps its own between executions, so that running it again allocates none of it:
// it is made again only when the statement's columns (count, types, signedness) are not the ones
// it was made for.
struct ResultLayout {
  // Fixed-size storage of a numeric or temporal column.
  union Num {
    long long i;
    double d;
    MYSQL_TIME t;
  };

  std::vector<MYSQL_BIND> binds;
  std::vector<std::string> bufs;
  std::vector<size_t> made_sizes;  // the size of each text buffer as made
  std::vector<Cell::Kind> kinds;
  std::vector<Num> nums;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;
  std::vector<my_bool> errors;
  std::vector<Cell> cells;
  // The type and flags of each column it was made for.
  std::vector<std::pair<enum_field_types, unsigned int>> columns;
  bool made = false;

  static std::pair<enum_field_types, unsigned int> ColumnOf(const MYSQL_FIELD* f) {
    if (f == nullptr) return {MYSQL_TYPE_STRING, 0};
    return {f->type, f->flags & UNSIGNED_FLAG};
  }

  // Whether it was made for the `n` columns described by `meta` (null: none described).
  bool MadeFor(MYSQL_RES* meta, unsigned int n) const {
    if (!made || columns.size() != n) return false;
    for (unsigned int i = 0; i < n; ++i) {
      if (columns[i] != ColumnOf(meta ? mysql_fetch_field_direct(meta, i) : nullptr)) return false;
    }
    return true;
  }

  void Make(MYSQL_RES* meta, unsigned int n) {
    binds.assign(n, MYSQL_BIND{});
    bufs.assign(n, std::string());
    made_sizes.assign(n, 0);
    kinds.assign(n, Cell::Kind::kText);
    nums.assign(n, Num{});
    lengths.assign(n, 0);
    nulls.assign(n, 0);
    errors.assign(n, 0);
    cells.assign(n, Cell());
    columns.resize(n);
    for (unsigned int i = 0; i < n; ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof(b));
      b.length = &lengths[i];
      b.is_null = &nulls[i];
      b.error = &errors[i];
      const MYSQL_FIELD* f = meta ? mysql_fetch_field_direct(meta, i) : nullptr;
      columns[i] = ColumnOf(f);
      switch (f ? f->type : MYSQL_TYPE_STRING) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_YEAR: {
          const bool is_unsigned = (f->flags & UNSIGNED_FLAG) != 0;
          kinds[i] = is_unsigned ? Cell::Kind::kUint : Cell::Kind::kInt;
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &nums[i].i;
          b.is_unsigned = is_unsigned;
          break;
        }
        case MYSQL_TYPE_FLOAT:
        case MYSQL_TYPE_DOUBLE:
          kinds[i] = Cell::Kind::kDouble;
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &nums[i].d;
          break;
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_TIMESTAMP:
          kinds[i] = Cell::Kind::kTime;
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &nums[i].t;
          break;
        default: {
          // Everything else arrives in its text form.
          made_sizes[i] = f ? std::clamp<size_t>(f->length + 1, 64, 4096) : 64;
          bufs[i].resize(made_sizes[i]);
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = bufs[i].data();
          b.buffer_length = bufs[i].size();
        }
      }
    }
    made = true;
  }

  // Gives back what a long value made a text buffer grow to: the next result starts from the
  // sizes made, so a statement kept for reuse never holds on to a large value's memory.
  void Shrink() {
    for (size_t i = 0; i < bufs.size(); ++i) {
      if (kinds[i] != Cell::Kind::kText || bufs[i].size() == made_sizes[i]) continue;
      std::string(made_sizes[i], '\0').swap(bufs[i]);
      binds[i].buffer = bufs[i].data();
      binds[i].buffer_length = bufs[i].size();
    }
  }
};

class MysqlConn;

class MysqlRows final : public RowSource {
 public:
  // `kept` is the layout the cached statement keeps (null: the rows make their own).
  MysqlRows(MysqlConn* conn, MYSQL_STMT* stmt, bool owned, ResultLayout* kept);
  ~MysqlRows() override { (void)Close(); }
  Error Init();
  Result<bool> Fetch() override;
  std::span<const Cell> Current() const override { return layout_->cells; }
  Error Close() override;
  bool Broken() const override { return broken_; }

 private:
  MysqlConn* conn_;
  MYSQL_STMT* stmt_;
  bool owned_;
  bool closed_ = false;
  bool broken_ = false;
  ResultLayout own_;
  ResultLayout* layout_;  // used from Init until Close
};

class MysqlConn final : public Conn {
 public:
  // `sock` is a descriptor of the connection's socket of the connection's own (see sock_);
  // `ends` is where the connection leads, read when it was made.
  MysqlConn(MYSQL* m, const Config& cfg, int sock, LinkEnds ends)
      : m_(m), cfg_(cfg), sock_(sock), thread_id_(mysql_thread_id(m)), ends_(std::move(ends)) {}
  ~MysqlConn() override {
    for (Cached& st : cache_) mysql_stmt_close(st.stmt);
    mysql_close(m_);
    ::close(sock_);
  }

  Error Ping() override {
    reach_ = Reach::kMayHaveRun;
    statement_.clear();  // a ping runs nothing that would have to be ended
    if (mysql_ping(m_) != 0) return ConnError();
    return {};
  }

  bool Alive() override {
    // An idle connection has nothing to read: data or an end of stream means the server closed
    // it (or is closing it, as a server that shuts down does).
    pollfd p{sock_, POLLIN | POLLRDHUP, 0};
    const int n = ::poll(&p, 1, 0);
    return n == 0 || (n < 0 && errno == EINTR);
  }

  void Interrupt() override {
    interrupted_ = true;
    // The blocked call returns at once, and its failure has the server end the statement before
    // it is reported (Classify). Only this connection's own socket is touched: the client
    // library may have closed its descriptor already, and its number gone to someone else.
    ::shutdown(sock_, SHUT_RDWR);
  }

  Result<ExecResult> Exec(std::string_view query, std::span<const Value> args) override {
    ArgsScope scope(this, args);
    commits_ = !in_tx_;
    tx_writes_ = tx_writes_ || in_tx_;
    if (in_tx_) tx_values_.Add(args);
    bool owned = false;
    Result<MYSQL_STMT*> st = Execute(query, args, &owned);
    if (!st) return Fail(st.error());
    MYSQL_STMT* stmt = *st;
    if (mysql_stmt_field_count(stmt) > 0) {
      mysql_stmt_store_result(stmt);
      mysql_stmt_free_result(stmt);
    }
    const my_ulonglong affected = mysql_stmt_affected_rows(stmt);
    const my_ulonglong id = mysql_stmt_insert_id(stmt);
    Done(stmt, owned);
    if (affected == static_cast<my_ulonglong>(-1)) {
      return ExecResult::Unknown(Error::New("affected rows are not available"));
    }
    return ExecResult(static_cast<int64_t>(affected), static_cast<int64_t>(id));
  }

  Result<std::unique_ptr<RowSource>> Query(std::string_view query,
                                           std::span<const Value> args) override {
    ArgsScope scope(this, args);
    commits_ = false;
    bool owned = false;
    Result<MYSQL_STMT*> st = Execute(query, args, &owned);
    if (!st) return Fail(st.error());
    auto rows = std::make_unique<MysqlRows>(this, *st, owned, owned ? nullptr : KeptLayout(*st));
    if (Error err = rows->Init()) return Fail(err);
    return std::unique_ptr<RowSource>(std::move(rows));
  }

  Error Begin() override {
    Error err = Simple("START TRANSACTION");
    in_tx_ = !err;
    tx_writes_ = false;
    tx_values_.Clear();
    return err;
  }
  void NameTransaction(std::span<const Value> keys) override {
    if (in_tx_) tx_values_.Name(keys);
  }
  Error Commit() override {
    ArgsScope scope(this, {});
    statement_ = "COMMIT";
    // A transaction that only read commits nothing.
    commits_ = tx_writes_;
    in_tx_ = false;
    // A line about the COMMIT names the values of the transaction's writes.
    committing_ = true;
    Error err;
    if (mysql_commit(m_) != 0) err = ConnError();
    committing_ = false;
    return err;
  }
  Error Rollback() override {
    ArgsScope scope(this, {});
    statement_ = "ROLLBACK";
    commits_ = false;
    in_tx_ = false;
    if (mysql_rollback(m_) != 0) return ConnError();
    return {};
  }
  bool Broken() const override { return broken_; }
  Reach LastReach() const override { return reach_; }
  void SetLender(Lender lender) override { lender_ = std::move(lender); }

  // Over this idle connection, lent by the pool: ends the server's connection `id`, which leads
  // to `ends`, by `deadline`. A failed attempt leaves this connection broken.
  EndAttempt EndOther(unsigned long id, const LinkEnds& ends, Clock::time_point deadline) {
    EndAttempt a = KillAndWait(m_, sock_, id, ends, deadline);
    if (a.state == EndAttempt::kFailed) broken_ = true;
    return a;
  }

  // Called by a cursor once it is done with its statement.
  void Done(MYSQL_STMT* stmt, bool owned) {
    if (owned) {
      mysql_stmt_close(stmt);
      return;
    }
    for (Cached& st : cache_) {
      if (st.stmt == stmt) st.busy = false;
    }
  }
  void MarkBroken() { broken_ = true; }

  Error StmtError(MYSQL_STMT* stmt) {
    const unsigned int code = mysql_stmt_errno(stmt);
    // A server error that ends a streamed result is recorded on the connection.
    if (code == 0 && mysql_errno(m_) != 0) return ConnError();
    Classify(code);
    return Described(MakeError(code, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt)));
  }

  // Sets the call under way (see Conn::SetCaller).
  void SetCaller(const Context* ctx) override { caller_ = ctx; }

 private:
  struct Cached {
    std::string text;
    MYSQL_STMT* stmt;
    bool busy;  // an open cursor still reads its result
    std::unique_ptr<ResultLayout> layout = nullptr;  // made by its first query
  };

  // The result layout the cached statement `stmt` keeps, made empty on first use.
  ResultLayout* KeptLayout(MYSQL_STMT* stmt) {
    for (Cached& c : cache_) {  // the statement just run is the first
      if (c.stmt != stmt) continue;
      if (!c.layout) c.layout = std::make_unique<ResultLayout>();
      return c.layout.get();
    }
    return nullptr;
  }

  // Holds a statement's arguments for its call.
  struct ArgsScope {
    ArgsScope(MysqlConn* c, std::span<const Value> args) : conn(c) { conn->args_ = args; }
    ~ArgsScope() { conn->args_.reset(); }
    MysqlConn* conn;
  };

  Error ConnError() {
    const unsigned int code = mysql_errno(m_);
    Classify(code);
    return Described(MakeError(code, mysql_sqlstate(m_), mysql_error(m_)));
  }

  // `err`, saying so when the connection's own read time-out cut the statement (the client
  // library reports that as a lost connection, which reads like a failed network), and that its
  // outcome is unknown when it may have committed.
  Error Described(Error err) const {
    if (timed_out_) {
      err = Error::New(
          fmt::format("read time-out after {}: {}", FormatDuration(cfg_.Timeout), err.message()));
    }
    return unknown_ ? OutcomeUnknown(err) : err;
  }

  // Why the statement under way was given up on, for the line that says its outcome is unknown.
  std::string Cause(unsigned int code) const {
    if (interrupted_) {
      if (caller_ != nullptr) {
        if (Error err = caller_->Err()) return err.message();
      }
      return "interrupted";
    }
    if (timed_out_) return fmt::format("read time-out after {}", FormatDuration(cfg_.Timeout));
    return fmt::format("{} ({})", mysql_error(m_), code);
  }

  // Records what a failure with `code` means for the connection and for running the statement
  // again: a request that could not be sent (2006) or a preparation, which runs nothing, never
  // reached the statement's work; a lost answer (2013) may follow work done. A connection lost
  // or cut while its request may be at the server is ended there before the failure goes on.
  void Classify(unsigned int code) {
    reach_ = Reach::kMayHaveRun;
    if (!IsConnectionError(code)) return;
    broken_ = true;
    // A lost answer on a link that is still open and quiet: the read time-out gave up on it (a
    // server that closed the link, or a broken one, shows on the socket).
    if (code == CR_SERVER_LOST && !interrupted_ && cfg_.Timeout > Duration::zero()) {
      pollfd p{sock_, POLLIN | POLLRDHUP, 0};
      timed_out_ = ::poll(&p, 1, 0) == 0;
    }
    if (!interrupted_) {
      if (preparing_ || code == CR_SERVER_GONE_ERROR) {
        reach_ = Reach::kNotSent;
      } else if (code == CR_SERVER_LOST) {
        reach_ = Reach::kAnswerLost;
      }
    }
    if (reach_ != Reach::kNotSent) EndOnServer(code);
  }

  // Has the server end this connection: the statement it may still run (or run later, once a
  // lock it waits for is free) ends, and its transaction rolls back, never commits. Once per
  // connection (it is broken, and retired, after). When that cannot be done and confirmed within
  // the bound, an error line names the statement and says that its outcome is unknown; so does
  // one for a statement that commits as it runs (commits_) whatever became of it, since the
  // server may have done it before it was ended.
  //
  // The line ties the statement to what may still change: the request it ran for (its id, as the
  // access line has it), the statement's bound arguments (each cut short, and only the first
  // few: they may come from the request) or, for a COMMIT, those of its transaction's writes, the
  // connection, and why the statement was given up on. A row fetch runs after its statement's
  // call, whose arguments are gone by then.
  void EndOnServer(unsigned int code) {
    if (ended_) return;
    ended_ = true;
    const std::string cause = Cause(code);
    // The link ends on this side as well, also where the client library closed only its own
    // descriptor (after the read time-out): the server sees the connection end.
    ::shutdown(sock_, SHUT_RDWR);
    if (statement_.empty()) return;
    const Error err = EndServerConnection();
    if (!err && !commits_) return;
    unknown_ = commits_;
    const std::string request = caller_ != nullptr ? RequestIdOf(*caller_) : std::string();
    const std::string arguments = committing_ ? tx_values_.Logged()
                                  : args_     ? LoggedArguments(*args_)
                                              : std::string("(not kept)");
    const std::string connection = std::to_string(thread_id_);
    if (err) {
      framework::logger::Error(
          "the end of an abandoned statement on the database server could not be confirmed: its "
          "outcome is unknown",
          {{"statement", statement_},
           {"arguments", arguments},
           {"request", request},
           {"connection", connection},
           {"cause", cause},
           {"error", err.message()}});
    } else {
      framework::logger::Error(
          "an abandoned statement that commits as it runs may have been done before the database "
          "server ended it: its outcome is unknown",
          {{"statement", statement_},
           {"arguments", arguments},
           {"request", request},
           {"connection", connection},
           {"cause", cause}});
    }
  }

  // Ends this connection on the server from a connection of its own, within kEndConnectionBound;
  // when that connection cannot be had or used, through an idle connection of the pool (the
  // server may take no new connection), else through a second connection of its own.
  Error EndServerConnection() {
    if (ends_.server.empty()) {
      return Error::New(fmt::format("the server's identity could not be read when the connection "
                                    "was made ({}): nothing proves that a connection of the "
                                    "server is this one, and nothing was killed",
                                    ends_.unknown));
    }
    const auto deadline = Clock::now() + kEndConnectionBound;
    Error last = Error::New("no time was left to connect");
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto left = deadline - Clock::now();
      if (left <= Duration::zero()) break;
      Lent lent;
      if (attempt > 0 && lender_) lent = lender_();
      EndAttempt a{EndAttempt::kFailed, {}};
      if (auto* other = dynamic_cast<MysqlConn*>(lent.get())) {
        a = other->EndOther(thread_id_, ends_, deadline);
      } else {
        const unsigned int secs = std::max(1u, CeilSeconds(left));
        Result<MYSQL*> m = Connect(cfg_, secs, secs);
        if (!m) {
          last = m.error();
          continue;
        }
        a = KillAndWait(*m, mysql_get_socket(*m), thread_id_, ends_, deadline);
        mysql_close(*m);
      }
      if (a.state == EndAttempt::kEnded) return {};
      last = a.why;
      if (a.state == EndAttempt::kUnproven) break;
    }
    return last;
  }

  Error Simple(std::string_view sql) {
    ArgsScope scope(this, {});
    commits_ = false;
    reach_ = Reach::kMayHaveRun;
    statement_.assign(sql);
    if (mysql_real_query(m_, sql.data(), sql.size()) != 0) return ConnError();
    if (MYSQL_RES* res = mysql_store_result(m_)) mysql_free_result(res);
    return {};
  }

  void Forget(MYSQL_STMT* stmt) {
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->stmt == stmt) {
        index_.erase(it->text);
        cache_.erase(it);
        break;
      }
    }
    mysql_stmt_close(stmt);
  }

  Result<MYSQL_STMT*> Prepare(std::string_view query, bool* owned) {
    reach_ = Reach::kMayHaveRun;
    statement_.assign(query);
    auto found = index_.find(query);
    if (found != index_.end() && !found->second->busy) {
      cache_.splice(cache_.begin(), cache_, found->second);
      found->second->busy = true;
      *owned = false;
      return found->second->stmt;
    }
    MYSQL_STMT* stmt = mysql_stmt_init(m_);
    if (!stmt) return Fail(ConnError());
    if (mysql_stmt_prepare(stmt, query.data(), query.size()) != 0) {
      preparing_ = true;
      Error err = StmtError(stmt);
      preparing_ = false;
      mysql_stmt_close(stmt);
      return Fail(err);
    }
    // A text already cached is in use by an open cursor: this one is closed after use.
    *owned = found != index_.end() || InListMarkers(query) > kMaxCachedInListMarkers || !MakeRoom();
    if (!*owned) {
      cache_.push_front(Cached{std::string(query), stmt, true});
      index_.emplace(cache_.front().text, cache_.begin());
    }
    return stmt;
  }

  // Closes the least recently used idle statement while the cache is full; false when every
  // cached statement is in use.
  bool MakeRoom() {
    while (cache_.size() >= kMaxCachedStatements) {
      auto victim =
          std::find_if(cache_.rbegin(), cache_.rend(), [](const Cached& c) { return !c.busy; });
      if (victim == cache_.rend()) return false;
      auto it = std::prev(victim.base());
      mysql_stmt_close(it->stmt);
      index_.erase(it->text);
      cache_.erase(it);
    }
    return true;
  }

  Result<MYSQL_STMT*> Execute(std::string_view query, std::span<const Value> args, bool* owned) {
    Result<MYSQL_STMT*> st = Prepare(query, owned);
    if (!st) return st;
    MYSQL_STMT* stmt = *st;
    const unsigned long want = mysql_stmt_param_count(stmt);
    if (want != args.size()) {
      Done(stmt, *owned);
      return Fail(ArgumentCountError(static_cast<size_t>(want), args.size()));
    }
    // The few arguments of the usual statement are bound from the stack.
    constexpr size_t kInlineArgs = 8;
    std::array<MYSQL_BIND, kInlineArgs> inline_binds;
    std::array<ParamBuf, kInlineArgs> inline_bufs;
    std::vector<MYSQL_BIND> more_binds;
    std::vector<ParamBuf> more_bufs;
    MYSQL_BIND* binds = inline_binds.data();
    ParamBuf* bufs = inline_bufs.data();
    if (args.size() > kInlineArgs) {
      more_binds.resize(args.size());
      more_bufs.resize(args.size());
      binds = more_binds.data();
      bufs = more_bufs.data();
    }
    for (size_t i = 0; i < args.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      ParamBuf& p = bufs[i];
      std::memset(&b, 0, sizeof(b));
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::same_as<T, std::monostate>) {
              b.buffer_type = MYSQL_TYPE_NULL;
            } else if constexpr (std::same_as<T, int64_t>) {
              p.num.i = v;
              b.buffer_type = MYSQL_TYPE_LONGLONG;
              b.buffer = &p.num.i;
            } else if constexpr (std::same_as<T, uint64_t>) {
              p.num.u = v;
              b.buffer_type = MYSQL_TYPE_LONGLONG;
              b.buffer = &p.num.u;
              b.is_unsigned = 1;
            } else if constexpr (std::same_as<T, double>) {
              p.num.d = v;
              b.buffer_type = MYSQL_TYPE_DOUBLE;
              b.buffer = &p.num.d;
            } else if constexpr (std::same_as<T, bool>) {
              p.num.b = v ? 1 : 0;
              b.buffer_type = MYSQL_TYPE_TINY;
              b.buffer = &p.num.b;
            } else if constexpr (std::same_as<T, std::string>) {
              p.length = v.size();
              b.buffer_type = MYSQL_TYPE_STRING;
              b.buffer = const_cast<char*>(v.data());
              b.buffer_length = v.size();
              b.length = &p.length;
            } else if constexpr (std::same_as<T, SystemTime>) {
              const auto micros =
                  std::chrono::duration_cast<std::chrono::microseconds>(v.time_since_epoch());
              const auto secs = std::chrono::floor<std::chrono::seconds>(micros);
              const std::time_t tt = secs.count();
              std::tm tm{};
              localtime_r(&tt, &tm);
              p.time.year = tm.tm_year + 1900;
              p.time.month = tm.tm_mon + 1;
              p.time.day = tm.tm_mday;
              p.time.hour = tm.tm_hour;
              p.time.minute = tm.tm_min;
              p.time.second = tm.tm_sec;
              p.time.second_part = static_cast<unsigned long>((micros - secs).count());
              p.time.time_type = MYSQL_TIMESTAMP_DATETIME;
              b.buffer_type = MYSQL_TYPE_DATETIME;
              b.buffer = &p.time;
            }
          },
          args[i].storage());
    }
    if (!args.empty() && mysql_stmt_bind_param(stmt, binds) != 0) {
      Error err = StmtError(stmt);
      if (*owned)
        mysql_stmt_close(stmt);
      else
        Forget(stmt);
      return Fail(err);
    }
    if (mysql_stmt_execute(stmt) != 0) {
      Error err = StmtError(stmt);
      if (*owned)
        mysql_stmt_close(stmt);
      else
        Forget(stmt);
      return Fail(err);
    }
    return stmt;
  }

  MYSQL* m_;
  const Config cfg_;  // for the connection that has the server end this one
  // The link, cut by Interrupt: a descriptor of the connection's socket held for the
  // connection's life, so that it never names another socket, whatever the client library does
  // with its own descriptor.
  const int sock_;
  const unsigned long thread_id_;  // the server's id of this connection
  // Where the connection leads: another server (or this one restarted) gives the same id to
  // connections of others.
  const LinkEnds ends_;
  Lender lender_;          // idle connections of the pool, for ending this one's statement
  std::string statement_;  // the text of the statement under way (empty: none to end)
  std::atomic<bool> interrupted_ = false;
  bool timed_out_ = false;  // the read time-out cut the last statement
  // The call under way (see SetCaller), and the arguments of the statement it runs (set while
  // Exec or Query runs).
  const Context* caller_ = nullptr;
  std::optional<std::span<const Value>> args_;
  bool ended_ = false;       // EndOnServer ran
  bool in_tx_ = false;       // a transaction begun on this connection is open
  bool tx_writes_ = false;   // a statement that may change rows ran in the open transaction
  TxValues tx_values_;       // the values the open transaction's writes were given
  bool committing_ = false;  // the statement under way is the transaction's COMMIT
  // The statement under way commits its work as it runs: a write outside a transaction, or the
  // COMMIT of a transaction that wrote. Ending the connection does not undo it.
  bool commits_ = false;
  bool unknown_ = false;  // the statement given up on may have committed (see EndOnServer)
  bool broken_ = false;
  bool preparing_ = false;  // a failure being classified happened while preparing
  Reach reach_ = Reach::kMayHaveRun;
  std::list<Cached> cache_;  // most recently used first
  // The cached statements by text; the keys view the texts held by cache_.
  std::unordered_map<std::string_view, std::list<Cached>::iterator> index_;
};

MysqlRows::MysqlRows(MysqlConn* conn, MYSQL_STMT* stmt, bool owned, ResultLayout* kept)
    : conn_(conn), stmt_(stmt), owned_(owned), layout_(kept != nullptr ? kept : &own_) {}

Error MysqlRows::Init() {
  const unsigned int n = mysql_stmt_field_count(stmt_);
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt_);
  if (!layout_->MadeFor(meta, n)) layout_->Make(meta, n);
  if (meta) mysql_free_result(meta);
  if (n > 0 && mysql_stmt_bind_result(stmt_, layout_->binds.data()) != 0) {
    Error err = conn_->StmtError(stmt_);
    broken_ = conn_->Broken();
    return err;
  }
  return {};
}

Result<bool> MysqlRows::Fetch() {
  if (closed_) return false;
  const int rc = mysql_stmt_fetch(stmt_);
  if (rc == MYSQL_NO_DATA) return false;
  if (rc == 1) {
    Error err = conn_->StmtError(stmt_);
    broken_ = conn_->Broken();
    return Fail(err);
  }
  ResultLayout& l = *layout_;
  if (rc == MYSQL_DATA_TRUNCATED) {
    bool grown = false;
    for (size_t i = 0; i < l.binds.size(); ++i) {
      if (!l.errors[i] || l.nulls[i] || l.kinds[i] != Cell::Kind::kText) continue;
      l.bufs[i].resize(l.lengths[i] + 1);
      l.binds[i].buffer = l.bufs[i].data();
      l.binds[i].buffer_length = l.bufs[i].size();
      if (mysql_stmt_fetch_column(stmt_, &l.binds[i], static_cast<unsigned int>(i), 0) != 0) {
        return Fail(conn_->StmtError(stmt_));
      }
      grown = true;
    }
    if (grown && mysql_stmt_bind_result(stmt_, l.binds.data()) != 0) {
      return Fail(conn_->StmtError(stmt_));
    }
  }
  for (size_t i = 0; i < l.binds.size(); ++i) {
    if (l.nulls[i]) {
      l.cells[i] = Cell();
      continue;
    }
    switch (l.kinds[i]) {
      case Cell::Kind::kInt:
        l.cells[i] = Cell::Int(l.nums[i].i);
        break;
      case Cell::Kind::kUint:
        l.cells[i] = Cell::Uint(static_cast<uint64_t>(l.nums[i].i));
        break;
      case Cell::Kind::kDouble:
        l.cells[i] = Cell::Double(l.nums[i].d);
        break;
      case Cell::Kind::kTime: {
        const MYSQL_TIME& t = l.nums[i].t;
        l.cells[i] = Cell::Time(DateTimeParts{
            static_cast<int>(t.year), static_cast<int>(t.month), static_cast<int>(t.day),
            static_cast<int>(t.hour), static_cast<int>(t.minute), static_cast<int>(t.second),
            static_cast<int>(t.second_part)});
        break;
      }
      default:
        l.cells[i] = Cell(
            std::string_view(l.bufs[i].data(), std::min<size_t>(l.lengths[i], l.bufs[i].size())));
    }
  }
  return true;
}

Error MysqlRows::Close() {
  if (closed_) return {};
  closed_ = true;
  // Discards the rest of an unbuffered result so that the connection can run the next statement.
  if (mysql_stmt_free_result(stmt_) != 0) {
    conn_->MarkBroken();
    broken_ = true;
  }
  // Before the statement is free for another query, which reads into the same layout.
  layout_->Shrink();
  conn_->Done(stmt_, owned_);
  return {};
}

class MysqlDriver final : public Driver {
 public:
  Result<std::unique_ptr<Conn>> Open(const Config& cfg, Duration connect_timeout) override {
    return Open(cfg, connect_timeout, Context());
  }

  Result<std::unique_ptr<Conn>> Open(const Config& cfg, Duration connect_timeout,
                                     const Context& ctx) override {
    const unsigned int connect_secs = CeilSeconds(connect_timeout);
    Result<MYSQL*> m = Connect(cfg, connect_secs, CeilSeconds(cfg.Timeout));
    if (!m) return Fail(m.error());
    // The connection holds a descriptor of its socket of its own for its whole life: the client
    // library closes its descriptor when the link fails, and that number may then name any file
    // the process opens next.
    const int fd = mysql_get_socket(*m);
    const int sock = ::fcntl(fd, F_DUPFD_CLOEXEC, fd + 1);
    if (sock < 0) {
      Error err = Error::New(
          fmt::format("holding the database connection's socket failed: {}", std::strerror(errno)));
      mysql_close(*m);
      return Fail(err);
    }
    // Each read is bounded as every statement is, by the read time-out (else by the connect
    // time-out): one that outlasts it leaves the link out of step, lost like any statement's.
    Clock::time_point read_by = cfg.Timeout > Duration::zero() ? Clock::time_point::max()
                                : connect_secs > 0
                                    ? Clock::now() + std::chrono::seconds(connect_secs)
                                    : Clock::time_point::max();
    // The reads are statements of the caller's like any other: they end with its context (the
    // link is cut, as Interrupt cuts it), so that nothing a stop, a time-out or a client that
    // went away gives up on holds a connection of the pool past it.
    if (const std::optional<Clock::time_point> deadline = ctx.Deadline()) {
      read_by = std::min(read_by, *deadline);
    }
    std::function<void()> unwatch = ctx.AfterCancel([sock] { ::shutdown(sock, SHUT_RDWR); });
    Result<LinkEnds> ends = ReadLinkEnds(*m, sock, "CONNECTION_ID()", read_by);
    unwatch();
    Error gone = ctx.Err();
    if (!ends || gone) {
      Error err =
          gone ? gone
               : Errorf("reading where the database connection leads failed: {}", ends.error());
      mysql_close(*m);
      ::close(sock);
      return Fail(err);
    }
    // Without the server's identity (a server or account that refuses or leaves out one of the
    // reads) the connection is used all the same: a statement of it that is given up on is of
    // unknown outcome, and nothing is killed.
    LinkEnds known = std::move(ends).value();
    if (!known.server.empty() && known.client.empty()) {
      known = LinkEnds{};
      known.unknown = "the server does not list the connection";
    }
    return std::unique_ptr<Conn>(std::make_unique<MysqlConn>(*m, cfg, sock, std::move(known)));
  }
};

}  // namespace

std::shared_ptr<Driver> NewMysqlDriver() { return std::make_shared<MysqlDriver>(); }

}  // namespace portix::framework::database::driver
