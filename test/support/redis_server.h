#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "test/support/service_config.h"

namespace portix::test {

// A private redis-server (or redis-sentinel) child process on a free loopback port, in a
// directory of its own. The destructor stops it (SIGKILL after a grace period) and removes the
// directory. Start() fails the current test (ADD_FAILURE) and returns nullptr when the server
// does not answer PING within a few seconds.
class RedisProcess {
 public:
  ~RedisProcess();
  RedisProcess(const RedisProcess&) = delete;
  RedisProcess& operator=(const RedisProcess&) = delete;

  // A plain server; `extra` are further command-line options ("--cluster-enabled", "yes").
  static std::unique_ptr<RedisProcess> StartServer(std::vector<std::string> extra = {});
  // A sentinel that monitors `master_addr` ("host:port") as `master_name` with a quorum of 1 and
  // short failure detection, so failovers finish within a few seconds.
  static std::unique_ptr<RedisProcess> StartSentinel(const std::string& master_name,
                                                     const std::string& master_addr);

  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& dir() const { return dir_; }
  // Stops the process now (idempotent).
  void Stop();
  // Stops the process if it runs and starts it again with the same options on the same port.
  // Without persistence it comes back empty. False (and a test failure) when it does not answer.
  bool Restart();

 private:
  RedisProcess() = default;
  static std::unique_ptr<RedisProcess> Launch(std::vector<std::string> argv, std::string dir,
                                              int port);
  // Starts argv_ and waits until it answers on port_.
  bool Spawn();

  std::vector<std::string> argv_;

  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

// A cluster of `masters` private nodes (no replicas) that owns all 16384 slots.
class RedisCluster {
 public:
  static std::unique_ptr<RedisCluster> Start(int masters = 3);
  std::vector<std::string> addrs() const;
  // "a,b,c" as the `host` setting takes it.
  std::string HostList() const;
  RedisProcess& node(size_t i) { return *nodes_[i]; }
  size_t size() const { return nodes_.size(); }

 private:
  std::vector<std::unique_ptr<RedisProcess>> nodes_;
};

// Runs redis-cli with `args` against `addr`; returns its standard output (trailing newline
// removed), or an empty text when it could not run.
std::string RedisCli(const std::string& addr, const std::vector<std::string>& args);

}  // namespace portix::test
