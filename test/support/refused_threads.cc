/*
 * Replaces pthread_create for the whole process: while the flag is set, it fails with EAGAIN and
 * starts nothing; otherwise it forwards to the next definition found after this one.
 */
#include "test/support/refused_threads.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace {
std::atomic<bool> refuse_threads{false};
}  // namespace

extern "C" int pthread_create(pthread_t* __restrict thread, const pthread_attr_t* __restrict attr,
                              void* (*start)(void*), void* __restrict arg) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  // Looked up once, on the first call, with dlsym(RTLD_NEXT).
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (refuse_threads.load()) return EAGAIN;
  return real(thread, attr, start, arg);
}

namespace portix::test {

void RefuseThreadStarts(bool refuse) { refuse_threads.store(refuse); }

}  // namespace portix::test
