#pragma once

// Hostile peers on loopback for tests of remote clients and probes.

#include <atomic>
#include <string>
#include <thread>

namespace portix::test {

// A TCP port that accepts connections and never says a word: the kernel completes every
// handshake into the listen queue, and nobody reads or writes. Stands for a server that hangs
// (a database that never greets, an HTTP server that never answers).
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// An HTTP server that answers every request with `status` and a body that never ends (no
// length, filler written as fast as the client takes it) until the client goes away.
class EndlessAnswerPeer {
 public:
  explicit EndlessAnswerPeer(int status);
  ~EndlessAnswerPeer();
  EndlessAnswerPeer(const EndlessAnswerPeer&) = delete;
  EndlessAnswerPeer& operator=(const EndlessAnswerPeer&) = delete;

  std::string Address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Requests whose answer was begun.
  int Answered() const { return answered_; }

 private:
  void Serve(int fd);

  const int status_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

}  // namespace portix::test
