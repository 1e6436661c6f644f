#include "pkg/base/stack.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

// The compiled Boost.Stacktrace with its libbacktrace back end: frames are named from the
// binary's debugging information (functions, files and lines), static functions included. The
// back end keeps what it read in a state of each thread that names frames, never freed: naming
// on one thread only reads the information once and holds it once.
#define BOOST_STACKTRACE_LINK
#include <boost/stacktrace.hpp>

#include "pkg/base/thread.h"

namespace portix {

namespace {

// Frames deeper than this are left out of a recorded stack.
constexpr std::size_t kMaxFrames = 64;
// Stacks waiting to be named beyond this are written unnamed at once.
constexpr std::size_t kMaxWaiting = 64;

}  // namespace

// The naming thread and what waits for it. Made on first use and never destroyed, so that a
// thread still naming when the process exits finds it there.
//
// The back end gives up on the debugging information for good, in the state of the thread that
// tried, when it once fails to read it (no memory or address space left for it, say): a naming
// that names no frame at all hands the work on to a new thread, with a state of its own, a few
// times in the process's life.
struct StackNamer {
  struct Work {
    StackTrace stack;
    std::function<void(std::string)> write;
  };

  // Throws when the naming thread cannot be started; the next call tries again.
  static StackNamer& Get() {
    static StackNamer* const namer = [] {
      auto made_now = std::make_unique<StackNamer>();
      if (Error err = StartThread(kName, [n = made_now.get()] { n->Run(); })) {
        ReportThreadNotStarted(kName, err, kWithout);
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      made = made_now.get();
      return made_now.release();
    }();
    return *namer;
  }
  static constexpr std::string_view kName = "stack-namer";
  static constexpr std::string_view kWithout =
      "the stacks of handlers that threw are written unnamed, or named on the thread that asks";
  // The namer once made, else nullptr.
  static inline std::atomic<StackNamer*> made{nullptr};

  // `named`: whether any frame was named.
  static std::string Named(const StackTrace& stack, bool& named) {
    std::string out;
    named = false;
    for (std::size_t i = 0; i < stack.frames_.size(); ++i) {
      const boost::stacktrace::frame f(stack.frames_[i]);
      const std::string frame = boost::stacktrace::to_string(f);
      // An unnamed frame is its address ("0x...", maybe with the module).
      named = named || !frame.starts_with("0x");
      fmt::format_to(std::back_inserter(out), "#{} {}\n", i, frame);
    }
    return out;
  }

  // Queues `work`; false when too many wait already.
  bool Add(Work&& work, bool bounded) {
    std::lock_guard lock(mu);
    if (bounded && waiting.size() >= kMaxWaiting) return false;
    waiting.push_back(std::move(work));
    ++added;
    more.notify_one();
    return true;
  }

  bool FlushUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu);
    const uint64_t upto = added;
    return written_cv.wait_until(lock, deadline, [&] { return written >= upto; });
  }

  void Run() {
    std::unique_lock lock(mu);
    while (true) {
      more.wait(lock, [this] { return !waiting.empty(); });
      Work work = std::move(waiting.front());
      waiting.pop_front();
      lock.unlock();
      std::string text;
      bool named = true;
      try {
        text = Named(work.stack, named);
      } catch (...) {
        // Out of memory while naming: the frames as they are.
        try {
          text = work.stack.ToUnnamedString();
        } catch (...) {
        }
      }
      work.write(std::move(text));
      work = Work{};
      lock.lock();
      ++written;
      written_cv.notify_all();
      if (!named && fresh_states_left > 0) {
        --fresh_states_left;
        lock.unlock();
        Error err = StartThread(kName, [this] { Run(); });
        if (!err) return;
        // No thread to be had: this one goes on.
        ReportThreadNotStarted(kName, err, kWithout);
        lock.lock();
      }
    }
  }

  std::mutex mu;
  std::condition_variable more;
  std::condition_variable written_cv;
  std::deque<Work> waiting;   // GUARDED_BY(mu)
  uint64_t added = 0;         // GUARDED_BY(mu)
  uint64_t written = 0;       // GUARDED_BY(mu)
  int fresh_states_left = 8;  // GUARDED_BY(mu)
};

StackTrace StackTrace::Current(std::size_t skip) {
  // Skips the frame of this function as well.
  const boost::stacktrace::stacktrace st(skip + 1, kMaxFrames);
  StackTrace out;
  out.frames_.reserve(st.size());
  for (const boost::stacktrace::frame& f : st) out.frames_.push_back(f.address());
  return out;
}

std::string StackTrace::ToString() const {
  if (frames_.empty()) return {};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string out;
  try {
    StackNamer::Get().Add({*this,
                           [&](std::string text) {
                             std::lock_guard lock(mu);
                             out = std::move(text);
                             done = true;
                             cv.notify_one();
                           }},
                          false);
  } catch (...) {
    // No naming thread to be had: named here.
    bool named = false;
    return StackNamer::Named(*this, named);
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
  return out;
}

std::string StackTrace::ToUnnamedString() const {
  std::string out;
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    Dl_info info{};
    if (::dladdr(frames_[i], &info) != 0 && info.dli_fname != nullptr) {
      fmt::format_to(
          std::back_inserter(out), "#{} {}+0x{:x}\n", i, info.dli_fname,
          reinterpret_cast<uintptr_t>(frames_[i]) - reinterpret_cast<uintptr_t>(info.dli_fbase));
    } else {
      fmt::format_to(std::back_inserter(out), "#{} {}\n", i, frames_[i]);
    }
  }
  return out;
}

StackTrace StackOf(const std::exception_ptr& ep) {
  if (ep) {
    try {
      std::rethrow_exception(ep);
    } catch (const ThrownStack& thrown) {
      return thrown.stack();
    } catch (...) {
    }
  }
  return StackTrace::Current(1);
}

std::string StackText(const std::exception_ptr& ep) { return StackOf(ep).ToString(); }

void StartStackNaming() {
  try {
    (void)StackNamer::Get();
  } catch (...) {
    // Tried again with the first stack to name.
  }
}

void WriteNamedLater(StackTrace stack, std::function<void(std::string text)> write) {
  if (stack.empty()) {
    write({});
    return;
  }
  StackNamer::Work work{std::move(stack), std::move(write)};
  try {
    // Add leaves `work` as it was when it refuses it.
    if (StackNamer::Get().Add(std::move(work), true)) return;
  } catch (...) {
    // No naming thread to be had, or no memory to queue the work.
  }
  std::string unnamed;
  try {
    unnamed = work.stack.ToUnnamedString();
  } catch (...) {
  }
  work.write(std::move(unnamed));
}

bool FlushNamedStacksUntil(std::chrono::steady_clock::time_point deadline) {
  StackNamer* namer = StackNamer::made.load();
  return namer == nullptr || namer->FlushUntil(deadline);
}

}  // namespace portix
