/*
 * A lazy dependency container and the application runner built on it. Impl keeps providers keyed
 * by type, with one build state per constructor that all its types share, plus named groups and
 * start-up actions. Build and FillGroup run constructors on first need, and an Idle, Building,
 * Built or Failed state caches the outcome and detects cycles. While constructors run, each
 * lifecycle hook they append is tagged with the innermost running constructor, and a mutex lets
 * another thread copy the hooks. App::Run builds on its own thread while polling for SIGINT or
 * SIGTERM, runs start hooks in order under a bound, waits for a signal, then runs stop hooks in
 * reverse, each phase on a separate thread through RunPhase.
 */
#include "pkg/di/container.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "pkg/base/thread.h"

namespace portix::di {

namespace detail {
// When demangling fails the raw mangled name is returned; the buffer __cxa_demangle allocates is
// released with std::free.
std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}
}  // namespace detail

namespace {

// Writes straight to the file descriptor: the line reaches standard error even when the process
// ends right after without flushing anything.
void WriteStderr(std::string_view line) {
  std::string text(line);
  text += '\n';
  const char* p = text.data();
  size_t left = text.size();
  // Loops because write may take only part of the text; it retries when interrupted and drops the
  // rest on any other error.
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

// Impl is the Lifecycle that constructors receive, so the hooks they append land in this
// container.
struct Container::Impl : Lifecycle {
  enum class State { kIdle, kBuilding, kBuilt, kFailed };
  struct Provider {
    std::shared_ptr<Constructor> ctor;
    // Points into the states map, whose nodes never move, so every type provided by one
    // tuple-returning constructor sees the same state.
    State* state;
  };
  // A group's list is a type-erased std::vector created when the first member registers; that
  // member also fixes the element type later members must match.
  struct GroupSlot {
    std::type_index type = typeid(void);
    std::string type_name;
    std::vector<std::shared_ptr<Constructor>> members;
    std::shared_ptr<void> list;
    State state = State::kIdle;
    Error err;
  };

  void Append(Hook hook) override {
    // Names the innermost constructor being run; a hook appended outside any build is owned by
    // "(unknown)".
    std::string owner = building.empty() ? std::string("(unknown)") : building.back();
    events(fmt::format("[di] HOOK Append\t{}", owner));
    std::lock_guard lock(hooks_mu);
    hooks.push_back({std::move(hook), std::move(owner)});
  }

  std::function<void(std::string_view)> events;
  std::unordered_map<std::type_index, Provider> providers;
  // One state per constructor, shared by all the types it provides.
  std::map<const Constructor*, std::pair<State, Error>> states;
  std::map<std::string, GroupSlot, std::less<>> groups;
  std::vector<std::shared_ptr<Constructor>> actions;
  // Appended by the constructing thread, copied by a thread that stops start-up meanwhile.
  mutable std::mutex hooks_mu;
  std::vector<HookEntry> hooks;  // GUARDED_BY(hooks_mu) for appending and copying
  // Atomic because Abandon sets it from another thread while RunActions reads it.
  std::atomic<bool> abandoned{false};
  std::vector<std::string> building;  // names of the constructors being run, innermost last
  // Only the first registration conflict is kept; RunActions returns it before running any action.
  Error registration_error;
};

Container::Container(std::function<void(std::string_view)> events)
    : impl_(std::make_unique<Impl>()) {
  // With no sink given, event lines go to standard error unbuffered.
  impl_->events = events ? std::move(events) : WriteStderr;
}

Container::~Container() = default;

Lifecycle& Container::lifecycle() { return *impl_; }

std::vector<Container::HookEntry> Container::HooksSnapshot(size_t n) const {
  std::lock_guard lock(impl_->hooks_mu);
  const auto& hooks = impl_->hooks;
  // n is clamped to the number of hooks, so the default of -1 copies all; for example, Stop
  // passing started_ = 2 with 5 hooks copies the first two.
  return std::vector<HookEntry>(hooks.begin(),
                                hooks.begin() + static_cast<ptrdiff_t>(std::min(n, hooks.size())));
}

void Container::Abandon() { impl_->abandoned.store(true); }

void Container::Event(std::string_view line) const { impl_->events(line); }

const std::function<void(std::string_view)>& Container::events() const { return impl_->events; }

void Container::AddProvider(std::type_index type, std::string type_name,
                            const std::shared_ptr<Constructor>& ctor) {
  // The first provider of a type wins, and a later one only records an error.
  if (impl_->providers.contains(type)) {
    if (!impl_->registration_error) {
      impl_->registration_error =
          Errorf("cannot provide {} from {}: already provided", type_name, ctor->name);
    }
    return;
  }
  // operator[] creates an Idle entry the first time this constructor is seen and reuses it for
  // each further type the constructor provides.
  auto& state = impl_->states[ctor.get()];
  impl_->providers.emplace(type, Impl::Provider{ctor, &state.first});
  Event(fmt::format("[di] PROVIDE\t{} <= {}", type_name, ctor->name));
}

void Container::AddGroupMember(std::string name, std::type_index type, std::string type_name,
                               std::shared_ptr<Constructor> ctor,
                               std::function<void(std::shared_ptr<void>&)> make_list) {
  // try_emplace finds the existing slot for a known name, so only the first member sets the type
  // and creates the list.
  auto [it, inserted] = impl_->groups.try_emplace(name);
  Impl::GroupSlot& slot = it->second;
  if (inserted) {
    slot.type = type;
    slot.type_name = type_name;
    make_list(slot.list);
  } else if (slot.type != type) {
    if (!impl_->registration_error) {
      impl_->registration_error = Errorf("group {:?} holds {}, not {} (from {})", name,
                                         slot.type_name, type_name, ctor->name);
    }
    return;
  }
  Event(fmt::format("[di] PROVIDE\t{}[group = {:?}] <= {}", type_name, name, ctor->name));
  slot.members.push_back(std::move(ctor));
}

void Container::AddAction(std::shared_ptr<Constructor> action) {
  impl_->actions.push_back(std::move(action));
}

void* Container::GroupList(std::string_view name) {
  auto it = impl_->groups.find(name);
  return it == impl_->groups.end() ? nullptr : it->second.list.get();
}

// Runs the provider of a type at most once and caches its outcome: a later call returns success or
// the same error without rebuilding.
Error Container::Build(std::type_index type) {
  auto it = impl_->providers.find(type);
  if (it == impl_->providers.end()) {
    return Errorf("missing type: {}", detail::Demangle(type.name()));
  }
  const Impl::Provider& provider = it->second;
  auto& [state, err] = impl_->states[provider.ctor.get()];
  switch (state) {
    case Impl::State::kBuilt:
      return {};
    case Impl::State::kFailed:
      return err;
    case Impl::State::kBuilding:
      // Reached when a constructor's own dependencies lead back to it while it is still running.
      return Errorf("cycle detected: {} needs itself", provider.ctor->name);
    case Impl::State::kIdle:
      break;
  }
  state = Impl::State::kBuilding;
  Event(fmt::format("[di] RUN\tprovide: {}", provider.ctor->name));
  impl_->building.push_back(provider.ctor->name);
  // The constructor may call Lookup and so re-enter Build for its parameters, pushing and popping
  // its own entries on building.
  Error result = provider.ctor->build(*this);
  impl_->building.pop_back();
  // The state reference stays valid: std::map never moves its elements.
  state = result ? Impl::State::kFailed : Impl::State::kBuilt;
  err = result;
  return result;
}

// Members run in registration order; the first failure marks the whole group failed, and values
// that earlier members appended stay in the list.
Error Container::FillGroup(std::string_view name) {
  auto it = impl_->groups.find(name);
  if (it == impl_->groups.end()) return {};  // no members: an empty group
  Impl::GroupSlot& slot = it->second;
  switch (slot.state) {
    case Impl::State::kBuilt:
      return {};
    case Impl::State::kFailed:
      return slot.err;
    case Impl::State::kBuilding:
      return Errorf("cycle detected: group {:?} needs itself", name);
    case Impl::State::kIdle:
      break;
  }
  slot.state = Impl::State::kBuilding;
  for (const std::shared_ptr<Constructor>& member : slot.members) {
    Event(fmt::format("[di] RUN\tprovide: {} (group {:?})", member->name, name));
    impl_->building.push_back(member->name);
    Error err = member->build(*this);
    impl_->building.pop_back();
    if (err) {
      slot.state = Impl::State::kFailed;
      slot.err = err;
      return err;
    }
  }
  slot.state = Impl::State::kBuilt;
  return {};
}

// The abandoned flag is checked only between actions, so an action already running is never
// interrupted.
Error Container::RunActions() {
  if (impl_->registration_error) return impl_->registration_error;
  for (const std::shared_ptr<Constructor>& action : impl_->actions) {
    if (impl_->abandoned.load()) return Error::New("construction abandoned");
    Event(fmt::format("[di] INVOKE\t{}", action->name));
    impl_->building.push_back(action->name);
    Error err = action->build(*this);
    impl_->building.pop_back();
    if (err) return err;
  }
  return {};
}

void BlockShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForShutdownSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  // sigwait returns an error number rather than a signal on failure, so it is retried until it
  // delivers a signal.
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

int PollShutdownSignal(Duration timeout) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The deadline is fixed once, so after an interruption the next wait uses only what remains; for
  // example, 20ms interrupted after 5ms waits 15ms more.
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::max(Duration(0),
                 std::chrono::duration_cast<Duration>(until - std::chrono::steady_clock::now()));
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    timespec ts{.tv_sec = static_cast<time_t>(secs.count()),
                .tv_nsec = static_cast<long>((left - secs).count())};
    const int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig > 0) return sig;
    // A timeout or any error other than EINTR yields 0, and so does an interruption once no time
    // is left.
    if (errno != EINTR || left.count() == 0) return 0;
  }
}

