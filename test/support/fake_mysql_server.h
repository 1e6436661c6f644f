#pragma once

// A listener on a free loopback port that speaks just enough of the MySQL client/server protocol
// to see what a client asks for when it logs in: it greets each connection as a server that
// offers every capability a client may request (LOCAL INFILE included), reads the client's
// handshake answer, records the capability flags in it and refuses the login.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace portix::test {

// The capability bit with which a client offers to send local files (LOAD DATA LOCAL INFILE).
inline constexpr uint32_t kClientLocalFiles = 0x80;
// The capability bit of the 4.1 protocol, which every current client sets.
inline constexpr uint32_t kClientProtocol41 = 0x200;

class FakeMysqlServer {
 public:
  // Starts listening at once; port() is 0 when no socket could be opened.
  FakeMysqlServer();
  ~FakeMysqlServer();
  FakeMysqlServer(const FakeMysqlServer&) = delete;
  FakeMysqlServer& operator=(const FakeMysqlServer&) = delete;

  int port() const { return port_; }
  // The capability flags of the handshake answers received so far, waiting up to `timeout` until
  // there is at least one.
  std::vector<uint32_t> Answers(std::chrono::milliseconds timeout);

 private:
  void Serve();
  void Answer(int fd);

  int listen_fd_ = -1;
  int stop_fds_[2] = {-1, -1};
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint32_t> answers_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace portix::test
