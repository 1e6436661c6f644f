#pragma once

#include <fmt/format.h>

#include <concepts>
#include <exception>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace portix {

// A value carried by a typed error, so that Is() can match it by value and As() can return it.
class ErrorPayload {
 public:
  virtual ~ErrorPayload() = default;
  virtual const std::type_info& type() const noexcept = 0;
  virtual bool Equals(const ErrorPayload& other) const noexcept = 0;
};

template <class T>
class TypedErrorPayload final : public ErrorPayload {
 public:
  explicit TypedErrorPayload(T v) : value(std::move(v)) {}
  const std::type_info& type() const noexcept override { return typeid(T); }
  bool Equals(const ErrorPayload& other) const noexcept override {
    if constexpr (std::equality_comparable<T>) {
      return other.type() == typeid(T) &&
             static_cast<const TypedErrorPayload&>(other).value == value;
    } else {
      return false;
    }
  }
  T value;
};

// An error value: empty means success. Cheap to copy (one shared immutable node).
//
// An error has a message (its full text, causes included when it was formatted with them) and
// zero or more wrapped causes. Every distinct error made by New() is its own identity, so a
// namespace-level `const Error kFoo = Error::New("...")` is a sentinel that Is() finds through
// any depth of wrapping. Typed errors carry a value (an error code, a record) that Is() compares
// by value and As<T>() returns.
class [[nodiscard]] Error {
 public:
  Error() noexcept = default;

  // A new error with its own identity.
  static Error New(std::string message);
  // An error whose text is `message` and which wraps `causes` (empty causes are dropped).
  static Error Wrap(std::string message, std::vector<Error> causes);
  // An error carrying `value`, found by Is(err, value) and As<T>(err).
  template <class T>
  static Error Typed(T value, std::string message, std::vector<Error> causes = {}) {
    return Error(std::move(message), std::move(causes),
                 std::make_shared<const TypedErrorPayload<T>>(std::move(value)));
  }

  // True when this holds an error.
  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool ok() const noexcept { return node_ == nullptr; }

  // The full text; empty for success.
  const std::string& message() const noexcept;
  std::span<const Error> causes() const noexcept;
  const ErrorPayload* payload() const noexcept { return node_ ? node_->payload.get() : nullptr; }
  // Identity: both are the very same error value (or both success).
  bool SameAs(const Error& other) const noexcept { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::shared_ptr<const ErrorPayload> payload;
  };
  Error(std::string message, std::vector<Error> causes,
        std::shared_ptr<const ErrorPayload> payload);

  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;

// The failed state of a Result<T>: `return Fail(err);`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// The text of a thrown exception: what() of a std::exception, the message of a thrown Error, a
// thrown text itself, else "unknown exception". For logging failures that escaped a task.
std::string ExceptionText(const std::exception_ptr& ep);

// True when `err` is `target`, or wraps it at any depth. Typed errors match by value.
bool Is(const Error& err, const Error& target) noexcept;

// True when `err` or any cause carries a typed value of type T equal to `value`.
template <class T>
requires(!std::same_as<std::remove_cvref_t<T>, Error>) bool Is(const Error& err,
                                                               const T& value) noexcept {
  if (!err) return false;
  if (const ErrorPayload* p = err.payload();
      p && p->type() == typeid(T) && static_cast<const TypedErrorPayload<T>*>(p)->value == value) {
    return true;
  }
  for (const Error& cause : err.causes()) {
    if (Is(cause, value)) return true;
  }
  return false;
}

// The first value of type T carried by `err` or its causes (depth-first), or nullptr.
template <class T>
const T* As(const Error& err) noexcept {
  if (!err) return nullptr;
  if (const ErrorPayload* p = err.payload(); p && p->type() == typeid(T)) {
    return &static_cast<const TypedErrorPayload<T>*>(p)->value;
  }
  for (const Error& cause : err.causes()) {
    if (const T* found = As<T>(cause)) return found;
  }
  return nullptr;
}

namespace detail {
template <class A>
void CollectCause(std::vector<Error>& causes, const A& arg) {
  if constexpr (std::same_as<std::remove_cvref_t<A>, Error>) {
    if (arg) causes.push_back(arg);
  }
}
}  // namespace detail

// Formats a message with fmt and wraps every Error argument as a cause: the C++ form of a
// "%w" format. An Error argument prints its message ("<nil>" for success). To print an error's
// text without wrapping it, pass err.message().
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  (detail::CollectCause(causes, args), ...);
  return Error::Wrap(fmt::format(format, std::forward<Args>(args)...), std::move(causes));
}

}  // namespace portix

// Formats an error as its message, "<nil>" for success, with the format specs of a string.
template <>
struct fmt::formatter<portix::Error> : fmt::formatter<std::string_view> {
  // Out of line (error.cc): compiled once instead of in every file that formats an error.
  fmt::format_context::iterator format(const portix::Error& err, fmt::format_context& ctx) const;
};

// Returns the error of `expr` (an Error) from the enclosing function when it is not success.
#define PORTIX_RETURN_IF_ERROR(expr)            \
  do {                                          \
    if (::portix::Error portix_err_ = (expr)) { \
      return portix_err_;                       \
    }                                           \
  } while (false)
