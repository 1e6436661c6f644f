#include "pkg/base/stack.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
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

extern char** environ;

namespace portix {

namespace {

// Frames deeper than this are left out of a recorded stack.
constexpr std::size_t kMaxFrames = 64;
// Stacks waiting to be named beyond this are written unnamed at once.
constexpr std::size_t kMaxWaiting = 64;

// The naming helper: a process of the same binary (started from /proc/self/exe) that names the
// frames it is sent and ends when its connection does, so that the debugging information it
// reads (tens of megabytes for the service binary, never freed by the back end) is resident only
// while it lives.
//
// It learns that it is one before anything else of the binary runs (ServeAsNamingHelper): the
// variable below names its parent's process id, and its descriptor kHelperFd is its end of the
// connection. It is sent one line a frame, "<offset in hex> <module>" (the module's path; empty
// for the main program, whose path the helper does not need), then an empty line; it answers one
// line a frame, the frame named, or "?" where it names nothing. Offsets are from the module's
// load bias, which differs between the two processes.
constexpr const char* kHelperVariable = "PORTIX_STACK_NAMER";
constexpr int kHelperFd = 3;
// The longest a helper may take to name one stack (the first reads the debugging information,
// about half a second of processor time for the service binary) before it is given up on.
constexpr std::chrono::seconds kHelperBound{60};

// How long a helper lives on after the last stack it named (SetStackNamingSpell).
std::atomic<int64_t> helper_spell_ms{10000};

// The module (shared object, or the main program) that holds `frame`: its path as the dynamic
// loader has it ("" for the main program) and its load bias, which the addresses in its file are
// moved by. nullopt when no module holds it.
struct Module {
  std::string path;
  uintptr_t bias = 0;
};
std::optional<Module> ModuleOf(const void* frame) {
  struct Find {
    uintptr_t at = 0;
    bool first = true;
    std::optional<Module> module;
  } find;
  find.at = reinterpret_cast<uintptr_t>(frame);
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        Find& f = *static_cast<Find*>(data);
        const bool main = std::exchange(f.first, false);  // the main program comes first
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
          if (segment.p_type != PT_LOAD || f.at < start || f.at >= start + segment.p_memsz) {
            continue;
          }
          const char* path = info->dlpi_name != nullptr ? info->dlpi_name : "";
          // Only the main program goes without a path.
          if (main || *path != 0) f.module = Module{main ? "" : path, info->dlpi_addr};
          return 1;
        }
        return 0;
      },
      &find);
  return find.module;
}

// The frame at `offset` (from the load bias) of `module` ("" the main program) in this process,
// or nullptr when it has no such module.
const void* FrameIn(std::string_view module, uintptr_t offset) {
  struct Find {
    std::string_view module;
    bool first = true;
    uintptr_t base = 0;
    bool found = false;
  } find;
  find.module = module;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        Find& f = *static_cast<Find*>(data);
        const bool main = std::exchange(f.first, false);
        if (main ? !f.module.empty() : info->dlpi_name == nullptr || f.module != info->dlpi_name) {
          return 0;
        }
        f.base = info->dlpi_addr;
        f.found = true;
        return 1;
      },
      &find);
  return find.found ? reinterpret_cast<const void*>(find.base + offset) : nullptr;
}

// Waits for what `p` asks of its descriptor (or an error or hang-up there): false when `deadline`
// came first.
bool WaitFor(pollfd& p, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // At most a minute at a time, which an int of milliseconds holds.
    const int64_t ms = std::min<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1, 60000);
    const int n = ::poll(&p, 1, static_cast<int>(ms));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// A frame as ToUnnamedString gives it, without its number.
std::string UnnamedFrame(const void* frame) {
  Dl_info info{};
  if (::dladdr(frame, &info) != 0 && info.dli_fname != nullptr) {
    return fmt::format(
        "{}+0x{:x}", info.dli_fname,
        reinterpret_cast<uintptr_t>(frame) - reinterpret_cast<uintptr_t>(info.dli_fbase));
  }
  return fmt::format("{}", frame);
}

// Writes all of `bytes` to `fd`; false when it fails, or when `fd` takes none for `deadline`.
bool SendAll(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    pollfd p{fd, POLLOUT, 0};
    if (!WaitFor(p, deadline)) return false;
  }
  return true;
}

