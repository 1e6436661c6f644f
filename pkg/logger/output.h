#pragma once

// The process's one writer of standard output. Everything the process prints there (the access
// log, the panic text, the logger's standard-output core, the serving message) goes through it,
// so lines of concurrent threads never interleave or split, and no thread waits for another's
// write.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

namespace portix::logger {

// Whole lines appended by any thread to a bounded buffer, written to a descriptor in batches by
// one thread of its own, in the order appended. A piece appended while nothing is buffered or
// being written goes out on the appending thread instead, as far as the descriptor takes it
// without waiting, so a quiet writer costs no hand-off between threads; what does not fit is
// left to the writing thread. Thread-safe.
//
// Where the in-place write applies: an anonymous pipe, a socket or a character device such as
// /dev/null. A regular file or a named pipe (how container runtimes commonly hand over standard
// output) refuses a write without waiting (EOPNOTSUPP on Linux 6.x); the first refusal switches
// the in-place write off for the rest of the writer's life, without a word, and every line then
// goes through the writing thread.
class LineWriter {
 public:
  // Writes to `fd`, which it does not own, through a buffer of `capacity` bytes.
  LineWriter(int fd, size_t capacity);
  // Writes what is buffered, then ends its thread.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Appends `lines` (one or more whole lines) as one piece. Waits only while the buffer is full;
  // nothing is ever dropped. A piece larger than the buffer waits until the buffer is empty.
  void Append(std::string_view lines);
  // Returns once everything appended before the call has been written (or its write failed).
  void Flush();
  // Like Flush, giving up at `deadline`: true when everything appended before the call was
  // written (or its write failed), false when the deadline came first (the lines stay queued).
  bool FlushUntil(std::chrono::steady_clock::time_point deadline);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Standard output's writer, made on first use and never destroyed; what it holds is flushed when
// the process exits normally.
LineWriter& Stdout();
inline void WriteStdout(std::string_view lines) { Stdout().Append(lines); }
// Flushes standard output's writer (nothing to do when it was never used). Call it before ending
// the process without exit(), as _Exit does.
void FlushStdout();
// Like FlushStdout, giving up at `deadline`: false when what was appended could not all be
// written by then (whatever reads standard output has stalled).
bool FlushStdoutUntil(std::chrono::steady_clock::time_point deadline);

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is closed, so that nothing
// the process opens later (a connection, a file) takes one of their numbers and receives what is
// written to standard output or error. Makes system calls only, so it can run before anything
// else, even before the initializers of shared libraries. Returns 0, or the errno with which
// /dev/null could not be opened.
int OpenClosedStandardDescriptors() noexcept;

// Marks the calling thread's waits in a LineWriter (for room, or for the appender or writing
// thread before it): `*flag` is true while it waits, so a watchdog does not take the wait for a
// handler blocked on something else. nullptr: no mark.
void SetOutputWaitFlag(std::atomic<bool>* flag);

}  // namespace portix::logger
