/*
 * Starts a child process and captures its output. Start builds the argument and environment arrays
 * before fork, opens two close-on-exec pipes, and in the child resets signals, redirects
 * descriptors and execs. The parent then runs one reader thread per pipe; each appends to its
 * stream under mu_ and wakes cv_, which WaitFor waits on. Wait polls waitpid, records the status
 * and joins the readers. The destructor kills and reaps a child that Wait has not seen end, then
 * joins them.
 */
#include "test/support/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace portix::test {

Result<std::unique_ptr<Process>> Process::Start(const ProcessOptions& options) {
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> argv_store{options.path};
  argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
  std::map<std::string, std::string> env;
  if (options.inherit_env) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      const size_t eq = entry.find('=');
      if (eq != std::string_view::npos) {
        env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
      }
    }
  }
  // Entries of options.env override inherited ones of the same name: with PATH=/bin inherited and
  // env {PATH: /x}, the child gets PATH=/x.
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_store;
  for (const auto& [k, v] : env) env_store.push_back(k + "=" + v);
  std::vector<char*> argv;
  for (std::string& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return Fail(Errorf("pipe: {}", strerror(errno)));
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return Fail(Errorf("pipe: {}", strerror(errno)));
  }

  const pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    return Fail(Errorf("fork: {}", strerror(errno)));
  }
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    // dup2 gives the new descriptor no close-on-exec flag, so standard output and error survive
    // execve while the pipe ends themselves close.
    dup2(options.stdout_fd >= 0 ? options.stdout_fd : out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
    for (int fd : options.closed) close(fd);
    // Exit status 126 tells a failed chdir apart from a failed execve (127).
    if (!options.dir.empty() && chdir(options.dir.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent drops its write ends so that a reader sees end of file once the child and its
  // descendants have closed theirs.
  close(out_pipe[1]);
  close(err_pipe[1]);

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->out_.fd = out_pipe[0];
  p->err_.fd = err_pipe[0];
  // The threads capture a raw pointer; it stays valid because both are joined in JoinReaders
  // before the object goes away.
  Process* raw = p.get();
  p->out_.reader = std::thread([raw] { raw->Read(raw->out_); });
  p->err_.reader = std::thread([raw] { raw->Read(raw->err_); });
  return p;
}

void Process::Read(Stream& s) {
  char buf[4096];
  while (true) {
    const ssize_t n = read(s.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    // End of file, or a read error other than EINTR, ends the stream and wakes waiters so WaitFor
    // can stop early.
    if (n <= 0) {
      s.closed = true;
      cv_.notify_all();
      return;
    }
    s.data.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
}

Process::~Process() {
  if (!status_) {
    kill(pid_, SIGKILL);
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  // The pipes close when the child and anything it spawned are gone.
  JoinReaders();
}

void Process::JoinReaders() {
  for (Stream* s : {&out_, &err_}) {
    if (s->reader.joinable()) s->reader.join();
    if (s->fd >= 0) {
      close(s->fd);
      s->fd = -1;
    }
  }
}

Error Process::Signal(int sig) {
  if (status_) return Error::New("process has already exited");
  if (kill(pid_, sig) != 0) return Errorf("kill: {}", strerror(errno));
  return {};
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A signal maps above 128: SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      JoinReaders();
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Process::WaitFor(const Stream& s, std::string_view needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate also stops on a closed stream; the second search then decides, so a stream that
  // ended without the needle gives false.
  return cv_.wait_for(lock, timeout, [&] {
    return s.data.find(needle) != std::string::npos || s.closed;
  }) && s.data.find(needle) != std::string::npos;
}

bool Process::WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout) {
  return WaitFor(err_, needle, timeout);
}

bool Process::WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout) {
  return WaitFor(out_, needle, timeout);
}

std::string Process::Stdout() const {
  std::lock_guard lock(mu_);
  return out_.data;
}

std::string Process::Stderr() const {
  std::lock_guard lock(mu_);
  return err_.data;
}

}  // namespace portix::test