namespace {

// Runs `steps` one after another on a thread of their own and waits at most `bound` for them.
// A step that outlives the bound is left running (it holds what it uses); the phase reports
// the deadline. `done` counts the steps that finished without error. When no thread can be
// started (the process is at its thread limit), the steps run on the calling thread instead,
// each under the phase's deadline as before: a stop at the thread limit still stops, and what it
// reports is what the steps returned.
struct Phase {
  // Shared through a shared_ptr, so a step thread outliving RunPhase can still lock and write
  // here.
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  size_t done = 0;
  std::vector<Error> errors;
};

struct PhaseResult {
  size_t done = 0;
  std::vector<Error> errors;
  bool timed_out = false;
};

// Each step returns an error; with stop_on_error the first one ends the phase.
PhaseResult RunPhase(std::vector<std::function<Error(const Context&)>> steps, Duration bound,
                     bool stop_on_error) {
  auto phase = std::make_shared<Phase>();
  const Context ctx = Context::Background().WithTimeout(bound);
  auto run = [phase, ctx, steps = std::move(steps), stop_on_error] {
    for (const auto& step : steps) {
      // Once the deadline has passed, the next step is not called; the context error is recorded
      // and the loop ends.
      Error err = ctx.Err();
      if (!err) err = step(ctx);
      std::lock_guard lock(phase->mu);
      if (err) {
        phase->errors.push_back(err);
        // Without stop_on_error, as in Stop, later steps still run after a failure unless the
        // deadline has passed.
        if (stop_on_error || ctx.Err()) break;
      } else {
        ++phase->done;
      }
    }
    std::lock_guard lock(phase->mu);
    phase->finished = true;
    phase->cv.notify_all();
  };
  const bool started = StartThreadOrReport(
      "di-phase", run,
      "start and stop steps run on the thread that starts or stops, where a step that outlives "
      "the phase's bound holds it up");
  PhaseResult result;
  // When the steps ran inline, finished is already true, so the wait below returns at once.
  if (!started) run();  // the lambda was copied into the thread only on success
  std::unique_lock lock(phase->mu);
  // wait_for returns false when the bound ends first; done and errors are copied under the lock,
  // so later progress of a still-running thread is not reported.
  result.timed_out = !phase->cv.wait_for(lock, bound, [&] { return phase->finished; });
  result.done = phase->done;
  result.errors = phase->errors;
  return result;
}

// How long one look for a stop request waits while construction runs: a finished construction
// is noticed at most this late.
constexpr auto kPollSlice = std::chrono::milliseconds(20);

Error Interrupted(int sig) { return Errorf("start-up interrupted by signal {}", strsignal(sig)); }

// Adds a deadline error when the phase timed out. A single error is returned as it is, and several
// are joined with "; " and wrapped, for example "a; b".
Error Combine(std::string_view what, const PhaseResult& r, Duration bound) {
  std::vector<Error> errors = r.errors;
  if (r.timed_out) {
    errors.push_back(Errorf("{} did not finish within {}: {}", what, FormatDuration(bound),
                            kContextDeadlineExceeded));
  }
  if (errors.empty()) return {};
  if (errors.size() == 1) return errors.front();
  std::string text;
  for (const Error& e : errors) {
    if (!text.empty()) text += "; ";
    text += e.message();
  }
  return Error::Wrap(std::move(text), std::move(errors));
}

}  // namespace

