#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/base/channel.h"
#include "pkg/base/error.h"
#include "pkg/base/signal.h"
#include "pkg/logger/logger.h"
#include "pkg/pool/worker_pool.h"

namespace portix::pubsub {

// Given by every operation of a closed broker.
extern const Error kErrBrokerClosed;  // "broker is closed"

// What Subscribe gives: the subscriber queue (closed when the broker is) and an error.
template <class T>
struct Subscription {
  Channel<T> queue;
  Error err;
};

// An in-process publish/subscribe broker: one loop hands every published message to every
// subscribed queue, in subscription order, waiting until each takes it. All operations are safe
// from any thread.
template <class T>
class Broker {
 public:
  virtual ~Broker() = default;
  // Stops the loop and closes every subscriber queue; only the first call acts. Never blocks on a
  // subscriber that does not read.
  virtual Error Close() = 0;
  virtual bool IsClosed() const = 0;
  // Queues a message, waiting while the publish buffer is full.
  virtual Error Publish(T message) = 0;
  // Adds a queue (a new unbuffered one for the nil channel) once the loop has taken it.
  virtual Subscription<T> Subscribe(Channel<T> queue = {}) = 0;
  // Removes a queue once the loop has taken the request; the nil channel does nothing.
  virtual Error Unsubscribe(Channel<T> queue) = 0;
};

template <class T>
class memoryBroker : public std::enable_shared_from_this<memoryBroker<T>> {
 public:
  memoryBroker(std::size_t buffer, const logger::Logger& log)
      : subscribe_(0),
        unsubscribe_(0),
        publish_(buffer),
        logger_(log.With(logger::String("component", "memoryBroker"))) {}

  Error Close() {
    bool expected = false;
    if (!closed_.compare_exchange_strong(expected, true)) return Error();
    logger_.Debug("close broker ...");
    close_.Fire();
    subscribe_.Close();
    unsubscribe_.Close();
    publish_.Close();
    // The loop leaves at once: a delivery in progress gives up on the close signal. After that the
    // subscriber list is no longer touched by the loop.
    if (loop_started_.load()) loop_done_.Wait();
    for (const Channel<T>& q : subscribers_) q.Close();
    logger_.Debug("close broker finish");
    return Error();
  }

  bool IsClosed() const { return closed_.load(); }

  Error Publish(T message) {
    if (IsClosed() || !publish_.Send(std::move(message))) return kErrBrokerClosed;
    return Error();
  }

  Subscription<T> Subscribe(Channel<T> queue) {
    if (!queue) queue = Channel<T>::Make();
    if (IsClosed() || !subscribe_.Send(queue)) {
      queue.Close();
      return {std::move(queue), kErrBrokerClosed};
    }
    return {std::move(queue), Error()};
  }

  Error Unsubscribe(Channel<T> queue) {
    if (!queue) return Error();
    if (IsClosed() || !unsubscribe_.Send(std::move(queue))) return kErrBrokerClosed;
    return Error();
  }

  // Starts the loop on `pool`.
  Error Start(pool::WorkerPool& pool) {
    auto self = this->shared_from_this();
    loop_started_ = true;
    if (Error err = pool.Submit([self] { self->Loop(); })) {
      loop_started_ = false;
      return err;
    }
    return Error();
  }

 private:
  enum class Step { kNone, kExit, kPublish, kSubscribe, kUnsubscribe };

