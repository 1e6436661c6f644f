#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace portix {

// The errors a finished context reports.
extern const Error kContextCanceled;          // "context canceled"
extern const Error kContextDeadlineExceeded;  // "context deadline exceeded"

// The key under which a request's context holds the request's id: the id its client gave it (a
// std::string: X-Request-Id, as the access line shows it, cut to a short prefix), else one the
// service gave it (a ServedRequestNo). Log lines about work done for the request carry it
// (RequestIdOf).
inline constexpr std::string_view kRequestIdKey = "REQUEST-ID";

// The number the service gave a request that came without an id; its text, "portix-<n>", is
// made only when a line needs it.
struct ServedRequestNo {
  uint64_t n = 0;
};

class Context;
// The text of the request id `ctx` holds (kRequestIdKey); empty when it holds none.
std::string RequestIdOf(const Context& ctx);

// A request context: deadline, cancellation and values, passed first to operations.
//
// Contexts are immutable values that share state with the context they were derived from: a
// derived context is done when its parent is done, when its own deadline passes or when its own
// cancel function is called. All operations are safe from any thread.
class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // The background context: no deadline, never cancelled, no values.
  Context() = default;
  static Context Background() { return Context(); }

  Context WithValue(std::string key, std::any value) const;
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(std::chrono::nanoseconds timeout) const;
  // A derived context and the function that cancels it (idempotent, safe from any thread).
  std::pair<Context, CancelFunc> WithCancel() const;
  // Like WithDeadline/WithTimeout, also returning a function that cancels it early.
  std::pair<Context, CancelFunc> WithDeadlineCancel(Clock::time_point deadline) const;
  std::pair<Context, CancelFunc> WithTimeoutCancel(std::chrono::nanoseconds timeout) const;

  // The earliest deadline along the chain, if any.
  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline (never negative); nullopt without a deadline.
  std::optional<std::chrono::nanoseconds> Remaining() const;
  bool Done() const { return Err().ok() == false; }
  // False for a context that can never be done: no deadline and no cancellation along its chain.
  bool CanEnd() const;
  // kContextCanceled, kContextDeadlineExceeded, or success while the context is live.
  Error Err() const;
  // Blocks until the context is done or `timeout` elapses; returns Done().
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  // Blocks until the context is done. A context that can never finish returns at once with false.
  bool Wait() const;

  // Runs `fn` once when the context is cancelled (its own cancel function or an ancestor's): at
  // once on this thread when it already is, else on the cancelling thread. A deadline does not
  // run it. The returned function unregisters `fn`; once it has returned, `fn` is neither running
  // nor going to run. For waking a wait that cannot watch the context itself.
  std::function<void()> AfterCancel(std::function<void()> fn) const;

  // The value stored under `key` by the nearest WithValue, or nullptr.
  const std::any* Value(std::string_view key) const;
  template <class T>
  const T* ValueAs(std::string_view key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  struct CancelState;
  struct Node;

 private:
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  // Gives `node` a cancel state of its own under the one it had; returns its cancel function.
  static CancelFunc AttachCancel(Node& node);
  std::shared_ptr<CancelState> NearestCancel() const;

  std::shared_ptr<const Node> node_;
};

}  // namespace portix
