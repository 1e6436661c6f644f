/*
 * Runs a private MariaDB server as a child process for tests. The constructor makes a unique
 * temporary folder, Install builds the system tables in it and picks a port, Start launches the
 * server and polls until it answers, and Stop or Kill end it. Statements reach the server only
 * through the mariadb command-line client over the folder's socket, run by the shell, with success
 * read from its exit status.
 */
#include "test/support/mariadb_server.h"

#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "test/support/service_config.h"

namespace portix::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

MariaDbServer::MariaDbServer(std::string buffer_pool) : buffer_pool_(std::move(buffer_pool)) {
  char tmpl[] = "/tmp/portix-mariadb-XXXXXX";
  // When mkdtemp fails, dir_ stays empty and Install returns false.
  if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
}

MariaDbServer::~MariaDbServer() {
  Kill();
  if (!dir_.empty() && std::getenv("PORTIX_TEST_KEEP") == nullptr) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

bool MariaDbServer::Install() {
  if (dir_.empty()) return false;
  port_ = FreeLoopbackPort();
  // A temporary folder of its own: servers that share /tmp can remove each other's temporary
  // tables while the system tables are being built.
  std::error_code ec;
  fs::create_directories(dir_ + "/tmp", ec);
  const std::string cmd = fmt::format(
      "mariadb-install-db --no-defaults --user=root --datadir={0}/data --tmpdir={0}/tmp "
      "--auth-root-authentication-method=normal --skip-test-db >{0}/install.log 2>&1",
      dir_);
  // With no free port, the install command is not run at all.
  return port_ > 0 && std::system(cmd.c_str()) == 0;
}

std::string MariaDbServer::InstallLog() const {
  std::ifstream in(dir_ + "/install.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool MariaDbServer::Start() {
  ProcessOptions o;
  o.path = fs::exists("/usr/sbin/mariadbd") ? "/usr/sbin/mariadbd" : "/usr/bin/mariadbd";
  o.args = {"--no-defaults",
            "--user=root",
            "--datadir=" + dir_ + "/data",
            "--tmpdir=" + dir_ + "/tmp",
            "--socket=" + dir_ + "/sock",
            fmt::format("--port={}", port_),
            "--bind-address=127.0.0.1",
            "--pid-file=" + dir_ + "/pid",
            "--skip-name-resolve",
            "--skip-log-bin",
            "--innodb-buffer-pool-size=" + buffer_pool_,
            "--character-set-server=utf8mb4"};
  o.env = {{"PATH", "/usr/sbin:/usr/bin:/bin"}};
  Result<std::unique_ptr<Process>> p = Process::Start(o);
  if (!p) return false;
  proc_ = std::move(*p);
  // The loop makes up to 300 tries 100 ms apart, about 30 s plus the time each client call takes,
  // and the probe goes through the socket. A Wait that succeeds at once, read as in Stop, makes
  // Start give up without the remaining tries.
  for (int i = 0; i < 300; ++i) {
    if (Sql("SELECT 1")) return true;
    if (proc_->Wait(0ms)) return false;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

void MariaDbServer::Stop() {
  // Without a server this does nothing, and so does Kill, so either may be called again.
  if (proc_ == nullptr) return;
  (void)proc_->Signal(SIGTERM);
  if (!proc_->Wait(30s)) (void)proc_->Signal(SIGKILL);
  proc_->Wait(10s);
  proc_.reset();
}

void MariaDbServer::Kill() {
  if (proc_ == nullptr) return;
  (void)proc_->Signal(SIGKILL);
  proc_->Wait(10s);
  proc_.reset();
}

bool MariaDbServer::Sql(std::string_view statements, std::string_view database,
                        std::string_view input, std::string_view out) const {
  std::string cmd =
      fmt::format("mariadb --no-defaults --socket={}/sock -uroot {} ", dir_, database);
  // Empty statements and input are left out, so a call with only `input` feeds that file to the
  // client's standard input. Both output and errors go to `out`.
  if (!statements.empty()) cmd += fmt::format("-e \"{}\" ", statements);
  if (!input.empty()) cmd += fmt::format("< '{}' ", input);
  cmd += fmt::format(">{} 2>&1", out);
  return std::system(cmd.c_str()) == 0;
}

bool MariaDbServer::LoadSchema(std::string_view database, std::string_view schema_dir) const {
  if (!Sql(fmt::format("DROP DATABASE IF EXISTS {0}; CREATE DATABASE {0} CHARACTER SET utf8mb4",
                       database))) {
    return false;
  }
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(schema_dir, ec)) {
    if (e.path().extension() == ".sql") files.push_back(e.path());
  }
  if (ec || files.empty()) return false;
  // Sorting the paths gives name order, such as 01_tables.sql before 02_data.sql. A failing file
  // stops the load with the earlier files already applied.
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) {
    if (!Sql("", database, f.string())) return false;
  }
  return true;
}

// Empty once Stop or Kill has released the process.
std::string MariaDbServer::Log() const { return proc_ ? proc_->Stderr() : std::string(); }

}  // namespace portix::test
