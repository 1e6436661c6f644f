/*
 * Gives each test binary its own database on the shared MariaDB. Get creates it once per prefix;
 * Create drops any leftover of that name, creates it, runs the schema's .sql files in name order
 * and records its tables. Reset empties those tables and reloads the fixture files. The instances
 * live in a static map, so the destructor drops the databases when the process exits. Helpers
 * build configurations, register the ODBC route to the server, split SQL files and count the
 * statements running in one database.
 */
#include "test/support/test_database.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "core-framework/middleware/database/driver.h"

namespace portix::test {

namespace db = framework::database;

namespace {

// An unset variable gives an empty text without failing a test, so Create can report the missing
// variable as its own Error.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string MariaDbOdbcConnectionString(const db::Config& c) {
  using db::driver::OdbcQuote;
  // Doubled braces are fmt's escape for literal ones, and each value passes through OdbcQuote.
  return fmt::format(
      "DRIVER={{MariaDB Unicode}};SERVER={};PORT={};DATABASE={};UID={};PWD={};OPTION=2;"
      "CHARSET=utf8mb4;",
      OdbcQuote(c.Host), c.Port, OdbcQuote(c.Database), OdbcQuote(c.Username),
      OdbcQuote(c.Password));
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

void RegisterOdbcMariaDb() {
  static std::once_flag once;
  // call_once makes concurrent callers register the driver exactly once.
  std::call_once(once, [] {
    db::driver::Register(std::string(kOdbcMariaDbDriver),
                         db::driver::NewOdbcDriver(&MariaDbOdbcConnectionString));
  });
}

// A statement ends at a line whose trimmed text ends in ';', so a ';' inside a line does not
// split. "-- c\nINSERT a;\nINSERT b;\nx" gives "INSERT a", "INSERT b" and "x", and the
// unterminated rest is kept as the last statement.
std::vector<std::string> SplitSqlStatements(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    const std::string t = Trim(line);
    if (t.starts_with("--")) continue;
    current += line;
    current += '\n';
    if (!t.empty() && t.back() == ';') {
      std::string stmt = Trim(current);
      // Trim left the ';' as the last character; a lone ';' leaves nothing and is skipped.
      stmt.pop_back();
      if (!Trim(stmt).empty()) out.push_back(std::move(stmt));
      current.clear();
    }
  }
  if (std::string rest = Trim(current); !rest.empty()) out.push_back(std::move(rest));
  return out;
}

TestDatabase* TestDatabase::Get(std::string_view prefix, std::string_view schema_dir) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<TestDatabase>, std::less<>> all;
  std::lock_guard lock(mu);
  // A prefix seen before returns the same database, whatever `schema_dir` is passed now. A failed
  // creation is not stored, so a later call tries again.
  if (auto it = all.find(prefix); it != all.end()) return it->second.get();
  // new rather than make_unique, which cannot reach the private constructor.
  auto t = std::unique_ptr<TestDatabase>(new TestDatabase);
  // For example, the prefix "portix" in process 4321 gives portix_4321.
  t->name_ = fmt::format("{}_{}", prefix, ::getpid());
  t->schema_dir_ = std::string(schema_dir);
  if (Error err = t->Create()) {
    ADD_FAILURE() << "test database " << t->name_ << ": " << err.message();
    return nullptr;
  }
  TestDatabase* raw = t.get();
  all.emplace(std::string(prefix), std::move(t));
  // Dropped at exit through the map's destruction.
  return raw;
}

db::Config TestDatabase::Config(std::string_view driver) const {
  db::Config c = server_;
  c.Driver = std::string(driver);
  c.Database = name_;
  return c;
}

// Only the address and the read time-out change; the account and the database stay those of `cfg`.
db::Config ThroughPort(db::Config cfg, int port, Duration timeout) {
  cfg.Host = "127.0.0.1";
  cfg.Port = static_cast<uint16_t>(port);
  cfg.Timeout = timeout;
  return cfg;
}

Result<std::shared_ptr<db::DB>> TestDatabase::Open(std::string_view driver) const {
  if (driver == kOdbcMariaDbDriver) RegisterOdbcMariaDb();
  db::Config c = Config(driver);
  c.Conn.Idle = 4;
  c.Conn.Maximum = 8;
  return db::NewDatabase(&c);
}

