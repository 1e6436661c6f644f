#include "pkg/serverutil/heap.h"

#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace portix::serverutil {

namespace {

constexpr auto kQuiet = std::chrono::seconds(1);
constexpr int kMostBusySeconds = 10;
// Freeing a block of this size or more makes free() trim the top of the block's arena.
constexpr size_t kTrimToken = size_t{64} << 10;

// Gives the heap's free memory back to the system once large requests have stopped for kQuiet,
// or after kMostBusySeconds of them.
//
// malloc_trim returns the free pages inside every arena's heaps and the top of the main arena,
// but not the top of a thread's arena, where a large request's copies go when freed: only free()
// trims that, when it frees a block of kTrimToken or more of that arena while the top is past the
// trim threshold. So each thread that serves a large request leaves such a block (a token) with
// the trimmer, allocated from its own arena; to trim, the trimmer lowers the threshold, frees the
// tokens (free() works on the arena a block came from, whichever thread frees it), trims, and
// raises the threshold again. A thread arms a new token with its first large request after a
// trim; one that has ended left its arena to the next thread, and its token trims it as well.
class Trimmer {
 public:
  void Note() {
    thread_local uint64_t armed = 0;  // the trim generation this thread's token belongs to
    if (armed != generation_.load(std::memory_order_acquire)) Arm(armed);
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
  void Arm(uint64_t& armed) {
    void* token = std::malloc(kTrimToken);
    if (token == nullptr) return;
    std::lock_guard lock(mu_);
    try {
      tokens_.push_back(token);
    } catch (const std::bad_alloc&) {
      std::free(token);
      return;
    }
    armed = generation_.load(std::memory_order_relaxed);
  }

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
      std::vector<void*> tokens;
      tokens.swap(tokens_);
      generation_.fetch_add(1, std::memory_order_release);
      lock.unlock();
      Trim(tokens);
      lock.lock();
    }
  }

  static void Trim(std::vector<void*>& tokens) {
    // A large request freeing meanwhile gives its memory back as well: its next one faults it in
    // again, nothing more.
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapTrimThreshold));
    for (void* token : tokens) std::free(token);
    ::malloc_trim(0);
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapKeepThreshold));
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> noted_{false};       // a large request ended since the trimmer last looked
  std::atomic<uint64_t> generation_{1};  // trims so far + 1; written under mu_
  std::vector<void*> tokens_;            // GUARDED_BY(mu_)
  bool started_ = false;                 // GUARDED_BY(mu_)
  bool waiting_ = false;                 // GUARDED_BY(mu_): the trimmer waits for a first note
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
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapKeepThreshold));
}

void NoteLargeRequest() { TheTrimmer().Note(); }

}  // namespace portix::serverutil
