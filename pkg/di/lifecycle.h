#pragma once

#include <functional>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace portix::di {

// A pair of callbacks run by the application lifecycle: on_start after start-up, in registration
// order; on_stop at shutdown, in reverse order. Either may be empty.
struct Hook {
  std::function<Error(const Context&)> on_start;
  std::function<Error(const Context&)> on_stop;
};

// Where components register their start and stop hooks.
class Lifecycle {
 public:
  virtual ~Lifecycle() = default;
  virtual void Append(Hook hook) = 0;
};

}  // namespace portix::di