Error TestDatabase::Create() {
  const char* required[] = {"PORTIX_TEST_MYSQL_HOST", "PORTIX_TEST_MYSQL_PORT",
                            "PORTIX_TEST_MYSQL_USER"};
  // The password and the default database may be empty, so only these three are required.
  for (const char* name : required) {
    if (Env(name).empty()) {
      return Error::New(
          fmt::format("environment variable {} is not set: run `scripts/services start` and export "
                      "build/test-services.env (scripts/test does both)",
                      name));
    }
  }
  server_.Host = Env("PORTIX_TEST_MYSQL_HOST");
  // stoi throws, rather than returning an Error, on a port that is not a number.
  server_.Port = static_cast<uint16_t>(std::stoi(Env("PORTIX_TEST_MYSQL_PORT")));
  server_.Username = Env("PORTIX_TEST_MYSQL_USER");
  server_.Password = Env("PORTIX_TEST_MYSQL_PASSWORD");
  server_.Database = Env("PORTIX_TEST_MYSQL_DATABASE");
  server_.Conn.Idle = 1;
  server_.Conn.Maximum = 2;

  // The admin pool first drops any leftover of the same name, such as one from an earlier process
  // with the same id, and ignores that failure; then it creates this database.
  Result<std::shared_ptr<db::DB>> admin = db::NewDatabase(&server_);
  if (!admin) return admin.error();
  const Context ctx;
  // The name is made here from a fixed prefix and the process id; identifiers cannot be bound.
  (void)(*admin)->ExecContext(ctx, fmt::format("DROP DATABASE IF EXISTS `{}`", name_));
  if (Result<db::ExecResult> r = (*admin)->ExecContext(
          ctx, fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4 COLLATE "
                           "utf8mb4_general_ci",
                           name_));
      !r) {
    return r.error();
  }
  Result<std::shared_ptr<db::DB>> conn = Open("mysql");
  if (!conn) return conn.error();
  std::vector<std::string> files;
  // This iterator throws if the schema directory cannot be opened.
  for (const auto& e : std::filesystem::directory_iterator(schema_dir_)) {
    if (e.path().extension() == ".sql") files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) return Error::New("no .sql files in " + schema_dir_);
  for (const std::string& f : files) PORTIX_RETURN_IF_ERROR(RunFile(**conn, f));
  Result<std::unique_ptr<db::Rows>> rows = (*conn)->QueryxContext(ctx, "SHOW TABLES");
  if (!rows) return rows.error();
  std::string table;
  // Scan writes into `table`, which is copied into tables_ before the next row overwrites it.
  db::Dest dest[] = {&table};
  while ((*rows)->Next()) {
    PORTIX_RETURN_IF_ERROR((*rows)->Scan(dest));
    tables_.push_back(table);
  }
  // Err reports an error that ended the row loop early; tables_ then holds the rows read so far.
  return (*rows)->Err();
}

Error TestDatabase::RunFile(db::DB& conn, const std::string& path) const {
  std::ifstream in(path);
  if (!in) return Error::New("cannot read " + path);
  std::stringstream buf;
  buf << in.rdbuf();
  for (const std::string& stmt : SplitSqlStatements(buf.str())) {
    if (Result<db::ExecResult> r = conn.ExecContext(Context(), stmt); !r) {
      return Errorf("{}: {}", std::filesystem::path(path).filename().string(), r.error());
    }
  }
  return {};
}

Error TestDatabase::Reset() const {
  Result<std::shared_ptr<db::DB>> conn = Open("mysql");
  if (!conn) return conn.error();
  for (const std::string& t : tables_) {
    // DELETE keeps the schema and empties the tables in the order SHOW TABLES listed them.
    if (Result<db::ExecResult> r =
            (*conn)->ExecContext(Context(), fmt::format("DELETE FROM `{}`", t));
        !r) {
      return r.error();
    }
  }
  for (const auto& e : std::filesystem::directory_iterator(schema_dir_)) {
    const std::string name = e.path().filename().string();
    // Fixture files are those whose name holds "fixtures", reloaded in the order the directory
    // yields them.
    if (e.path().extension() == ".sql" && name.find("fixtures") != std::string::npos) {
      PORTIX_RETURN_IF_ERROR(RunFile(**conn, e.path().string()));
    }
  }
  return {};
}

int64_t RunningStatements(db::ExtContext& on, std::string_view database, std::string_view marker) {
  int64_t n = -1;
  db::Dest d[] = {&n};
  // The process list shows a statement's text from the moment its preparation begins, with the
  // command "Prepare" (MariaDB 10.x, MySQL 5.7 and 8.0 alike): a preparation has run nothing yet,
  // and a link cut then leaves nothing on the server. A statement runs under the command
  // "Execute" (a prepared one) or "Query" (a plain one), and shows "Killed" until a KILL has
  // ended it.
  Error err =
      on.QueryRowxContext(Context(),
                          "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ? "
                          "AND LOCATE(?, INFO) > 0 AND COMMAND IN ('Query', 'Execute', "
                          "'Killed') AND ID <> CONNECTION_ID()",
                          {std::string(database), std::string(marker)})
          .Scan(d);
  // EXPECT rather than ASSERT: a failed count marks the test failed but lets it go on with -1.
  EXPECT_TRUE(err.ok()) << "counting the statements running in " << database << ": "
                        << err.message();
  return err ? -1 : n;
}

TestDatabase::~TestDatabase() {
  if (name_.empty()) return;
  db::Config c = server_;
  // A short time-out keeps process exit from hanging on an unreachable server; any error is
  // ignored, as no test is left to fail.
  c.Timeout = std::chrono::seconds(5);
  if (Result<std::shared_ptr<db::DB>> admin = db::NewDatabase(&c)) {
    (void)(*admin)->ExecContext(Context(), fmt::format("DROP DATABASE IF EXISTS `{}`", name_));
  }
}

}  // namespace portix::test