App::App(std::vector<Option> options, AppOptions app_options)
    : options_(std::move(app_options)), container_(std::make_shared<Container>(options_.events)) {
  if (!options_.wait_signal) options_.wait_signal = WaitForShutdownSignal;
  if (!options_.poll_signal) options_.poll_signal = PollShutdownSignal;
  // Options only register constructors and actions; nothing is built until RunActions.
  for (const Option& o : options) o.ApplyTo(*container_);
}

App::~App() = default;

Error App::Build() { return container_->RunActions(); }

// Each round checks under the lock whether the build is done, then waits up to kPollSlice for a
// signal. After the inline fallback the build is already done, so the first round returns 0.
int App::BuildUnlessInterrupted(Error& built) {
  struct Outcome {
    std::mutex mu;
    bool done = false;  // GUARDED_BY(mu)
    Error err;          // GUARDED_BY(mu)
  };
  auto outcome = std::make_shared<Outcome>();
  // The thread shares the container: when start-up gives up on it, it may still be running.
  auto build = [container = container_, outcome] {
    Error err = container->RunActions();
    std::lock_guard lock(outcome->mu);
    outcome->err = std::move(err);
    outcome->done = true;
  };
  if (!StartThreadOrReport("di-build", build,
                           "construction runs on the main thread, and a stop request waits "
                           "until it is done")) {
    build();
  }
  for (;;) {
    {
      std::lock_guard lock(outcome->mu);
      if (outcome->done) {
        built = outcome->err;
        return 0;
      }
    }
    // A signal taken here must be acted on: nobody else will see it.
    if (const int sig = options_.poll_signal(kPollSlice)) {
      // The build thread finishes its current action and runs no further one; it keeps its own
      // reference to the container.
      container_->Abandon();
      return sig;
    }
  }
}