// The helper's work: answers each request until its connection ends, then ends the process
// (without its exit handlers: it has run nothing of the program they would end).
[[noreturn]] void ServeAsNamingHelper() {
  ::prctl(PR_SET_NAME, "stack-namer");
  try {
    std::string in;
    char buf[16384];
    while (true) {
      size_t end;
      while ((end = in.find("\n\n")) == std::string::npos) {
        const ssize_t n = ::read(kHelperFd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ::_exit(0);
        in.append(buf, static_cast<size_t>(n));
      }
      std::string answer;
      std::string_view request(in.data(), end + 1);
      while (!request.empty()) {
        const std::string_view line = request.substr(0, request.find('\n'));
        request.remove_prefix(line.size() + 1);
        uintptr_t offset = 0;
        const char* last = line.data() + line.size();
        const auto [after, ec] = std::from_chars(line.data(), last, offset, 16);
        const void* frame = nullptr;
        if (ec == std::errc() && after < last && *after == ' ') {
          frame = FrameIn(std::string_view(after + 1, last), offset);
        }
        std::string named;
        if (frame != nullptr) named = boost::stacktrace::to_string(boost::stacktrace::frame(frame));
        // An unnamed frame is its address ("0x...", maybe with the module): an address of this
        // process, which the stack's owner does not want.
        answer.append(named.empty() || named.starts_with("0x") ? "?" : named).push_back('\n');
      }
      in.erase(0, end + 2);
      if (!SendAll(kHelperFd, answer, std::chrono::steady_clock::time_point::max())) ::_exit(0);
    }
  } catch (...) {
    // Out of memory: the service names the stack without this helper.
  }
  ::_exit(1);
}

// A process started as a naming helper (the variable set, a socket at kHelperFd) serves as one
// before anything else of the binary runs (the initializers of the shared libraries it links have
// run); when the process the variable names is no longer its parent, it ends at once: it was
// started for a process that has gone. Any other process goes on as the program.
[[gnu::constructor(101)]] void ServeAsNamingHelperWhenStartedAsOne() {
  const char* parent = std::getenv(kHelperVariable);
  struct stat st {};
  if (parent == nullptr || ::fstat(kHelperFd, &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  pid_t named = 0;
  const auto [end, ec] = std::from_chars(parent, parent + std::strlen(parent), named);
  if (ec != std::errc() || *end != 0 || named != ::getppid()) ::_exit(0);
  ServeAsNamingHelper();
}

}  // namespace

// The naming thread and what waits for it. Made on first use and never destroyed, so that a
// thread still naming when the process exits finds it there.
//
// Stacks are named in a naming helper (see kHelperVariable), started with the first stack to
// name and ended after a quiet spell, so the debugging information is held only while stacks
// come. Where no helper can be had (no process, descriptor or memory left for one, or no /proc
// to start it from), a stack is named on this thread itself, which then holds the information
// for good.
//
// The back end gives up on the debugging information for good, in the state of the thread that
// tried, when it once fails to read it (no memory or address space left for it, say): a naming
// on this thread that names no frame at all hands the work on to a new thread, with a state of
// its own, a few times in the process's life.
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

  // Names `stack` in this process. `named`: whether any frame was named.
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
      if (waiting.empty()) {
        // Woken by work, by a change of the spell, or at the end of the helper's spell.
        const auto until = helper_used + std::chrono::milliseconds(helper_spell_ms.load());
        if (helper_pid < 0) {
          more.wait(lock);
        } else if (std::chrono::steady_clock::now() < until) {
          more.wait_until(lock, until);
        } else {
          lock.unlock();
          EndHelper();
          lock.lock();
        }
        continue;
      }
      Work work = std::move(waiting.front());
      waiting.pop_front();
      lock.unlock();
      std::string text;
      bool named = true;
      try {
        if (!NamedInHelper(work.stack, text)) text = Named(work.stack, named);
      } catch (...) {
        // Out of memory while naming: the frames as they are. A helper may be left halfway
        // through an answer: it is ended.
        EndHelper();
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

  // Names `stack` in the naming helper into `text` (as Named does, where the helper names a frame;
  // as ToUnnamedString does where it does not). A helper that fails is ended, and a new one is
  // tried once. False when no helper could be had, or two failed in a row.
  bool NamedInHelper(const StackTrace& stack, std::string& text) {
    std::string request;
    for (const void* frame : stack.frames_) {
      if (const std::optional<Module> module = ModuleOf(frame)) {
        fmt::format_to(std::back_inserter(request), "{:x} {}\n",
                       reinterpret_cast<uintptr_t>(frame) - module->bias, module->path);
      } else {
        request.append("0 ?\n");  // in no module: named by nothing
      }
    }
    request.push_back('\n');
    std::string answer;
    for (int tries = 0; tries < 2; ++tries) {
      if (helper_pid < 0 && !StartHelper()) return false;
      if (AnsweredByHelper(request, stack.frames_.size(), answer)) break;
      EndHelper();
      answer.clear();
    }
    if (answer.empty()) return false;
    helper_used = std::chrono::steady_clock::now();
    text.clear();
    std::string_view rest = answer;
    for (size_t i = 0; i < stack.frames_.size(); ++i) {
      const std::string_view line = rest.substr(0, rest.find('\n'));
      rest.remove_prefix(line.size() + 1);
      if (line == "?") {
        fmt::format_to(std::back_inserter(text), "#{} {}\n", i, UnnamedFrame(stack.frames_[i]));
      } else {
        fmt::format_to(std::back_inserter(text), "#{} {}\n", i, line);
      }
    }
    return true;
  }

  // Sends `request` to the helper and reads its answer of `frames` lines into `answer`; false when
  // either fails or takes longer than kHelperBound.
  bool AnsweredByHelper(const std::string& request, size_t frames, std::string& answer) {
    const auto deadline = std::chrono::steady_clock::now() + kHelperBound;
    if (!SendAll(helper_fd, request, deadline)) return false;
    size_t lines = 0;
    char buf[16384];
    while (lines < frames) {
      const ssize_t n = ::recv(helper_fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        lines += static_cast<size_t>(std::count(buf, buf + n, '\n'));
        answer.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      pollfd p{helper_fd, POLLIN, 0};
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || !WaitFor(p, deadline)) {
        return false;
      }
    }
    return lines == frames && answer.ends_with('\n');
  }

  // Starts a naming helper, this binary's program run again (from /proc/self/exe, which stays
  // the binary this process runs, even when its file has been replaced since); false when none
  // could be had.
  bool StartHelper() {
    // This process's environment, with the variable that makes the helper one.
    const std::string variable = fmt::format("{}={}", kHelperVariable, ::getpid());
    const std::string_view name_part(variable.data(), variable.find('=') + 1);
    std::vector<char*> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with(name_part)) env.push_back(*e);
    }
    env.push_back(const_cast<char*>(variable.c_str()));
    env.push_back(nullptr);
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    // Its end of the connection, and nothing else of this process: no connection or file of the
    // service stays open while the helper lives. Standard output is not the service's: the helper
    // writes nothing there, and nothing it may print gets into the service's lines.
    ::posix_spawn_file_actions_adddup2(&actions, ends[1], kHelperFd);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, kHelperFd + 1);
    // The signals the service waits for (blocked in every thread of it) end the helper as any
    // process.
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    char name[] = "portix-stack-namer";
    char* argv[] = {name, nullptr};
    pid_t pid = -1;
    const int err = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attr, argv, env.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    ::close(ends[1]);
    if (err != 0) {
      ::close(ends[0]);
      return false;
    }
    helper_pid = pid;
    helper_fd = ends[0];
    return true;
  }

  // Ends the naming helper, and with it what it holds.
  void EndHelper() {
    if (helper_pid < 0) return;
    ::close(std::exchange(helper_fd, -1));
    // Its connection ended, the helper exits at once.
    while (::waitpid(helper_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    helper_pid = -1;
  }

  std::mutex mu;
  std::condition_variable more;
  std::condition_variable written_cv;
  std::deque<Work> waiting;   // GUARDED_BY(mu)
  uint64_t added = 0;         // GUARDED_BY(mu)
  uint64_t written = 0;       // GUARDED_BY(mu)
  int fresh_states_left = 8;  // GUARDED_BY(mu)
  // The naming thread's own: the naming helper (-1: none), its connection, and when it last
  // named a stack.
  pid_t helper_pid = -1;
  int helper_fd = -1;
  std::chrono::steady_clock::time_point helper_used{};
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
    fmt::format_to(std::back_inserter(out), "#{} {}\n", i, UnnamedFrame(frames_[i]));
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

void SetStackNamingSpell(std::chrono::milliseconds spell) {
  helper_spell_ms.store(spell.count());
  if (StackNamer* namer = StackNamer::made.load()) {
    std::lock_guard lock(namer->mu);
    namer->more.notify_one();  // a helper past its new spell ends now
  }
}

}  // namespace portix
