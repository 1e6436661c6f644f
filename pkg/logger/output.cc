#include "pkg/logger/output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "pkg/base/thread.h"

namespace portix::logger {

namespace {

thread_local std::atomic<bool>* tl_wait_flag = nullptr;

// Writes all of `data`; gives up on an error other than an interruption or a full non-blocking
// descriptor (there is nowhere to report it).
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, -1);
      continue;
    }
    return;
  }
}

// Writes as much of `data` as the descriptor takes without waiting; returns how much that was.
// `unsupported` is set when the descriptor cannot be written that way at all (a regular file on
// most file systems, a named pipe): nothing is written then.
size_t WriteWithoutWaiting(int fd, std::string_view data, bool& unsupported) {
  size_t done = 0;
  while (done < data.size()) {
    iovec iov{const_cast<char*>(data.data() + done), data.size() - done};
    const ssize_t n = ::pwritev2(fd, &iov, 1, -1, RWF_NOWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS)) unsupported = true;
    break;
  }
  return done;
}

}  // namespace

struct LineWriter::State {
  State(int fd, size_t capacity) : fd(fd), capacity(capacity) {}

  // The writing thread: takes everything buffered at once and writes it with as few system
  // calls as the descriptor allows, while appenders fill the other buffer. With nothing to write
  // it naps for a moment (lines arriving meanwhile wait for the nap's end, and appenders need not
  // wake it), then sleeps until an appender wakes it. While an appender writes in place, it
  // sleeps: that appender wakes it when it leaves lines behind.
  void Run() {
    std::string batch;
    std::unique_lock lock(mu);
    while (true) {
      if (writing) {
        sleeping = true;
        work.wait(lock, [this] { return wake || (stop && !writing); });
        sleeping = false;
        wake = false;
        continue;
      }
      if (pending.empty()) {
        if (stop) return;  // everything written
        napping = true;
        work.wait_for(lock, kNap, [this] { return wake || stop; });
        napping = false;
        if (pending.empty() && !stop) {
          sleeping = true;
          work.wait(lock, [this] { return wake || stop; });
          sleeping = false;
        }
        wake = false;
        continue;
      }
      batch.swap(pending);
      const uint64_t upto = appended;
      writing = true;
      lock.unlock();
      room.notify_all();
      WriteAll(fd, batch);
      // Keep one buffer's worth for the next batch, not what one huge line needed.
      if (batch.capacity() > 2 * capacity) {
        batch = std::string();
      } else {
        batch.clear();
      }
      lock.lock();
      writing = false;
      written = upto;
      done.notify_all();
    }
  }

  void Append(std::string_view lines) {
    std::unique_lock lock(mu, std::try_to_lock);
    if (!lock.owns_lock()) {
      // Another thread appends or the writing thread swaps buffers; when that thread waits for a
      // processor, this wait is as long: a wait for the writer, like one for room (below).
      std::atomic<bool>* flag = tl_wait_flag;
      if (flag != nullptr) flag->store(true, std::memory_order_relaxed);
      lock.lock();
      if (flag != nullptr) flag->store(false, std::memory_order_relaxed);
    }
    if (direct) {
      // No writing thread could be started: write in place, one piece at a time.
      WriteAll(fd, lines);
      return;
    }
    if (in_place && !writing && pending.empty()) {
      // Nothing is waiting to be written and nobody writes: the line goes out from this thread,
      // as far as the descriptor takes it without waiting, so no other thread is woken for it.
      // The rest, if any, goes first in the buffer, for the writing thread.
      writing = true;
      const uint64_t start = appended;  // == written: nothing else is waiting or being written
      appended += lines.size();
      lock.unlock();
      bool unsupported = false;
      const size_t n = WriteWithoutWaiting(fd, lines, unsupported);
      lock.lock();
      writing = false;
      if (unsupported) in_place = false;
      if (n < lines.size()) {
        pending.insert(0, lines.substr(n));
      } else {
        written = start + lines.size();
      }
      // Lines appended meanwhile wait for the writing thread, woken as an appender would wake it.
      if (stop || (!pending.empty() && (sleeping || pending.size() >= capacity / 2))) Wake();
      lock.unlock();
      done.notify_all();
      return;
    }
    if (!pending.empty() && pending.size() + lines.size() > capacity) {
      std::atomic<bool>* flag = tl_wait_flag;
      if (flag != nullptr) flag->store(true, std::memory_order_relaxed);
      Wake();
      room.wait(lock, [&] { return pending.empty() || pending.size() + lines.size() <= capacity; });
      if (flag != nullptr) flag->store(false, std::memory_order_relaxed);
    }
    pending.append(lines);
    appended += lines.size();
    // A napping writer comes back soon enough unless the buffer is filling up; whoever writes
    // now takes these lines next.
    if (!writing && (sleeping || (napping && pending.size() >= capacity / 2))) Wake();
  }

