#pragma once

// Call stacks of exceptions, for the lines that report a task or a request handler that threw.
//
// A stack taken where a throw is caught has already lost the frames that threw: unwinding removed
// them. An exception thrown with ThrowWithStack records the stack of the throw itself, and
// StackOf / StackText give that stack to the reporter.
//
// Frames are named (functions, files and lines) from the binary's debugging information by one
// thread of the process's own, through a helper process of the same binary that reads that
// information and keeps it for the next stack: the first stack named after a quiet spell starts
// the helper, which reads the information (about half a second of processor time for the service
// binary), and each later one costs little. The helper ends once no stack has come for the spell
// (SetStackNamingSpell, 10 s unless set), and what it held with it: the information is resident
// only while stacks come, never in this process. Where no helper can be started, the naming
// thread reads the information itself and keeps it. A reporter on the request path hands the
// frames over with WriteNamedLater and goes on at once.
//
// The helper is the program run again from /proc/self/exe: a program that links this, started
// as a helper, serves as one before its own initializers and main run, and never runs them.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace portix {

// The frames of a call stack as return addresses, innermost first; named only when written.
// Cheap to take; copies share nothing mutable.
class StackTrace {
 public:
  StackTrace() = default;
  // The caller's stack, without the frame of this call and `skip` more.
  [[gnu::noinline]] static StackTrace Current(std::size_t skip = 0);

  bool empty() const { return frames_.empty(); }
  std::size_t size() const { return frames_.size(); }
  // One frame a line: "#<n> <function> at <file>:<line>", or the module and address where the
  // debugging information does not name one. Named on the naming thread; the caller waits.
  std::string ToString() const;
  // One frame a line, unnamed: "#<n> <module>+0x<offset>" (the offset in the module's file, as
  // addr2line takes it). Costs no look-up in the debugging information.
  std::string ToUnnamedString() const;

 private:
  friend struct StackNamer;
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

// The stack to report for a caught exception, unnamed: the one recorded where it was thrown when
// it was thrown with ThrowWithStack, else the stack of this call (which names only the catching
// frames).
StackTrace StackOf(const std::exception_ptr& ep);
// StackOf's stack, named (StackTrace::ToString). The caller waits for the naming.
std::string StackText(const std::exception_ptr& ep);

// Starts the naming thread now rather than with the first stack to name, so that a process
// short of memory or threads by then still has it. Nothing is read before a stack is named.
void StartStackNaming();
// Names `stack` on the naming thread and calls `write` there with the text ToString gives, in the
// order of the calls; returns at once. While more stacks wait than the naming thread keeps up
// with (64), or when no naming thread can be had, `write` gets ToUnnamedString's text instead,
// on the caller's thread, so a burst of them is neither held in memory nor late. `write` must
// not throw.
void WriteNamedLater(StackTrace stack, std::function<void(std::string text)> write);
// Returns once every `write` of WriteNamedLater called before it has returned: true, or false
// when `deadline` came first.
bool FlushNamedStacksUntil(std::chrono::steady_clock::time_point deadline);
// Sets how long the naming helper lives on after the last stack it named; a helper already past
// the new spell ends at once. For tests.
void SetStackNamingSpell(std::chrono::milliseconds spell);

}  // namespace portix
