#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/error.h"

namespace portix::test {

// How to start a child process.
struct ProcessOptions {
  std::string path;               // the executable
  std::vector<std::string> args;  // arguments after the program name
  std::string dir;                // working directory; empty keeps the test's own
  // Environment: the test's own when inherit_env, then `env` on top of it.
  bool inherit_env = false;
  std::map<std::string, std::string> env;
  // When not negative: the child's standard output (the descriptor stays the caller's), which
  // is then not captured.
  int stdout_fd = -1;
  // Standard descriptors (0, 1, 2) the child starts with closed; a closed one is not captured.
  std::vector<int> closed;
};

// A child process for black-box tests: its standard output and error are captured, it can be
// signalled and waited for with a bound, and it is killed and reaped when the object goes away.
// The child starts with no blocked signals and default dispositions for SIGINT and SIGTERM,
// whatever the test process has set. Thread-safe.
class Process {
 public:
  static Result<std::unique_ptr<Process>> Start(const ProcessOptions& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  Error Signal(int sig);
  // The exit status (128 + signal number when a signal ended it), or nullopt while it still
  // runs after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Waits until the captured output contains `needle`; false after `timeout` or when the
  // stream ended without it.
  bool WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout);
  bool WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout);
  // Output captured so far (complete once Wait has returned a status).
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  struct Stream {
    int fd = -1;
    std::string data;
    bool closed = false;
    std::thread reader;
  };
  Process() = default;
  void Read(Stream& s);
  bool WaitFor(const Stream& s, std::string_view needle, std::chrono::milliseconds timeout);
  void JoinReaders();

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Stream out_;
  Stream err_;
};

}  // namespace portix::test
