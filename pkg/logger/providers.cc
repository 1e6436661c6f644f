/*
 * The lambda adapts NewServiceLogger to the container, which supplies its Config and Lifecycle
 * arguments when it builds the logger.
 */
#include "pkg/logger/providers.h"

#include "pkg/logger/service.h"

namespace portix::logger {

std::vector<di::Option> Providers() {
  return {
      di::Provide([](const Config& config,
                     di::Lifecycle* lifecycle) { return NewServiceLogger(config, lifecycle); },
                  "NewServiceLogger"),
      di::Invoke(&Initialize, "Initialize"),
  };
}

}  // namespace portix::logger
