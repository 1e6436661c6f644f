#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/timefmt.h"
#include "pkg/di/lifecycle.h"

namespace portix::di {

// A lazy dependency container.
//
//   std::vector<di::Option> list = {
//       di::Provide(&LoadConfig, "LoadConfig"),        // Result<Config>()
//       di::Provide(&NewRedisCache, "NewRedisCache"),  // Result<Redis>(RedisConf, Lifecycle&)
//       di::Group<RouteRegistrar>("http_routes", &NewHealthHandler, "NewHealthHandler"),
//       di::Invoke(&StartServer, "StartServer"),       // Error(const Config&, Server, ...)
//   };
//   return di::App(std::move(list)).Run();
//
// The optional name is what event lines and errors call the registration; without it they show
// the function's signature.
//
// Constructors are plain functions (or lambdas): their parameters name the values they need, by
// type, and their result provides a value by type: T, Result<T>, std::tuple<T...> or
// Result<std::tuple<T...>>. Registering builds nothing. Start-up actions run in registration
// order; each needs its parameters, which builds (transitively) exactly the constructors that
// provide them, each at most once. A parameter of type `di::Lifecycle&` receives the
// application lifecycle (so does `di::Lifecycle*`); a parameter record (a struct deriving from
// `di::In` with a member `template <class V> void Fields(V& v)` that calls `v(field)` and
// `v.Group("name", list)`) is filled field by field. Construction runs on one thread at a time: the
// caller's for Build, a thread of its own under App::Run.

// Marks a parameter record.
struct In {};

class Container;

namespace detail {

std::string Demangle(const char* name);
template <class T>
std::string TypeName() {
  return Demangle(typeid(T).name());
}

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {
  using value_type = T;
};

template <class T>
struct IsTuple : std::false_type {};
template <class... Ts>
struct IsTuple<std::tuple<Ts...>> : std::true_type {};

// The signature of a function pointer or of a callable with one operator().
template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class R, class... Ps>
struct Signature<R (*)(Ps...)> {
  using Return = R;
  using Params = std::tuple<Ps...>;
  using Pointer = R (*)(Ps...);
};
template <class R, class... Ps>
struct Signature<R(Ps...)> : Signature<R (*)(Ps...)> {};
template <class C, class R, class... Ps>
struct Signature<R (C::*)(Ps...) const> : Signature<R (*)(Ps...)> {};
template <class C, class R, class... Ps>
struct Signature<R (C::*)(Ps...)> : Signature<R (*)(Ps...)> {};

// What a registration knows about itself: a readable name for event lines and errors.
template <class F>
std::string FunctionName() {
  return TypeName<typename Signature<std::decay_t<F>>::Pointer>();
}

}  // namespace detail

// One registration, or several registered together.
class Option {
 public:
  Option(std::vector<Option> options)
      : apply_([options = std::move(options)](Container& c) {
          for (const Option& o : options) o.apply_(c);
        }) {}
  explicit Option(std::function<void(Container&)> apply) : apply_(std::move(apply)) {}
  void ApplyTo(Container& c) const { apply_(c); }

 private:
  std::function<void(Container&)> apply_;
};

// Bounds, event output and signal wait of an application; tests replace them.
struct AppOptions {
  Duration start_timeout = std::chrono::seconds(15);
  Duration stop_timeout = std::chrono::seconds(15);
  // Receives the container's event lines and failure reports; default: standard error,
  // unbuffered.
  std::function<void(std::string_view)> events;
  // Waits at most the given time for a stop request while construction runs and returns its
  // signal number, or 0 when none came; default: PollShutdownSignal.
  std::function<int(Duration)> poll_signal;
  // Blocks until the process should stop and returns the signal number; default: sigwait on
  // SIGINT and SIGTERM (see BlockShutdownSignals).
  std::function<int()> wait_signal;
};

class Container {
 public:
  explicit Container(std::function<void(std::string_view)> events);
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;
  ~Container();

  // The value of type T, building what it needs first.
  template <class T>
  Result<const T*> Lookup();
  // The values of a group, building its members the first time.
  template <class T>
  Result<const std::vector<T>*> LookupGroup(std::string_view name);