Error App::Start() {
  const std::vector<Container::HookEntry> hooks = container_->HooksSnapshot();
  std::vector<std::function<Error(const Context&)>> steps;
  steps.reserve(hooks.size());
  for (const Container::HookEntry& entry : hooks) {
    // The steps own copies of what they use: a step that outlives the bound may outlive the App.
    steps.push_back([events = container_->events(), hook = entry.hook,
                     owner = entry.owner](const Context& ctx) -> Error {
      if (!hook.on_start) return {};
      events(fmt::format("[di] HOOK OnStart\t{} executing", owner));
      Error err = hook.on_start(ctx);
      if (err) return Errorf("OnStart hook of {} failed: {}", owner, err);
      events(fmt::format("[di] HOOK OnStart\t{} called", owner));
      return {};
    });
  }
  const PhaseResult r = RunPhase(std::move(steps), options_.start_timeout, true);
  // done counts hooks that returned success in order, including those without on_start. With hooks
  // A, B and C where B fails, started_ is 1 and the rollback stops only A.
  started_ = r.done;
  Error err = Combine("start", r, options_.start_timeout);
  if (err) {
    container_->Event(fmt::format("[di] ERROR\t\tFailed to start: {}", err));
    // The rollback runs the stop hooks of the hooks counted in started_.
    if (Error stop_err = Stop()) {
      container_->Event(fmt::format("[di] ERROR\t\tCouldn't roll back cleanly: {}", stop_err));
    }
  }
  return err;
}

