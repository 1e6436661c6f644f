#pragma once

// Thread starts refused on request, as at the process's thread limit: an executable that links
// this library gets a pthread_create of its own, which the dynamic linker finds before the C
// library's (std::thread included) and which fails with EAGAIN while starts are refused.

namespace portix::test {

// Refuses (true) or allows again (false) every thread start of the process.
void RefuseThreadStarts(bool refuse);

// Refuses thread starts for the object's life.
class ThreadStartsRefused {
 public:
  ThreadStartsRefused() { RefuseThreadStarts(true); }
  ~ThreadStartsRefused() { RefuseThreadStarts(false); }
  ThreadStartsRefused(const ThreadStartsRefused&) = delete;
  ThreadStartsRefused& operator=(const ThreadStartsRefused&) = delete;
};

}  // namespace portix::test
