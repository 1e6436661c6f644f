// A statement whose context ends while no thread can be started (the process is at its thread
// limit): it is still cut and ended on the server, and the process goes on.
//
// This binary refuses thread starts on request: its own pthread_create, which the dynamic linker
// finds before the C library's, fails with EAGAIN while `refuse_threads` is set, as
// pthread_create does at the thread limit.

#include <dlfcn.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "core-framework/middleware/database/database.h"
#include "core-framework/middleware/database/scan.h"
#include "test/support/test_database.h"

namespace {
std::atomic<bool> refuse_threads{false};
}  // namespace

extern "C" int pthread_create(pthread_t* __restrict thread, const pthread_attr_t* __restrict attr,
                              void* (*start)(void*), void* __restrict arg) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (refuse_threads.load()) return EAGAIN;
  return real(thread, attr, start, arg);
}

namespace portix::framework::database {
namespace {

using namespace std::chrono_literals;

TEST(ThreadStartFailureTest, StatementOutlastingItsContextIsCutWithoutNewThreads) {
  test::TestDatabase* tdb = test::TestDatabase::Get("portix_dbtest_threads");
  ASSERT_NE(tdb, nullptr);
  Result<std::shared_ptr<DB>> db = tdb->Open();
  ASSERT_TRUE(db.has_value()) << db.error().message();
  {
    // The pool's statement watcher starts with the first statement that has a deadline.
    auto [ctx, cancel] = Context().WithTimeoutCancel(1min);
    ASSERT_TRUE((*db)->ExecContext(ctx, "DO 1").has_value());
    cancel();
  }
  const std::string marker = fmt::format("no_thread_{}", ::getpid());
  refuse_threads = true;
  auto [ctx, cancel] = Context().WithTimeoutCancel(300ms);
  const auto start = std::chrono::steady_clock::now();
  int64_t slept = -1;
  Dest d[] = {&slept};
  Error err = (*db)->QueryRowxContext(ctx, "SELECT SLEEP(10) AS " + marker).Scan(d);
  const auto took = std::chrono::steady_clock::now() - start;
  cancel();
  refuse_threads = false;

  EXPECT_TRUE(Is(err, kContextDeadlineExceeded)) << err.message();
  // Soon after the deadline, well before the statement's own 10 s.
  EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";
  EXPECT_EQ(test::RunningStatements(**db, tdb->name(), marker), 0)
      << "the statement still runs on the server";
}

}  // namespace
}  // namespace portix::framework::database
