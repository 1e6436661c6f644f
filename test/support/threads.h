#pragma once

// Threads and descriptors of a process as /proc shows them.

#include <sched.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace portix::test {

// Calls `fn(tid, name)` for each thread of process `pid`, with the name /proc shows for it.
template <typename Fn>
void ForEachThread(pid_t pid, Fn fn) {
  std::error_code ec;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/task";
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    if (std::getline(comm, name)) {
      fn(static_cast<pid_t>(std::stol(it->path().filename().string())), name);
    }
  }
}

// Ids of the threads of process `pid` named `name`.
inline std::set<pid_t> ThreadIdsNamed(pid_t pid, const std::string& name) {
  std::set<pid_t> ids;
  ForEachThread(pid, [&](pid_t tid, const std::string& n) {
    if (n == name) ids.insert(tid);
  });
  return ids;
}

// Names of the threads of process `pid`, with how many threads bear each.
inline std::map<std::string, int> ThreadNames(pid_t pid) {
  std::map<std::string, int> names;
  ForEachThread(pid, [&](pid_t, const std::string& n) { ++names[n]; });
  return names;
}

// Threads of process `pid` (0 when it cannot be read).
inline int ThreadsOf(pid_t pid) {
  int n = 0;
  std::error_code ec;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/task";
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec ? 0 : n;
}

// Threads of process `pid` named `name`.
inline int ThreadsNamed(pid_t pid, const std::string& name) {
  return static_cast<int>(ThreadIdsNamed(pid, name).size());
}

// One look at a thread: whether it sleeps (waits for a lock, a condition, a time-out or input)
// and how often it has gone to sleep by itself so far (-1: the thread is gone).
struct ThreadSleep {
  bool sleeping = false;
  long switches = -1;
  bool operator==(const ThreadSleep&) const = default;
};

inline ThreadSleep LookAtThread(pid_t pid, pid_t tid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
  const std::string state = "State:";
  const std::string switches = "voluntary_ctxt_switches:";
  ThreadSleep look;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(state, 0) == 0) {
      const size_t letter = line.find_first_not_of(" \t", state.size());
      look.sleeping = letter != std::string::npos && line[letter] == 'S';
    } else if (line.rfind(switches, 0) == 0) {
      look.switches = std::stol(line.substr(switches.size()));
    }
  }
  return look;
}

// How often thread `tid` of process `pid` has gone to sleep by itself (waiting for a lock, a
// condition, a time-out or input); -1 when the thread is gone.
inline long VoluntarySwitches(pid_t pid, pid_t tid) { return LookAtThread(pid, tid).switches; }

// Waits until every thread of `tids` (threads of process `pid`) is blocked at one moment: each
// sleeps in two looks taken one after the other, without having gone to sleep again between
// them, so all of them slept in between. A thread that only waited for a lock held for a moment
// by a running one wakes and counts another sleep, and is looked at again. False after
// `bound`, or when a thread is gone.
inline bool WaitUntilAllBlocked(pid_t pid, const std::vector<pid_t>& tids,
                                std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  std::vector<ThreadSleep> before(tids.size());
  while (std::chrono::steady_clock::now() < until) {
    bool all = true;
    for (size_t i = 0; i < tids.size(); ++i) {
      const ThreadSleep now = LookAtThread(pid, tids[i]);
      if (now.switches < 0) return false;
      all = all && now.sleeping && now == before[i];
      before[i] = now;
    }
    if (all) return true;
    std::this_thread::yield();
  }
  return false;
}

// WaitUntilAllBlocked for threads of this process.
inline bool WaitUntilAllBlocked(const std::vector<pid_t>& tids,
                                std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  return WaitUntilAllBlocked(::getpid(), tids, bound);
}

// Whether thread `tid` of process `pid` sleeps in a wait for the events of an epoll instance
// (false while it runs, or when that cannot be read).
inline bool WaitsForEpollEvents(pid_t pid, pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
  long call = -1;
  if (!(in >> call)) return false;  // "running", or gone
  return call == SYS_epoll_wait || call == SYS_epoll_pwait
#ifdef SYS_epoll_pwait2
         || call == SYS_epoll_pwait2
#endif
      ;
}

// How often each thread of process `pid` named `name` has gone to sleep by itself so far: read
// before a server is sent something, for WaitUntilNamedThreadsBlock.
inline std::map<pid_t, long> NamedThreadSleeps(pid_t pid, const std::string& name) {
  std::map<pid_t, long> sleeps;
  for (const pid_t tid : ThreadIdsNamed(pid, name)) {
    const long n = VoluntarySwitches(pid, tid);
    if (n >= 0) sleeps[tid] = n;
  }
  return sleeps;
}

// Waits until every thread of process `pid` named `name` is blocked at one moment (see
// WaitUntilAllBlocked) and, unless `before` (NamedThreadSleeps read before the server was sent
// something) is empty, one of them that waits for epoll events has taken events since: a thread
// added since, or one that was there and has woken and gone back to its wait. A server whose
// threads take their work from an epoll instance has then done what it can with what it was sent,
// whether a thread was free to take it or one had to be added (before that, the new thread may
// sleep on a lock; and bytes just sent may reach the socket only after all threads were seen
// asleep, on a busy machine). Threads are looked up again while some end. False after `bound`.
inline bool WaitUntilNamedThreadsBlock(pid_t pid, const std::string& name,
                                       const std::map<pid_t, long>& before = {},
                                       std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    const std::set<pid_t> threads = ThreadIdsNamed(pid, name);
    bool took = before.empty();
    for (const pid_t tid : threads) {
      if (took || !WaitsForEpollEvents(pid, tid)) continue;
      const auto was = before.find(tid);
      took = was == before.end() || VoluntarySwitches(pid, tid) > was->second;
    }
    if (took &&
        WaitUntilAllBlocked(pid, {threads.begin(), threads.end()}, std::chrono::seconds(1))) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Keeps the calling thread, and the threads it starts meanwhile, on the first processor it may
// use for the object's life: a server started meanwhile has one group of connections (one lane)
// and all of its threads share that processor.
class OnOneProcessor {
 public:
  OnOneProcessor() {
    ok_ = ::sched_getaffinity(0, sizeof all_, &all_) == 0;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    ok_ = ok_ && ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OnOneProcessor() {
    if (ok_) (void)::sched_setaffinity(0, sizeof all_, &all_);
  }
  OnOneProcessor(const OnOneProcessor&) = delete;
  OnOneProcessor& operator=(const OnOneProcessor&) = delete;
  // False when the affinity could not be changed.
  bool ok() const { return ok_; }

 private:
  cpu_set_t all_;
  bool ok_ = false;
};

// Descriptors process `pid` has open (the listing's own included); -1 when it cannot be listed.
inline int OpenDescriptors(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

}  // namespace portix::test