Error App::Stop() {
  const std::vector<Container::HookEntry> hooks = container_->HooksSnapshot(started_);
  std::vector<std::function<Error(const Context&)>> steps;
  // Walks the snapshot backwards, so three started hooks are stopped at indices 2, 1 and then 0.
  for (size_t i = hooks.size(); i-- > 0;) {
    const Container::HookEntry& entry = hooks[i];
    steps.push_back([events = container_->events(), hook = entry.hook,
                     owner = entry.owner](const Context& ctx) -> Error {
      if (!hook.on_stop) return {};
      events(fmt::format("[di] HOOK OnStop\t{} executing", owner));
      Error err = hook.on_stop(ctx);
      if (err) return Errorf("OnStop hook of {} failed: {}", owner, err);
      events(fmt::format("[di] HOOK OnStop\t{} called", owner));
      return {};
    });
  }
  // Reset so that a second Stop copies no hooks and runs nothing.
  started_ = 0;
  // Recorded before the phase runs, so StopDeadline reports the end of this bound even while the
  // steps are still running.
  stop_deadline_ = std::chrono::steady_clock::now() + options_.stop_timeout;
  const PhaseResult r = RunPhase(std::move(steps), options_.stop_timeout, false);
  return Combine("stop", r, options_.stop_timeout);
}

std::chrono::steady_clock::time_point App::StopDeadline() const {
  return stop_deadline_.value_or(std::chrono::steady_clock::now() + options_.stop_timeout);
}

int App::Run() {
  Error built;
  // On a signal, every hook appended so far is counted as started so that Stop runs their stop
  // operations, then the status is 1.
  if (const int sig = BuildUnlessInterrupted(built)) {
    container_->Event(fmt::format("[di] ERROR\t\tFailed to start: {}", Interrupted(sig)));
    // Nothing has started; what was built may hold something to release (a logger to flush).
    started_ = container_->HooksSnapshot().size();
    if (Error stop_err = Stop()) {
      container_->Event(fmt::format("[di] ERROR\t\tCouldn't stop cleanly: {}", stop_err));
    }
    return 1;
  }
  // A construction error returns 1 without running any stop operation.
  if (built) {
    container_->Event(fmt::format("[di] ERROR\t\tFailed to start: {}", built));
    return 1;
  }
  // Start has already reported its failure and rolled back the started hooks.
  if (Start()) return 1;
  container_->Event("[di] RUNNING");
  const int sig = options_.wait_signal();
  // A positive number is logged by its signal name, and any other value from a custom wait_signal
  // is logged as STOP.
  container_->Event(fmt::format("[di] {}", sig > 0 ? strsignal(sig) : "STOP"));
  if (Error err = Stop()) {
    container_->Event(fmt::format("[di] ERROR\t\tFailed to stop cleanly: {}", err));
    return 1;
  }
  return 0;
}

}  // namespace portix::di
