#pragma once

// Call stacks of exceptions, for the lines that report a task or a request handler that threw.
//
// A stack taken where a throw is caught has already lost the frames that threw: unwinding removed
// them. An exception thrown with ThrowWithStack records the stack of the throw itself, and
// StackText gives that stack to the reporter, with function names, files and lines.

#include <cstddef>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace portix {

// The frames of a call stack as return addresses, innermost first; symbolized only when written.
// Cheap to take; copies share nothing mutable.
class StackTrace {
 public:
  StackTrace() = default;
  // The caller's stack, without the frame of this call and `skip` more.
  [[gnu::noinline]] static StackTrace Current(std::size_t skip = 0);

  bool empty() const { return frames_.empty(); }
  std::size_t size() const { return frames_.size(); }
  // One frame a line: "#<n> <function> at <file>:<line>", or the module and address where the
  // debugging information does not name one.
  std::string ToString() const;

 private:
  std::vector<const void*> frames_;
};

// The stack recorded by ThrowWithStack. Catch it (by reference) to reach the stack of the throw.
class ThrownStack {
 public:
  explicit ThrownStack(StackTrace stack) : stack_(std::move(stack)) {}
  virtual ~ThrownStack() = default;
  const StackTrace& stack() const { return stack_; }

 private:
  StackTrace stack_;
};

namespace detail {

template <class E>
class WithStack final : public E, public ThrownStack {
 public:
  WithStack(E e, StackTrace stack) : E(std::move(e)), ThrownStack(std::move(stack)) {}
};

}  // namespace detail

// Throws `e` with the stack of this call recorded in it. The thrown object is an E (catch it as E
// or as any base of E) that is also a ThrownStack.
template <class E>
requires std::is_class_v<std::decay_t<E>> &&(!std::is_final_v<std::decay_t<E>>)
    [[noreturn, gnu::noinline]] void ThrowWithStack(E&& e) {
  throw detail::WithStack<std::decay_t<E>>(std::forward<E>(e), StackTrace::Current(1));
}

// The stack to report for a caught exception: the one recorded where it was thrown when it was
// thrown with ThrowWithStack, else the stack of this call (which names only the catching frames).
std::string StackText(const std::exception_ptr& ep);

}  // namespace portix