  void Loop() {
    logger_.Debug("backend task in coroutine started");
    for (bool running = true; running;) {
      Step step = Step::kNone;
      std::optional<T> message;
      std::optional<Channel<T>> queue;
      WaitAny(
          [&] {
            if (close_.Fired()) return (step = Step::kExit), true;
            switch (publish_.TryRecv(message)) {
              case RecvStatus::kValue:
                return (step = Step::kPublish), true;
              case RecvStatus::kClosed:
                return (step = Step::kExit), true;
              case RecvStatus::kEmpty:
                break;
            }
            switch (unsubscribe_.TryRecv(queue)) {
              case RecvStatus::kValue:
                return (step = Step::kUnsubscribe), true;
              case RecvStatus::kClosed:
                return (step = Step::kExit), true;
              case RecvStatus::kEmpty:
                break;
            }
            switch (subscribe_.TryRecv(queue)) {
              case RecvStatus::kValue:
                return (step = Step::kSubscribe), true;
              case RecvStatus::kClosed:
                return (step = Step::kExit), true;
              case RecvStatus::kEmpty:
                break;
            }
            return false;
          },
          close_, publish_, unsubscribe_, subscribe_);
      switch (step) {
        case Step::kPublish:
          running = Deliver(*message);
          break;
        case Step::kUnsubscribe: {
          auto it = std::find(subscribers_.begin(), subscribers_.end(), *queue);
          if (it != subscribers_.end()) {
            subscribers_.erase(it);
            logger_.Debug("remove subscriber");
          }
          break;
        }
        case Step::kSubscribe:
          if (std::find(subscribers_.begin(), subscribers_.end(), *queue) == subscribers_.end()) {
            logger_.Debug("add new subscriber");
            subscribers_.push_back(std::move(*queue));
          }
          break;
        case Step::kExit:
        case Step::kNone:
          running = false;
          break;
      }
    }
    logger_.Debug("backend task exit cause broker closed");
    loop_done_.Fire();
  }

  // Hands `message` to every subscriber in order; false when the broker closed meanwhile.
  bool Deliver(const T& message) {
    logger_.Debugf("publish to {} subscriber", subscribers_.size());
    for (const Channel<T>& q : subscribers_) {
      // A queue its reader closed is skipped; the close signal ends a delivery that would
      // otherwise wait forever on a reader that has stopped reading.
      if (!q.Send(message, close_) && close_.Fired()) return false;
    }
    return true;
  }

  Channel<Channel<T>> subscribe_;
  Channel<Channel<T>> unsubscribe_;
  Channel<T> publish_;
  Signal close_;
  std::atomic<bool> closed_{false};
  logger::Logger logger_;
  std::vector<Channel<T>> subscribers_;  // changed only by the loop
  std::atomic<bool> loop_started_{false};
  Signal loop_done_;
};

// The handle callers hold. Discarding the last handle closes the broker.
template <class T>
class MemoryBroker final : public Broker<T> {
 public:
  explicit MemoryBroker(std::shared_ptr<memoryBroker<T>> impl) : impl_(std::move(impl)) {}
  ~MemoryBroker() override { (void)impl_->Close(); }
  MemoryBroker(const MemoryBroker&) = delete;
  MemoryBroker& operator=(const MemoryBroker&) = delete;

  Error Close() override { return impl_->Close(); }
  bool IsClosed() const override { return impl_->IsClosed(); }
  Error Publish(T message) override { return impl_->Publish(std::move(message)); }
  Subscription<T> Subscribe(Channel<T> queue = {}) override {
    return impl_->Subscribe(std::move(queue));
  }
  Error Unsubscribe(Channel<T> queue) override { return impl_->Unsubscribe(std::move(queue)); }

 private:
  std::shared_ptr<memoryBroker<T>> impl_;
};

// A broker with a publish buffer of `buffer` messages whose loop runs as one task of `pool`.
template <class T>
Result<std::shared_ptr<Broker<T>>> NewMemoryBroker(std::size_t buffer, pool::WorkerPool& pool,
                                                   const logger::Logger& log) {
  auto impl = std::make_shared<memoryBroker<T>>(buffer, log);
  if (Error err = impl->Start(pool)) {
    return Fail(Errorf("start memory broker backend coroutine task failed: {}", err));
  }
  return std::shared_ptr<Broker<T>>(std::make_shared<MemoryBroker<T>>(std::move(impl)));
}

}  // namespace portix::pubsub
