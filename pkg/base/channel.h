#pragma once

#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "pkg/base/signal.h"

namespace portix {

// Outcome of a non-blocking receive.
enum class RecvStatus { kValue, kEmpty, kClosed };

// A queue between threads that can be closed, unbuffered or with a fixed capacity.
//
// A channel of capacity 0 is unbuffered: Send waits until a receiver has taken the value. A
// buffered channel holds up to `capacity` values; Send waits only while it is full. Close wakes
// every waiter: later and pending sends fail (an unbuffered value that no receiver took is
// dropped), receivers drain what a buffered channel still holds and then see the end.
//
// A Channel is a handle: copies share one queue, compare equal, and the default-constructed
// handle is the nil channel (no queue; only comparison and operator bool are allowed on it).
// All operations are safe from any thread.
template <class T>
class Channel {
 public:
  Channel() = default;
  explicit Channel(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}
  static Channel Make(std::size_t capacity = 0) { return Channel(capacity); }

  explicit operator bool() const { return state_ != nullptr; }
  friend bool operator==(const Channel& a, const Channel& b) { return a.state_ == b.state_; }

  std::size_t Capacity() const { return S().capacity; }
  // Values waiting in the buffer (buffered channels) or offered by waiting senders (unbuffered).
  std::size_t Len() const {
    std::lock_guard lock(S().mu);
    return S().items.size();
  }
  bool IsClosed() const {
    std::lock_guard lock(S().mu);
    return S().closed;
  }

  // Closes the channel; true only for the call that closed it.
  bool Close() const {
    State& s = S();
    std::lock_guard lock(s.mu);
    if (s.closed) return false;
    s.closed = true;
    if (s.capacity == 0) s.items.clear();  // their senders are failed below
    s.Changed();
    return true;
  }

  // Blocks until the value is taken (unbuffered) or queued (buffered). False when the channel is
  // or gets closed first; the value is then dropped.
  bool Send(T value) const {
    State& s = S();
    std::unique_lock lock(s.mu);
    if (s.capacity > 0) {
      s.cv.wait(lock, [&] { return s.closed || s.items.size() < s.capacity; });
      if (s.closed) return false;
      s.items.push_back(Item{std::move(value), nullptr});
      s.Changed();
      return true;
    }
    if (s.closed) return false;
    bool taken = false;
    s.items.push_back(Item{std::move(value), &taken});
    s.Changed();
    s.cv.wait(lock, [&] { return taken || s.closed; });
    return taken;
  }

  // Like Send, but also gives up (false) when `abort` fires first; an offered value that no
  // receiver took is withdrawn.
  bool Send(T value, const Signal& abort) const {
    State& s = S();
    bool done = false;
    bool taken = false;
    bool offered = false;
    WaitAny(
        [&] {
          std::lock_guard lock(s.mu);
          if (taken) return done = true;
          if (s.closed || abort.Fired()) {
            if (offered) s.Withdraw(&taken);
            done = false;
            return true;
          }
          if (s.capacity > 0) {
            if (s.items.size() < s.capacity) {
              s.items.push_back(Item{std::move(value), nullptr});
              s.Changed();
              return done = true;
            }
            return false;
          }
          if (!offered) {
            offered = true;
            s.items.push_back(Item{std::move(value), &taken});
            s.Changed();
          }
          return false;
        },
        *this, abort);
    return done;
  }

  // Never blocks: queues the value when a buffered channel has room, or, for an unbuffered
  // channel, when a receiver is blocked in Recv waiting for it. False otherwise and when closed.
  bool TrySend(T value) const {
    State& s = S();
    std::lock_guard lock(s.mu);
    if (s.closed) return false;
    if (s.capacity > 0) {
      if (s.items.size() >= s.capacity) return false;
    } else if (s.waiting_receivers <= s.items.size()) {
      return false;
    }
    s.items.push_back(Item{std::move(value), nullptr});
    s.Changed();
    return true;
  }

  // Blocks until a value arrives; nullopt once the channel is closed and drained.
  std::optional<T> Recv() const {
    State& s = S();
    std::unique_lock lock(s.mu);
    ++s.waiting_receivers;
    s.cv.wait(lock, [&] { return !s.items.empty() || s.closed; });
    --s.waiting_receivers;
    if (s.items.empty()) return std::nullopt;
    return s.Pop();
  }

  // Like Recv, but also gives nullopt when `abort` fires first. A value that is ready is
  // preferred over the abort.
  std::optional<T> Recv(const Signal& abort) const {
    State& s = S();
    std::optional<T> out;
    {
      std::lock_guard lock(s.mu);
      ++s.waiting_receivers;
    }
    WaitAny(
        [&] {
          // Deciding to leave and no longer counting as waiting happen under one lock, so a
          // TrySend never hands a value to a receiver that is already on its way out.
          std::lock_guard lock(s.mu);
          if (!s.items.empty()) {
            --s.waiting_receivers;
            out = s.Pop();
            return true;
          }
          if (s.closed || abort.Fired()) {
            --s.waiting_receivers;
            return true;
          }
          return false;
        },
        *this, abort);
    return out;
  }

  // Never blocks: takes a value when one is ready.
  RecvStatus TryRecv(std::optional<T>& out) const {
    State& s = S();
    std::lock_guard lock(s.mu);
    if (!s.items.empty()) {
      out = s.Pop();
      return RecvStatus::kValue;
    }
    return s.closed ? RecvStatus::kClosed : RecvStatus::kEmpty;
  }

  // Registration of a multi-source wait (see WaitAny).
  void AddWaker(std::shared_ptr<detail::Waker> w) const {
    std::lock_guard lock(S().mu);
    S().wakers.Add(std::move(w));
  }
  void RemoveWaker(const detail::Waker* w) const {
    std::lock_guard lock(S().mu);
    S().wakers.Remove(w);
  }

 private:
  struct Item {
    T value;
    bool* taken;  // the waiting sender's flag (unbuffered sends), else null
  };
  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    const std::size_t capacity;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Item> items;
    std::size_t waiting_receivers = 0;
    bool closed = false;
    detail::WakerSet wakers;

    void Changed() {
      cv.notify_all();
      wakers.WakeAll();
    }
    T Pop() {
      Item item = std::move(items.front());
      items.pop_front();
      if (item.taken != nullptr) *item.taken = true;
      Changed();
      return std::move(item.value);
    }
    void Withdraw(const bool* taken) {
      for (auto it = items.begin(); it != items.end(); ++it) {
        if (it->taken == taken) {
          items.erase(it);
          Changed();
          return;
        }
      }
    }
  };

  State& S() const {
    assert(state_ != nullptr && "operation on a nil channel");
    return *state_;
  }

  std::shared_ptr<State> state_;
};

}  // namespace portix
