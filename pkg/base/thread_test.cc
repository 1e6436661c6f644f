// Named thread starts, and starts that fail as at the thread limit.
//
// This binary refuses thread starts on request (test/support/refused_threads.h), as
// pthread_create does at the thread limit.

#include "pkg/base/thread.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <string>

#include "test/support/refused_threads.h"

namespace portix {
namespace {

// What the process writes to standard error while the object lives.
class CapturedStderr {
 public:
  // Flushes stdio's buffer first, so that text already written is not caught in the file. Keeps a
  // duplicate of the real standard error to put back, has mkstemp fill in the X's of path_ and
  // open the file, then makes that file descriptor 2.
  CapturedStderr() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    std::snprintf(path_, sizeof path_, "/tmp/thread_test_XXXXXX");
    file_ = ::mkstemp(path_);
    ::dup2(file_, STDERR_FILENO);
  }
  // Puts standard error back (nothing is done when Text already did) before the file is closed and
  // removed.
  ~CapturedStderr() {
    Restore();
    ::close(file_);
    ::unlink(path_);
  }
  // Puts standard error back first, so nothing more lands in the file. It then reads from offset 0
  // with pread, because the writes through descriptor 2 left the file offset at the end, and pread
  // does not move it.
  std::string Text() {
    Restore();
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(file_, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  // saved_ is set to -1 after the first call, so Text and then the destructor put standard error
  // back only once.
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  // Holds the 23-byte template "/tmp/thread_test_XXXXXX" and its NUL.
  char path_[32];
  int file_ = -1;
  int saved_ = -1;
};

// The second case shows the cut: only the first 15 bytes, "a-name-longer-t", are shown. The
// 16-byte buffer holds them and the NUL.
TEST(StartThreadTest, RunsUnderItsName) {
  struct Case {
    std::string name;
    std::string shown;
  };
  for (const Case& c : {Case{"lock-expiry", "lock-expiry"},
                        Case{"a-name-longer-than-the-kernel-keeps", "a-name-longer-t"}}) {
    SCOPED_TRACE(c.name);
    std::promise<std::string> seen;
    ASSERT_TRUE(StartThread(c.name, [&] {
                  char name[16] = {};
                  ::pthread_getname_np(::pthread_self(), name, sizeof name);
                  seen.set_value(name);
                }).ok());
    EXPECT_EQ(seen.get_future().get(), c.shown);
  }
}

// Both overloads are refused inside the scope: neither lambda runs, and the joinable overload
// leaves `joinable` empty. The limit text is read once starts are allowed again, and it reads the
// same RLIMIT_NPROC that the errors named.
TEST(StartThreadTest, ARefusedStartIsAnErrorNamingTheThreadAndTheLimit) {
  std::atomic<bool> ran{false};
  Error err;
  std::thread joinable;
  Error joinable_err;
  {
    test::ThreadStartsRefused no_threads;
    err = StartThread("http-reaper", [&] { ran = true; });
    joinable_err = StartThread(
        "sql-watcher", [&] { ran = true; }, &joinable);
  }
  EXPECT_FALSE(ran.load());
  EXPECT_FALSE(joinable.joinable());
  const std::string limit = ThreadLimitText();
  EXPECT_NE(limit.find("(RLIMIT_NPROC)"), std::string::npos) << limit;
  EXPECT_EQ(err.message(),
            "thread http-reaper could not be started: Resource temporarily "
            "unavailable (" +
                limit + ")");
  EXPECT_EQ(joinable_err.message(),
            "thread sql-watcher could not be started: Resource "
            "temporarily unavailable (" +
                limit + ")");
}

// ReportThreadNotStarted keeps the names it has reported for the whole process, so this test
// relies on neither name having failed earlier in the binary. Three refusals of each name give one
// line each, in the order of their first failure. The start after the scope succeeds and writes
// nothing.
TEST(StartThreadTest, AThreadThatCannotStartIsNamedOnceOnStandardError) {
  CapturedStderr captured;
  {
    test::ThreadStartsRefused no_threads;
    // Tried on every use: named the first time only, each name once.
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(StartThreadOrReport(
          "http-watchdog", [] {}, "no lane gets more threads"));
      EXPECT_FALSE(StartThreadOrReport(
          "metrics-report", [] {}, "metrics are not reported"));
    }
  }
  EXPECT_TRUE(StartThreadOrReport(
      "http-watchdog", [] {}, "no lane gets more threads"));
  const std::string limit = ThreadLimitText();
  EXPECT_EQ(captured.Text(),
            "thread http-watchdog could not be started: Resource temporarily unavailable (" +
                limit + "): no lane gets more threads\n" +
                "thread metrics-report could not be started: Resource temporarily unavailable (" +
                limit + "): metrics are not reported\n");
}

}  // namespace
}  // namespace portix
