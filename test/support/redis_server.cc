/*
 * Runs private redis-server and redis-sentinel child processes for tests. Launch records the
 * argument list, directory and port, and Spawn starts the program with posix_spawnp, with its
 * output appended to stdout.log in that directory. Spawn then polls with redis-cli PING until the
 * program answers or exits. Stop asks with SIGTERM and escalates to SIGKILL; Restart stops and
 * spawns again with the same arguments. RedisCluster starts several cluster-enabled servers, joins
 * them with redis-cli --cluster create and waits until every node reports the cluster ready.
 * RedisCli runs redis-cli and returns its trimmed standard output.
 */
#include "test/support/redis_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace portix::test {
namespace {

std::string MakeTempDir(const char* stem) {
  std::string pattern = (std::filesystem::temp_directory_path() / stem).string() + ".XXXXXX";
  // mkdtemp replaces the six X in place; an empty text means the directory could not be made.
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// Up and serving: PONG, or the refusal of a server that wants a password first.
bool Answers(int port) {
  std::string out = RedisCli("127.0.0.1:" + std::to_string(port), {"PING"});
  return out == "PONG" || out.starts_with("NOAUTH");
}

int BindLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname reads the chosen one back. The socket is closed
  // afterwards, so the port is only known to have been free, not held; 0 means binding failed.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof(addr);
  int got = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    got = ntohs(addr.sin_port);
  }
  close(fd);
  return got;
}

// A free port whose cluster bus port (port + 10000) is free as well.
int FreeClusterPort() {
  for (int i = 0; i < 1000; ++i) {
    int port = BindLoopback(0);
    // Port 40000 passes when 50000 binds too; 60000 is refused outright because its bus port 70000
    // exceeds 65535.
    if (port > 0 && port + 10000 <= 65535 && BindLoopback(port + 10000) == port + 10000) {
      return port;
    }
  }
  return 0;
}

}  // namespace

std::string RedisCli(const std::string& addr, const std::vector<std::string>& args) {
  size_t colon = addr.rfind(':');
  std::vector<std::string> argv{"redis-cli", "-h", addr.substr(0, colon), "-p",
                                addr.substr(colon + 1)};
  argv.insert(argv.end(), args.begin(), args.end());
  int pipefd[2];
  if (pipe(pipefd) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "redis-cli", &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The write end is closed in the parent so that read returns 0 once redis-cli exits; the child
  // is reaped only after that.
  close(pipefd[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
  }
  close(pipefd[0]);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

RedisProcess::~RedisProcess() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void RedisProcess::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // SIGTERM comes first, polled every 20 ms for up to 100 rounds (about 2 s), then SIGKILL and a
  // blocking wait.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::unique_ptr<RedisProcess> RedisProcess::Launch(std::vector<std::string> argv, std::string dir,
                                                   int port) {
  std::unique_ptr<RedisProcess> p(new RedisProcess());
  p->argv_ = std::move(argv);
  p->dir_ = std::move(dir);
  p->port_ = port;
  if (!p->Spawn()) return nullptr;
  return p;
}

bool RedisProcess::Spawn() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string log = dir_ + "/stdout.log";
  // O_APPEND keeps the log of earlier runs when Restart spawns again into the same directory;
  // stderr is a duplicate of this descriptor.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> cargv;
  for (std::string& a : argv_) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int rc = posix_spawnp(&pid_, argv_[0].c_str(), &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself rather than setting errno, hence strerror(rc).
  if (rc != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << argv_[0] << ": " << strerror(rc);
    return false;
  }
  // Up to 250 polls 20 ms apart (about 5 s), ending early when the child has already exited.
  for (int i = 0; i < 250; ++i) {
    if (Answers(port_)) return true;
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << argv_[0] << " did not answer on port " << port_ << " (see " << log << ")";
  return false;
}

bool RedisProcess::Restart() {
  Stop();
  return Spawn();
}

std::unique_ptr<RedisProcess> RedisProcess::StartServer(std::vector<std::string> extra) {
  std::string dir = MakeTempDir("portix-redis");
  // Cluster mode needs the bus port free as well, so the port comes from FreeClusterPort.
  bool cluster = std::find(extra.begin(), extra.end(), "--cluster-enabled") != extra.end();
  int port = cluster ? FreeClusterPort() : FreeLoopbackPort();
  // --daemonize no keeps the server in the spawned process, so pid_ is the process Stop signals
  // and reaps; --save "" and --appendonly no leave nothing on disk to restore.
  std::vector<std::string> argv{
      "redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1",   "--dir", dir,
      "--save",       "",       "--appendonly",       "no",     "--daemonize", "no"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return Launch(std::move(argv), std::move(dir), port);
}

std::unique_ptr<RedisProcess> RedisProcess::StartSentinel(const std::string& master_name,
                                                          const std::string& master_addr) {
  std::string dir = MakeTempDir("portix-sentinel");
  int port = FreeLoopbackPort();
  size_t colon = master_addr.rfind(':');
  std::string conf = dir + "/sentinel.conf";
  {
    std::ofstream out(conf);
    // A quorum of 1 lets the single sentinel decide a failover alone; the master is judged down
    // after 1000 ms.
    out << "port " << port << "\n"
        << "bind 127.0.0.1\n"
        << "dir " << dir << "\n"
        << "sentinel monitor " << master_name << " " << master_addr.substr(0, colon) << " "
        << master_addr.substr(colon + 1) << " 1\n"
        << "sentinel down-after-milliseconds " << master_name << " 1000\n"
        << "sentinel failover-timeout " << master_name << " 5000\n"
        << "sentinel parallel-syncs " << master_name << " 1\n";
  }
  return Launch({"redis-sentinel", conf}, std::move(dir), port);
}

std::unique_ptr<RedisCluster> RedisCluster::Start(int masters) {
  auto cluster = std::make_unique<RedisCluster>();
  std::vector<std::string> create{"--cluster", "create"};
  for (int i = 0; i < masters; ++i) {
    auto node =
        RedisProcess::StartServer({"--cluster-enabled", "yes", "--cluster-node-timeout", "5000"});
    // Nodes already started belong to `cluster` and are stopped when it is destroyed on this
    // return.
    if (!node) return nullptr;
    create.push_back(node->addr());
    cluster->nodes_.push_back(std::move(node));
  }
  create.insert(create.end(), {"--cluster-replicas", "0", "--cluster-yes"});
  // The output is ignored; the loop below judges whether the cluster formed.
  RedisCli(cluster->nodes_[0]->addr(), create);
  // Every node must see all slots covered before commands are routed.
  for (int i = 0; i < 250; ++i) {
    bool ok = true;
    for (auto& node : cluster->nodes_) {
      std::string info = RedisCli(node->addr(), {"CLUSTER", "INFO"});
      if (info.find("cluster_state:ok") == std::string::npos) ok = false;
    }
    if (ok) return cluster;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "the test cluster did not reach cluster_state:ok";
  return nullptr;
}

std::vector<std::string> RedisCluster::addrs() const {
  std::vector<std::string> out;
  for (const auto& n : nodes_) out.push_back(n->addr());
  return out;
}

std::string RedisCluster::HostList() const {
  std::string out;
  for (const auto& n : nodes_) {
    if (!out.empty()) out += ",";
    out += n->addr();
  }
  return out;
}

}  // namespace portix::test
