#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core-framework/middleware/database/config.h"
#include "core-framework/middleware/database/database.h"
#include "pkg/base/error.h"

namespace portix::test {

// The driver name under which tests reach the test MariaDB through MariaDB's ODBC driver
// ("MariaDB Unicode"), with OPTION=2 so that affected rows count matched rows as DM8 does.
inline constexpr std::string_view kOdbcMariaDbDriver = "odbc-mariadb";
// Registers kOdbcMariaDbDriver (once), for tests that open pools on servers of their own.
void RegisterOdbcMariaDb();

// A database of this test binary's own on the shared test MariaDB (PORTIX_TEST_MYSQL_*), created
// from scripts/schema/*.sql on first use and dropped when the process exits. Its name is
// `prefix` followed by the process id, so test binaries can run in parallel.
class TestDatabase {
 public:
  // The process's test database for `prefix`; fails the calling test (and returns null) when
  // the server variables are missing or the database cannot be created.
  static TestDatabase* Get(std::string_view prefix, std::string_view schema_dir
#ifdef PORTIX_SOURCE_DIR
                                                    = PORTIX_SOURCE_DIR "/scripts/schema"
#endif
  );

  const std::string& name() const { return name_; }
  // Settings that reach this database with the driver "mysql" (or kOdbcMariaDbDriver).
  framework::database::Config Config(std::string_view driver = "mysql") const;
  // Opens a pool on this database through `driver` ("mysql" or kOdbcMariaDbDriver).
  Result<std::shared_ptr<framework::database::DB>> Open(std::string_view driver = "mysql") const;
  // Empties every table and loads the fixtures again (root organization, counter rows).
  Error Reset() const;

  ~TestDatabase();

 private:
  TestDatabase() = default;
  Error Create();
  Error RunFile(framework::database::DB& db, const std::string& path) const;

  std::string name_;
  std::string schema_dir_;
  framework::database::Config server_;
  std::vector<std::string> tables_;
};

// `cfg` with the server reached at 127.0.0.1:`port` (a relay or proxy in front of it) and the read
// time-out `timeout`.
framework::database::Config ThroughPort(framework::database::Config cfg, int port,
                                        Duration timeout);

// Statements of the database `database` that run on the server `on` reaches and whose text holds
// `marker`, the asking statement not counted: executed (or being ended by a KILL), not those
// still being prepared, which have run nothing yet. Tests share the server: each counts only what
// runs in its own database. -1, and a failure of the calling test, when the count cannot be read.
int64_t RunningStatements(framework::database::ExtContext& on, std::string_view database,
                          std::string_view marker);

// Splits an SQL file into statements at ";" ending a line; "--" comment lines are dropped.
std::vector<std::string> SplitSqlStatements(std::string_view text);

}  // namespace portix::test
