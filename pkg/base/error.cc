/*
 * Holds the out-of-line parts of Error. It builds an immutable node with empty causes dropped, and
 * reads the message and causes with success treated as empty. Is matches sentinels and typed
 * values through wrapped causes, and the rest turns a caught exception into text and formats an
 * error for fmt.
 */
#include "pkg/base/error.h"

namespace portix {

namespace {
// message() returns a reference, so success needs a string that lives for the whole program.
const std::string kEmpty;
}  // namespace

Error::Error(std::string message, std::vector<Error> causes,
             std::shared_ptr<const ErrorPayload> payload) {
  // Dropping success values keeps causes() to real errors, so Is and As never recurse into empty
  // ones.
  std::erase_if(causes, [](const Error& e) { return !e; });
  node_ =
      std::make_shared<const Node>(Node{std::move(message), std::move(causes), std::move(payload)});
}

Error Error::New(std::string message) { return Error(std::move(message), {}, nullptr); }

Error Error::Wrap(std::string message, std::vector<Error> causes) {
  return Error(std::move(message), std::move(causes), nullptr);
}

const std::string& Error::message() const noexcept { return node_ ? node_->message : kEmpty; }

std::span<const Error> Error::causes() const noexcept {
  if (!node_) return {};
  return node_->causes;
}

bool Is(const Error& err, const Error& target) noexcept {
  // When either side is success, only both being success matches, since SameAs then compares null
  // nodes.
  if (!err || !target) return err.SameAs(target);
  if (err.SameAs(target)) return true;
  const ErrorPayload* p = err.payload();
  const ErrorPayload* t = target.payload();
  // Payloads match by type and value, so two separately made Typed errors with equal values of the
  // same type match here.
  if (p != nullptr && t != nullptr && p->Equals(*t)) return true;
  for (const Error& cause : err.causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

std::string ExceptionText(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const Error& e) {
    return e.message();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace portix

fmt::format_context::iterator fmt::formatter<portix::Error>::format(
    const portix::Error& err, fmt::format_context& ctx) const {
  return fmt::formatter<std::string_view>::format(
      err ? std::string_view(err.message()) : std::string_view("<nil>"), ctx);
}
