#include "pkg/base/stack.h"

#include <fmt/format.h>

// The compiled Boost.Stacktrace with its libbacktrace back end: frames are named from the
// binary's debugging information (functions, files and lines), static functions included.
#define BOOST_STACKTRACE_LINK
#include <boost/stacktrace.hpp>

namespace portix {

namespace {

// Frames deeper than this are left out of a recorded stack.
constexpr std::size_t kMaxFrames = 64;

}  // namespace

StackTrace StackTrace::Current(std::size_t skip) {
  // Skips the frame of this function as well.
  const boost::stacktrace::stacktrace st(skip + 1, kMaxFrames);
  StackTrace out;
  out.frames_.reserve(st.size());
  for (const boost::stacktrace::frame& f : st) out.frames_.push_back(f.address());
  return out;
}

std::string StackTrace::ToString() const {
  std::string out;
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    const boost::stacktrace::frame f(frames_[i]);
    fmt::format_to(std::back_inserter(out), "#{} {}\n", i, boost::stacktrace::to_string(f));
  }
  return out;
}

std::string StackText(const std::exception_ptr& ep) {
  if (ep) {
    try {
      std::rethrow_exception(ep);
    } catch (const ThrownStack& thrown) {
      return thrown.stack().ToString();
    } catch (...) {
    }
  }
  return StackTrace::Current(1).ToString();
}

}  // namespace portix