  Lifecycle& lifecycle();

  // Registration, used by Provide/Group/Invoke.
  struct Constructor {
    std::string name;
    std::function<Error(Container&)> build;
  };
  void AddProvider(std::type_index type, std::string type_name,
                   const std::shared_ptr<Constructor>& ctor);
  void AddGroupMember(std::string name, std::type_index type, std::string type_name,
                      std::shared_ptr<Constructor> ctor,
                      std::function<void(std::shared_ptr<void>&)> make_list);
  void AddAction(std::shared_ptr<Constructor> action);

  // Stores a built value; constructors call it with their results.
  template <class T>
  void Store(T value) {
    values_[std::type_index(typeid(T))] = std::make_shared<T>(std::move(value));
  }
  void* GroupList(std::string_view name);

  // Runs the start-up actions in registration order. The first failure ends construction, and so
  // does Abandon (before the next action).
  Error RunActions();
  // Makes a RunActions under way on another thread stop before its next action.
  void Abandon();

  struct HookEntry {
    Hook hook;
    std::string owner;
  };
  // A copy of the first `n` hooks (all when fewer); safe while construction appends on another
  // thread.
  std::vector<HookEntry> HooksSnapshot(size_t n = static_cast<size_t>(-1)) const;

  void Event(std::string_view line) const;
  const std::function<void(std::string_view)>& events() const;

 private:
  Error Build(std::type_index type);
  Error FillGroup(std::string_view name);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

namespace detail {

// Fills a parameter record field by field.
class FieldFiller {
 public:
  FieldFiller(Container& c, Error& err) : c_(c), err_(err) {}
  template <class T>
  void operator()(T& field) {
    if (err_) return;
    if constexpr (std::is_same_v<T, Lifecycle*>) {
      field = &c_.lifecycle();
    } else {
      Result<const T*> v = c_.Lookup<T>();
      if (!v) {
        err_ = v.error();
        return;
      }
      field = **v;
    }
  }
  template <class T>
  void Group(std::string_view name, std::vector<T>& field) {
    if (err_) return;
    Result<const std::vector<T>*> v = c_.LookupGroup<T>(name);
    if (!v) {
      err_ = v.error();
      return;
    }
    field = **v;
  }

 private:
  Container& c_;
  Error& err_;
};

// One argument of a call, built when constructed unless an earlier one failed.
template <class P>
class Arg {
  using D = std::remove_cvref_t<P>;
  static constexpr bool kLifecycle = std::is_same_v<D, Lifecycle>;
  static constexpr bool kLifecyclePointer = std::is_same_v<D, Lifecycle*>;
  static constexpr bool kRecord = std::is_base_of_v<In, D>;
  using Storage = std::conditional_t<kLifecycle || kLifecyclePointer, Lifecycle*,
                                     std::conditional_t<kRecord, std::optional<D>, const D*>>;

 public:
  Arg(Container& c, Error& err) {
    if (err) return;
    if constexpr (kLifecycle || kLifecyclePointer) {
      static_assert(kLifecyclePointer || std::is_lvalue_reference_v<P>,
                    "take the lifecycle as di::Lifecycle& or di::Lifecycle*");
      storage_ = &c.lifecycle();
    } else if constexpr (kRecord) {
      storage_.emplace();
      FieldFiller filler(c, err);
      storage_->Fields(filler);
    } else {
      static_assert(!std::is_lvalue_reference_v<P> || std::is_const_v<std::remove_reference_t<P>>,
                    "take container values by value or by const reference");
      Result<const D*> v = c.Lookup<D>();
      if (v) {
        storage_ = *v;
      } else {
        err = v.error();
      }
    }
  }

  decltype(auto) get() {
    if constexpr (kLifecycle) {
      return static_cast<Lifecycle&>(*storage_);
    } else if constexpr (kLifecyclePointer) {
      return static_cast<Lifecycle*>(storage_);
    } else if constexpr (kRecord) {
      return static_cast<D&>(*storage_);
    } else {
      return static_cast<const D&>(*storage_);
    }
  }

