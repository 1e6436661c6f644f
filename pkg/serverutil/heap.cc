#include "pkg/serverutil/heap.h"

#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace portix::serverutil {

namespace {

constexpr auto kQuiet = std::chrono::seconds(1);
constexpr int kMostBusySeconds = 10;

// Gives the heap's free memory back to the system (malloc_trim) once large requests have stopped
// for kQuiet, or after kMostBusySeconds of them. Trimming takes each arena's lock in turn and
// returns the free pages inside its heaps; the top of an arena's heap is trimmed by free() itself
// (kHeapTrimThreshold), which malloc_trim leaves to it.
class Trimmer {
 public:
  void Note() {
    // While a note waits to be seen, another costs one atomic exchange: no lock is taken.
    if (noted_.exchange(true)) return;
    std::lock_guard lock(mu_);
    if (!started_) {
      try {
        std::thread([this] { Loop(); }).detach();
        started_ = true;
      } catch (const std::system_error&) {
        // No thread now: the next large request tries again. Nothing is lost but the trim.
        noted_.store(false);
        return;
      }
    }
    if (waiting_) cv_.notify_one();
  }

 private:
  void Loop() {
    ::pthread_setname_np(::pthread_self(), "heap-trim");
    std::unique_lock lock(mu_);
    while (true) {
      waiting_ = true;
      cv_.wait(lock, [this] { return noted_.load(); });
      waiting_ = false;
      int busy = 0;
      do {
        noted_.store(false);
        // Notes in the meantime do not wake this wait (waiting_ is false).
        const auto until = std::chrono::steady_clock::now() + kQuiet;
        while (cv_.wait_until(lock, until) != std::cv_status::timeout) {
        }
      } while (noted_.load() && ++busy < kMostBusySeconds);
      lock.unlock();
      ::malloc_trim(0);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> noted_{false};  // a large request ended since the trimmer last looked
  bool started_ = false;            // GUARDED_BY(mu_)
  bool waiting_ = false;            // GUARDED_BY(mu_): the trimmer waits for a first note
};

Trimmer& TheTrimmer() {
  // Never destroyed: its thread outlives static destruction.
  static Trimmer* const trimmer = new Trimmer;
  return *trimmer;
}

}  // namespace

void FixHeapThresholds() {
  // Setting either threshold stops glibc from raising both; each is set, so neither is left at
  // a default that a later glibc may change.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapMapThreshold));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapTrimThreshold));
}

void NoteLargeRequest() { TheTrimmer().Note(); }

}  // namespace portix::serverutil
