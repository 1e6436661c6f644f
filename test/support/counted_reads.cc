/*
 * Defines its own recv and recvmsg, which forward each call to the next definition the dynamic
 * linker finds after this one and pass the result through Counted. Counted bumps a process-wide
 * atomic when the call failed with EAGAIN or EWOULDBLOCK, and EmptyReads reads that counter.
 */
#include "test/support/counted_reads.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<uint64_t> empty_reads{0};

ssize_t Counted(ssize_t n) {
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    // errno is saved and restored, so the caller still sees the read's own failure reason.
    const int saved = errno;
    empty_reads.fetch_add(1);
    errno = saved;
  }
  return n;
}

}  // namespace

extern "C" ssize_t recv(int fd, void* buf, size_t n, int flags) {
  using Recv = ssize_t (*)(int, void*, size_t, int);
  // Looked up once, on the first call; the static's initialization is thread-safe.
  static const Recv real = reinterpret_cast<Recv>(dlsym(RTLD_NEXT, "recv"));
  return Counted(real(fd, buf, n, flags));
}

extern "C" ssize_t recvmsg(int fd, msghdr* msg, int flags) {
  using RecvMsg = ssize_t (*)(int, msghdr*, int);
  static const RecvMsg real = reinterpret_cast<RecvMsg>(dlsym(RTLD_NEXT, "recvmsg"));
  return Counted(real(fd, msg, flags));
}

namespace portix::test {

uint64_t EmptyReads() { return empty_reads.load(); }

}  // namespace portix::test