 private:
  Storage storage_{};
};

// Builds the arguments in declared order and calls `fn`; `on_result` receives its result.
template <class F, class OnResult>
Error Call(const F& fn, Container& c, OnResult&& on_result) {
  using Params = typename Signature<std::decay_t<F>>::Params;
  Error err;
  return [&]<class... Ps>(std::type_identity<std::tuple<Ps...>>) -> Error {
    // Braced initialisation evaluates the arguments left to right.
    std::tuple<Arg<Ps>...> args{Arg<Ps>(c, err)...};
    if (err) return err;
    return std::apply(
        [&](auto&... a) -> Error {
          using R = typename Signature<std::decay_t<F>>::Return;
          if constexpr (std::is_void_v<R>) {
            fn(a.get()...);
            return on_result();
          } else {
            return on_result(fn(a.get()...));
          }
        },
        args);
  }(std::type_identity<Params>{});
}

template <class T>
void StoreAll(Container& c, T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (IsTuple<V>::value) {
    std::apply([&](auto&&... vs) { (c.Store(std::move(vs)), ...); }, std::move(value));
  } else {
    c.Store(std::move(value));
  }
}

template <class R>
struct Provided {
  using Value = R;
};
template <class T>
struct Provided<Result<T>> {
  using Value = T;
};

template <class V>
struct TypesOf {
  static std::vector<std::pair<std::type_index, std::string>> Get() {
    return {{std::type_index(typeid(V)), TypeName<V>()}};
  }
};
template <class... Ts>
struct TypesOf<std::tuple<Ts...>> {
  static std::vector<std::pair<std::type_index, std::string>> Get() {
    return {{std::type_index(typeid(Ts)), TypeName<Ts>()}...};
  }
};

}  // namespace detail

// A constructor: provides its result (or each element of a tuple result) by type.
template <class F>
Option Provide(F fn, std::string name = {}) {
  using R = typename detail::Signature<std::decay_t<F>>::Return;
  using V = typename detail::Provided<R>::Value;
  static_assert(!std::is_void_v<R> && !std::is_same_v<R, Error>,
                "a constructor must return the value it provides");
  if (name.empty()) name = detail::FunctionName<F>();
  auto ctor = std::make_shared<Container::Constructor>();
  ctor->name = std::move(name);
  ctor->build = [fn = std::move(fn), n = ctor->name](Container& c) -> Error {
    return detail::Call(fn, c, [&](R result) -> Error {
      if constexpr (detail::IsResult<R>::value) {
        if (!result) return Errorf("{} failed: {}", n, result.error());
        detail::StoreAll(c, std::move(*result));
      } else {
        detail::StoreAll(c, std::move(result));
      }
      return {};
    });
  };
  return Option([ctor](Container& c) {
    for (auto& [type, type_name] : detail::TypesOf<V>::Get()) {
      c.AddProvider(type, std::move(type_name), ctor);
    }
  });
}

// A grouped constructor: its result of type T joins the named group; a consumer receives the
// whole group as std::vector<T> through a parameter record field marked with v.Group(name, ...).
template <class T, class F>
Option Group(std::string group, F fn, std::string name = {}) {
  using R = typename detail::Signature<std::decay_t<F>>::Return;
  static_assert(std::is_same_v<typename detail::Provided<R>::Value, T>,
                "a group member constructor must return the group's type");
  if (name.empty()) name = detail::FunctionName<F>();
  auto ctor = std::make_shared<Container::Constructor>();
  ctor->name = std::move(name);
  ctor->build = [fn = std::move(fn), n = ctor->name, group](Container& c) -> Error {
    return detail::Call(fn, c, [&](R result) -> Error {
      auto* list = static_cast<std::vector<T>*>(c.GroupList(group));
      if constexpr (detail::IsResult<R>::value) {
        if (!result) return Errorf("{} failed: {}", n, result.error());
        list->push_back(std::move(*result));
      } else {
        list->push_back(std::move(result));
      }
      return {};
    });
  };
  return Option([group = std::move(group), ctor](Container& c) {
    c.AddGroupMember(
        group, std::type_index(typeid(T)), detail::TypeName<T>(), ctor,
        [](std::shared_ptr<void>& list) { list = std::make_shared<std::vector<T>>(); });
  });
}

// A start-up action: called once during construction, in registration order, with its
// parameters built; returns nothing or an Error.
template <class F>
Option Invoke(F fn, std::string name = {}) {
  using R = typename detail::Signature<std::decay_t<F>>::Return;
  static_assert(std::is_void_v<R> || std::is_same_v<R, Error>,
                "a start-up action returns void or Error");
  if (name.empty()) name = detail::FunctionName<F>();
  auto action = std::make_shared<Container::Constructor>();
  action->name = std::move(name);
  action->build = [fn = std::move(fn), n = action->name](Container& c) -> Error {
    if constexpr (std::is_void_v<R>) {
      return detail::Call(fn, c, []() -> Error { return {}; });
    } else {
      return detail::Call(fn, c, [&](Error err) -> Error {
        if (err) return Errorf("{} failed: {}", n, err);
        return {};
      });
    }
  };
  return Option([action](Container& c) { c.AddAction(action); });
}

// Several registrations as one.
inline Option Options(std::vector<Option> options) { return Option(std::move(options)); }

template <class T>
Result<const T*> Container::Lookup() {
  const std::type_index type(typeid(T));
  auto it = values_.find(type);
  if (it == values_.end()) {
    if (Error err = Build(type)) return Fail(err);
    it = values_.find(type);
    if (it == values_.end()) return Fail(Errorf("{} was not provided", detail::TypeName<T>()));
  }
  return static_cast<const T*>(it->second.get());
}

template <class T>
Result<const std::vector<T>*> Container::LookupGroup(std::string_view name) {
  if (Error err = FillGroup(name)) return Fail(err);
  const void* list = GroupList(name);
  if (list == nullptr) {
    // A group nobody registered into is empty.
    static const std::vector<T> kEmpty;
    return &kEmpty;
  }
  return static_cast<const std::vector<T>*>(list);
}

// Blocks SIGINT and SIGTERM in the calling thread, so that every thread started afterwards
// inherits the mask and the signals wait for WaitForShutdownSignal. Call first in main.
void BlockShutdownSignals();
// Waits for SIGINT or SIGTERM (which must be blocked) and returns its number.
int WaitForShutdownSignal();
// Waits at most `timeout` for SIGINT or SIGTERM (which must be blocked); its number, or 0.
int PollShutdownSignal(Duration timeout);

// The application: a container built from the registrations, its lifecycle and the process's
// exit status.
class App {
 public:
  explicit App(std::vector<Option> options, AppOptions app_options = {});
  ~App();

