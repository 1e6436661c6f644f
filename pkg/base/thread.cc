#include "pkg/base/thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <system_error>

namespace portix {

namespace {

// Runs `fn` under `name`; the name is set by the thread itself, before anything else runs on it.
std::thread StartNamed(std::string_view name, std::function<void()> fn) {
  std::string shown(name.substr(0, 15));  // the kernel keeps 15 bytes
  return std::thread([shown = std::move(shown), fn = std::move(fn)] {
    ::pthread_setname_np(::pthread_self(), shown.c_str());
    fn();
  });
}

Error ThreadNotStartedError(std::string_view name, int err) {
  return Errorf("thread {} could not be started: {} ({})", name, std::strerror(err),
                ThreadLimitText());
}

// Whole lines in one write where the descriptor takes them so (a pipe or a terminal), so that
// lines of two threads do not interleave.
void WriteLineToStderr(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Error StartThread(std::string_view name, std::function<void()> fn, std::thread* thread) {
  try {
    *thread = StartNamed(name, std::move(fn));
    return {};
  } catch (const std::system_error& e) {
    return ThreadNotStartedError(name, e.code().value());
  } catch (const std::bad_alloc&) {
    return ThreadNotStartedError(name, ENOMEM);
  }
}

Error StartThread(std::string_view name, std::function<void()> fn) {
  std::thread t;
  Error err = StartThread(name, std::move(fn), &t);
  if (!err) t.detach();
  return err;
}

void ReportThreadNotStarted(std::string_view name, const Error& err, std::string_view without) {
  static std::mutex mu;
  static std::set<std::string, std::less<>>* const named = new std::set<std::string, std::less<>>;
  try {
    {
      std::lock_guard lock(mu);
      if (!named->emplace(name).second) return;
    }
    WriteLineToStderr(fmt::format("{}: {}\n", err.message(), without));
  } catch (...) {
    // Out of memory for the line: the service goes on without the thread all the same.
  }
}

bool StartThreadOrReport(std::string_view name, std::function<void()> fn,
                         std::string_view without) {
  Error err = StartThread(name, std::move(fn));
  if (!err) return true;
  ReportThreadNotStarted(name, err, without);
  return false;
}

std::string ThreadLimitText() {
  rlimit limit{};
  const unsigned user = ::getuid();
  if (::getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return fmt::format("the processes and threads of user {} are not limited (RLIMIT_NPROC)", user);
  }
  return fmt::format("the processes and threads of user {} are limited to {} (RLIMIT_NPROC)", user,
                     static_cast<unsigned long long>(limit.rlim_cur));
}

}  // namespace portix