  // Waits until everything appended so far is written; false when `deadline` (none: no bound)
  // came first.
  bool Flush(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mu);
    const uint64_t target = appended;
    if (written >= target) return true;
    Wake();
    const auto flushed = [&] { return direct || written >= target; };
    if (!deadline) {
      done.wait(lock, flushed);
      return true;
    }
    return done.wait_until(lock, *deadline, flushed);
  }

  // Wakes the writing thread; `mu` is held.
  void Wake() {
    if (wake) return;
    wake = true;
    work.notify_one();
  }

  static constexpr std::chrono::milliseconds kNap{1};

  const int fd;
  const size_t capacity;
  std::mutex mu;
  std::condition_variable work;  // the writing thread waits for lines
  std::condition_variable room;  // appenders wait for room
  std::condition_variable done;  // flushers wait for writes
  std::string pending;           // GUARDED_BY(mu)
  uint64_t appended = 0;         // GUARDED_BY(mu): bytes ever appended
  uint64_t written = 0;          // GUARDED_BY(mu): bytes ever written (or given up on)
  bool stop = false;             // GUARDED_BY(mu)
  bool direct = false;           // GUARDED_BY(mu): no writing thread
  bool napping = false;          // GUARDED_BY(mu): the writing thread waits a moment for lines
  bool sleeping = false;         // GUARDED_BY(mu): the writing thread waits to be woken
  bool wake = false;             // GUARDED_BY(mu): the writing thread was woken
  // GUARDED_BY(mu). The invariant every other flag and wake rule serves: while set, exactly one
  // thread writes the descriptor, the writing thread or one appender writing in place; while
  // clear, nobody does. Whoever sets it does so under `mu`, and only when it is clear (an
  // appender also only with nothing pending, so the order of lines holds); the writing thread
  // sleeps while an appender holds it, and that appender, on clearing it, wakes the sleeping
  // writing thread for whatever was appended meanwhile (a napping one comes back by itself).
  bool writing = false;
  // GUARDED_BY(mu): appenders may write in place (the descriptor can be written without waiting).
  bool in_place = true;
  std::thread thread;
};

LineWriter::LineWriter(int fd, size_t capacity) : state_(std::make_shared<State>(fd, capacity)) {
  if (Error err = StartThread(
          "stdout-writer", [s = state_] { s->Run(); }, &state_->thread)) {
    ReportThreadNotStarted("stdout-writer", err,
                           "each line is written by the thread that appends it");
    std::lock_guard lock(state_->mu);
    state_->direct = true;
  }
}

LineWriter::~LineWriter() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->work.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
}

void LineWriter::Append(std::string_view lines) {
  if (!lines.empty()) state_->Append(lines);
}

void LineWriter::Flush() { (void)state_->Flush(std::nullopt); }

bool LineWriter::FlushUntil(std::chrono::steady_clock::time_point deadline) {
  return state_->Flush(deadline);
}

namespace {

std::atomic<LineWriter*> stdout_writer{nullptr};

}  // namespace

LineWriter& Stdout() {
  static LineWriter* const writer = [] {
    // Never destroyed: threads may print until the very end of the process.
    auto* w = new LineWriter(STDOUT_FILENO, size_t{1} << 20);
    stdout_writer.store(w, std::memory_order_release);
    std::atexit(FlushStdout);
    return w;
  }();
  return *writer;
}

void FlushStdout() {
  if (LineWriter* w = stdout_writer.load(std::memory_order_acquire)) w->Flush();
}

bool FlushStdoutUntil(std::chrono::steady_clock::time_point deadline) {
  LineWriter* w = stdout_writer.load(std::memory_order_acquire);
  return w == nullptr || w->FlushUntil(deadline);
}

void SetOutputWaitFlag(std::atomic<bool>* flag) { tl_wait_flag = flag; }

int OpenClosedStandardDescriptors() noexcept {
  // In ascending order: open() takes the lowest free number, which is then the closed one.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) return errno;
    if (null_fd != fd) {
      (void)::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
  return 0;
}

}  // namespace portix::logger