  // Runs the start-up actions; the first failure ends construction.
  Error Build();
  // Runs the start operations in append order within the start bound. On failure the hooks
  // already started are stopped in reverse.
  Error Start();
  // Runs the stop operations of the started hooks in reverse order within the stop bound.
  Error Stop();
  // When the stop bound of the last Stop ends; when no stop phase ran, the stop bound from now.
  // What the process still does on its way out (writing what standard output holds) waits no
  // longer than this.
  std::chrono::steady_clock::time_point StopDeadline() const;
  // Build, Start, wait for a signal, Stop. Returns the exit status: 0 after a clean stop, 1
  // when construction, start or stop failed. Failures are reported through the event output.
  //
  // Construction runs on a thread of its own while this one waits for it and for a stop request,
  // so a start-up stuck in a constructor (a database server that never answers) ends at once on
  // SIGINT or SIGTERM: "start-up interrupted by signal ..." is reported, the stop operations of
  // the hooks appended so far run, and the status is 1. The abandoned construction runs no
  // further action; it keeps what it uses alive (the container is shared with it), and the
  // process is expected to end. A signal during the start phase (bounded, and short) is taken
  // after it, like any later one: the service stops cleanly.
  int Run();

  Container& container() { return *container_; }

 private:
  // Waits for Build on a thread of its own, or for a stop request. The signal's number when one
  // came first (construction is then abandoned), else 0 with Build's error in `built`.
  int BuildUnlessInterrupted(Error& built);

  AppOptions options_;
  std::shared_ptr<Container> container_;
  Error registration_error_;
  size_t started_ = 0;
  std::optional<std::chrono::steady_clock::time_point> stop_deadline_;
};

}  // namespace portix::di
