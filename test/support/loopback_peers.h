#pragma once

// Hostile peers on loopback for tests of remote clients and probes.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// A TCP relay from a loopback port of its own to a server's loopback port, whose target can move,
// as a virtual address moved to another server (or a promoted standby) does: links made after
// MoveTo lead to the new target, and links made before go silent. A silent link relays nothing
// more either way and both its ends stay open until the relay goes away, so neither the client
// nor the old server learns that the other is gone.
class LoopbackProxy {
 public:
  explicit LoopbackProxy(int target_port);
  ~LoopbackProxy();
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;

  int port() const { return port_; }
  // New links go to `target_port`; once this returns, every earlier link is silent.
  void MoveTo(int target_port);

 private:
  struct Link {
    int client;
    int server;
    int generation;  // the target's generation it was made under
  };
  void Run();
  void Wake();

  int fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable moved_;
  int target_port_;          // guarded by mu_
  int generation_ = 0;       // guarded by mu_; counts the moves
  int silenced_ = 0;         // guarded by mu_; links of earlier generations are silent
  bool stop_ = false;        // guarded by mu_
  std::vector<int> silent_;  // ends of silent links, closed at destruction (relay thread only)
  std::thread thread_;
};

}  // namespace portix::test
