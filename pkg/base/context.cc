#include "pkg/base/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace portix {

const Error kContextCanceled = Error::New("context canceled");
const Error kContextDeadlineExceeded = Error::New("context deadline exceeded");

// Cancellation shared by a context and everything derived from it. Cancelling a state cancels
// every state registered below it, so a waiter only ever watches its own nearest state.
namespace {

// One AfterCancel registration. `fn` runs under `mu`, so unregistering (which takes `mu`) waits
// for a run in progress and prevents later ones.
struct Watch {
  std::mutex mu;
  std::function<void()> fn;  // GUARDED_BY(mu); empty once run or unregistered

  void Run() {
    std::lock_guard lock(mu);
    if (fn) std::exchange(fn, nullptr)();
  }
  void Stop() {
    std::lock_guard lock(mu);
    fn = nullptr;
  }
};

}  // namespace

struct Context::CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  Context::Clock::time_point cancelled_at{};  // set once, with `cancelled`
  std::vector<std::weak_ptr<CancelState>> children;
  std::vector<std::shared_ptr<Watch>> watches;  // run and dropped at cancellation

  void Cancel() {
    std::vector<std::weak_ptr<CancelState>> kids;
    std::vector<std::shared_ptr<Watch>> to_run;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      cancelled_at = Context::Clock::now();
      kids.swap(children);
      to_run.swap(watches);
    }
    cv.notify_all();
    for (const auto& w : to_run) w->Run();
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->Cancel();
    }
  }

  // Registers `w`; false when already cancelled (nothing registered).
  bool AddWatch(const std::shared_ptr<Watch>& w) {
    std::lock_guard lock(mu);
    if (cancelled) return false;
    watches.push_back(w);
    return true;
  }
  void RemoveWatch(const Watch* w) {
    std::lock_guard lock(mu);
    std::erase_if(watches, [w](const std::shared_ptr<Watch>& p) { return p.get() == w; });
  }

  bool IsCancelled() {
    std::lock_guard lock(mu);
    return cancelled;
  }

  // When it was cancelled; nullopt while it is not.
  std::optional<Context::Clock::time_point> CancelledAt() {
    std::lock_guard lock(mu);
    if (!cancelled) return std::nullopt;
    return cancelled_at;
  }

  // Registers `child`; cancels it at once when this state is already cancelled.
  void Adopt(const std::shared_ptr<CancelState>& child) {
    {
      std::lock_guard lock(mu);
      if (!cancelled) {
        std::erase_if(children, [](const std::weak_ptr<CancelState>& w) { return w.expired(); });
        children.push_back(child);
        return;
      }
    }
    child->Cancel();
  }
};

struct Context::Node {
  std::shared_ptr<const Node> parent;
  std::optional<Clock::time_point> deadline;  // effective: the earliest along the chain
  std::shared_ptr<CancelState> cancel;        // nearest cancel state along the chain
  std::string key;
  std::any value;
  bool has_value = false;
};

namespace {
std::shared_ptr<Context::Node> Derive(const std::shared_ptr<const Context::Node>& parent) {
  auto node = std::make_shared<Context::Node>();
  node->parent = parent;
  if (parent) {
    node->deadline = parent->deadline;
    node->cancel = parent->cancel;
  }
  return node;
}
}  // namespace

Context Context::WithValue(std::string key, std::any value) const {
  auto node = Derive(node_);
  node->key = std::move(key);
  node->value = std::move(value);
  node->has_value = true;
  return Context(std::move(node));
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto node = Derive(node_);
  if (!node->deadline || deadline < *node->deadline) node->deadline = deadline;
  return Context(std::move(node));
}

Context Context::WithTimeout(std::chrono::nanoseconds timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

std::pair<Context, Context::CancelFunc> Context::WithCancel() const {
  auto node = Derive(node_);
  CancelFunc cancel = AttachCancel(*node);
  return {Context(std::move(node)), std::move(cancel)};
}

Context::CancelFunc Context::AttachCancel(Node& node) {
  auto state = std::make_shared<CancelState>();
  if (node.cancel) node.cancel->Adopt(state);
  node.cancel = state;
  std::weak_ptr<CancelState> weak = state;
  return [weak] {
    if (auto s = weak.lock()) s->Cancel();
  };
}

std::pair<Context, Context::CancelFunc> Context::WithDeadlineCancel(
    Clock::time_point deadline) const {
  // One node holds both: the same as WithDeadline(deadline).WithCancel(), one allocation less.
  auto node = Derive(node_);
  if (!node->deadline || deadline < *node->deadline) node->deadline = deadline;
  CancelFunc cancel = AttachCancel(*node);
  return {Context(std::move(node)), std::move(cancel)};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeoutCancel(
    std::chrono::nanoseconds timeout) const {
  return WithTimeout(timeout).WithCancel();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return node_ ? node_->deadline : std::nullopt;
}

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  return std::max(std::chrono::nanoseconds(0),
                  std::chrono::duration_cast<std::chrono::nanoseconds>(*d - Clock::now()));
}

std::shared_ptr<Context::CancelState> Context::NearestCancel() const {
  return node_ ? node_->cancel : nullptr;
}

Error Context::Err() const {
  if (!node_) return Error();
  // Whichever came first is the reason: a context cancelled once its deadline had passed (a
  // request whose handler returns, or whose client goes, after its time-out) ended by the deadline.
  if (node_->cancel) {
    if (const std::optional<Clock::time_point> at = node_->cancel->CancelledAt()) {
      if (node_->deadline && *at >= *node_->deadline) return kContextDeadlineExceeded;
      return kContextCanceled;
    }
  }
  if (node_->deadline && Clock::now() >= *node_->deadline) return kContextDeadlineExceeded;
  return Error();
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  auto until = Clock::now() + timeout;
  if (auto d = Deadline(); d && *d < until) until = *d;
  if (auto state = NearestCancel()) {
    std::unique_lock lock(state->mu);
    state->cv.wait_until(lock, until, [&] { return state->cancelled; });
  } else {
    auto now = Clock::now();
    if (until > now) std::this_thread::sleep_until(until);
  }
  return Done();
}

bool Context::CanEnd() const { return node_ && (node_->cancel || node_->deadline); }

bool Context::Wait() const {
  if (!CanEnd()) return false;
  while (!WaitFor(std::chrono::hours(24))) {
  }
  return true;
}

std::function<void()> Context::AfterCancel(std::function<void()> fn) const {
  std::shared_ptr<CancelState> state = NearestCancel();
  if (!state) return [] {};  // never cancelled
  auto watch = std::make_shared<Watch>();
  watch->fn = std::move(fn);
  if (!state->AddWatch(watch)) {
    watch->Run();
    return [] {};
  }
  std::weak_ptr<CancelState> weak = state;
  return [weak, watch] {
    watch->Stop();
    if (auto s = weak.lock()) s->RemoveWatch(watch.get());
  };
}

std::string RequestIdOf(const Context& ctx) {
  if (const std::string* given = ctx.ValueAs<std::string>(kRequestIdKey)) return *given;
  if (const ServedRequestNo* own = ctx.ValueAs<ServedRequestNo>(kRequestIdKey)) {
    return "portix-" + std::to_string(own->n);
  }
  return {};
}

const std::any* Context::Value(std::string_view key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->has_value && n->key == key) return &n->value;
  }
  return nullptr;
}

}  // namespace portix
