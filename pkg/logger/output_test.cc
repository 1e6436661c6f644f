#include "pkg/logger/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test/support/refused_threads.h"

namespace portix::logger {
namespace {

using namespace std::chrono_literals;

// `n` copies of `c` ended by a newline.
std::string Line(size_t n, char c) {
  std::string line(n + 1, c);
  line.back() = '\n';
  return line;
}

// A pipe whose reading end is drained by a thread of its own, slowly when asked.
class Pipe {
 public:
  explicit Pipe(std::chrono::microseconds pause = 0us) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_ = fds[0];
    write_ = fds[1];
    pause_ = pause;
  }
  ~Pipe() {
    CloseWriting();
    if (reader_.joinable()) reader_.join();
    ::close(read_);
  }
  int fd() const { return write_; }
  // Bytes written and not read yet.
  int Unread() const {
    int n = -1;
    EXPECT_EQ(::ioctl(read_, FIONREAD, &n), 0);
    return n;
  }
  void StartReading() {
    reader_ = std::thread([this] {
      char buf[65536];
      while (true) {
        const ssize_t n = ::read(read_, buf, sizeof buf);
        if (n <= 0) return;
        got_.append(buf, static_cast<size_t>(n));
        std::this_thread::sleep_for(pause_);
      }
    });
  }
  // Everything read, once the writing end is closed.
  std::string All() {
    CloseWriting();
    if (reader_.joinable()) reader_.join();
    return got_;
  }

 private:
  void CloseWriting() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }

  int read_ = -1;
  int write_ = -1;
  std::chrono::microseconds pause_{0};
  std::thread reader_;
  std::string got_;
};

// "<thread> <number> <padding of `size` bytes>\n"
std::string Line(int thread, int number, size_t size) {
  return std::to_string(thread) + " " + std::to_string(number) + " " +
         std::string(size, 'a' + thread) + "\n";
}

