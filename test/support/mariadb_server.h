#pragma once

// A private MariaDB server for tests and benchmarks that stop, kill or restart their database:
// its own data directory in a temporary folder, its own free loopback port, root through its
// own socket. The destructor kills the server and removes the folder.

#include <memory>
#include <string>
#include <string_view>

#include "test/support/process.h"

namespace portix::test {

class MariaDbServer {
 public:
  // `buffer_pool` is the InnoDB buffer pool size ("64M").
  explicit MariaDbServer(std::string buffer_pool = "64M");
  ~MariaDbServer();
  MariaDbServer(const MariaDbServer&) = delete;
  MariaDbServer& operator=(const MariaDbServer&) = delete;

  // Creates the data directory and picks the port; false on failure (see InstallLog()).
  bool Install();
  std::string InstallLog() const;
  // Starts the server on the data directory and port and waits (up to 30 s) until it answers.
  bool Start();
  // Stops the server as an administrator would (SIGTERM, SIGKILL after 30 s).
  void Stop();
  // Ends the server at once, as a crash would.
  void Kill();

  // Runs statements (or the SQL file `input`) as root through the socket; the client's output
  // goes to `out`.
  bool Sql(std::string_view statements, std::string_view database = "", std::string_view input = "",
           std::string_view out = "/dev/null") const;
  // Creates `database` afresh and loads every .sql file of `schema_dir` in name order.
  bool LoadSchema(std::string_view database, std::string_view schema_dir) const;

  // What the server wrote on standard error so far.
  std::string Log() const;
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string buffer_pool_;
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

}  // namespace portix::test