TEST(LineWriterTest, ConcurrentLinesArriveWholeAndInTheirOrder) {
  // Many threads append lines of every size, some larger than the buffer, to a pipe that is
  // read slowly: the buffer fills and appenders wait, yet every line arrives once, whole, and in
  // the order its thread appended it.
  constexpr int kThreads = 8;
  constexpr int kLines = 150;
  const size_t sizes[] = {10, 5000, 20000, 3, 100000};
  Pipe pipe(200us);
  pipe.StartReading();
  {
    LineWriter writer(pipe.fd(), 64 * 1024);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) writer.Append(Line(t, i, sizes[(t + i) % 5]));
      });
    }
    for (auto& th : threads) th.join();
    writer.Flush();
  }
  std::istringstream in(pipe.All());
  std::map<int, int> next;  // thread -> number expected next
  for (std::string line; std::getline(in, line);) {
    std::istringstream parts(line);
    int t = -1;
    int i = -1;
    std::string padding;
    parts >> t >> i >> padding;
    ASSERT_GE(t, 0) << line.substr(0, 80);
    ASSERT_LT(t, kThreads) << line.substr(0, 80);
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ASSERT_EQ(line, Line(t, i, sizes[(t + i) % 5]).substr(0, line.size()));
    ASSERT_EQ(line.size() + 1, Line(t, i, sizes[(t + i) % 5]).size()) << "a split line";
    ++next[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
}

TEST(LineWriterTest, AnIdleWriterLetsTheAppendingThreadWriteWhatFits) {
  // With nothing buffered, a line goes out on the appending thread before Append returns: no
  // other thread is woken for it. What does not fit the pipe at once follows, whole and in
  // order, through the writing thread once the pipe is read.
  const struct {
    const char* name;
    size_t fill;  // bytes put in the pipe beforehand, left unread until the end
    size_t line;  // size of the line appended
  } cases[] = {
      {"empty pipe, short line", 0, 100},
      {"empty pipe, line of a page", 0, 4096},
      {"line larger than the room left", 60 * 1024, 16 * 1024},
      {"full pipe", 64 * 1024, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    const std::string fill(c.fill, 'f');
    if (c.fill > 0) {
      ASSERT_EQ(::write(pipe.fd(), fill.data(), fill.size()), ssize_t(c.fill));
    }
    const int room = 64 * 1024 - static_cast<int>(c.fill);
    const std::string line = Line(c.line - 1, 'x');
    const std::string next = Line(99, 'y');
    LineWriter writer(pipe.fd(), 1 << 20);
    writer.Append(line);
    if (static_cast<int>(line.size()) <= room) {
      EXPECT_EQ(pipe.Unread(), static_cast<int>(c.fill + line.size()));
      writer.Append(next);
      EXPECT_EQ(pipe.Unread(), static_cast<int>(c.fill + line.size() + next.size()));
    } else {
      writer.Append(next);
    }
    pipe.StartReading();
    writer.Flush();
    EXPECT_EQ(pipe.All(), fill + line + next);
  }
}

TEST(LineWriterTest, FlushReturnsOnceEverythingAppendedIsWritten) {
  char path[] = "/tmp/portix-output-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string expected;
  {
    LineWriter writer(fd, 4096);
    for (int i = 0; i < 2000; ++i) {
      const std::string line = Line(i % 7, i, static_cast<size_t>(i % 300));
      writer.Append(line);
      expected += line;
    }
    writer.Flush();
    std::ifstream file(path);
    std::stringstream got;
    got << file.rdbuf();
    EXPECT_EQ(got.str(), expected);
  }
  ::close(fd);
  ::unlink(path);
}

// A thread that appends a 1000-byte line through `writer` with its output wait flag set.
// Started() returns once the flag is marked, or after 2.5 s, with whether it was; the line must
// not be appended by then.
class MarkedAppend {
 public:
  explicit MarkedAppend(LineWriter& writer)
      : thread_([this, &writer] {
          SetOutputWaitFlag(&waiting_);
          writer.Append(Line(1000, 'z'));
          SetOutputWaitFlag(nullptr);
          appended_ = true;
        }) {}
  ~MarkedAppend() {
    if (thread_.joinable()) thread_.join();
  }
  bool Marked() {
    for (int i = 0; i < 500 && !waiting_.load(); ++i) std::this_thread::sleep_for(5ms);
    return waiting_.load();
  }
  bool appended() const { return appended_.load(); }
  // Waits for the append to end; the flag is clear then.
  bool JoinAndCleared() {
    thread_.join();
    return !waiting_.load();
  }

 private:
  std::atomic<bool> waiting_{false};
  std::atomic<bool> appended_{false};
  std::thread thread_;
};

TEST(LineWriterTest, WaitingForRoomIsMarked) {
  // A thread that waits for room in the buffer says so through its flag, and only then.
  Pipe pipe;
  LineWriter writer(pipe.fd(), 1024);
  // More than the pipe holds: the writing thread stays in its write until the pipe is read.
  writer.Append(Line(256 * 1024, 'x'));
  writer.Append(Line(1000, 'y'));
  MarkedAppend appender(writer);
  EXPECT_TRUE(appender.Marked()) << "the wait for room was not marked";
  EXPECT_FALSE(appender.appended());
  pipe.StartReading();
  EXPECT_TRUE(appender.JoinAndCleared());
  writer.Flush();
  const std::string all = pipe.All();
  EXPECT_EQ(all.size(), 256 * 1024 + 1 + 2 * 1001);
}

TEST(LineWriterTest, WaitingForTheWriterIsMarked) {
  // A thread that waits while another one writes says so through its flag, as a wait for room
  // does: here a writer that could start no thread of its own writes in place, holding the
  // writer for as long as its write takes.
  Pipe pipe;
  std::optional<LineWriter> writer;
  {
    test::ThreadStartsRefused no_threads;
    writer.emplace(pipe.fd(), 1024);
  }
  // More than the pipe holds: the write goes on until the pipe is read.
  std::thread first([&] { writer->Append(Line(256 * 1024, 'x')); });
  const int capacity = ::fcntl(pipe.fd(), F_GETPIPE_SZ);
  for (int i = 0; i < 500 && pipe.Unread() < capacity; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(pipe.Unread(), capacity);
  MarkedAppend appender(*writer);
  EXPECT_TRUE(appender.Marked()) << "the wait for the writer was not marked";
  EXPECT_FALSE(appender.appended());
  pipe.StartReading();
  first.join();
  EXPECT_TRUE(appender.JoinAndCleared());
  writer.reset();
  EXPECT_EQ(pipe.All().size(), 256 * 1024 + 1 + 1001);
}

TEST(LineWriterTest, BoundedFlushGivesUpWhileNobodyReads) {
  // More than the pipe holds: the writing thread stays in its write until the pipe is read.
  Pipe pipe;
  LineWriter writer(pipe.fd(), 1 << 20);
  writer.Append(Line(256 * 1024, 'x'));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(writer.FlushUntil(start + 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  // A deadline already passed gives up at once; what was appended stays queued.
  EXPECT_FALSE(writer.FlushUntil(start));
  pipe.StartReading();
  EXPECT_TRUE(writer.FlushUntil(std::chrono::steady_clock::now() + 1h));
  EXPECT_EQ(pipe.All().size(), 256 * 1024 + 1);
}

}  // namespace
}  // namespace portix::logger
