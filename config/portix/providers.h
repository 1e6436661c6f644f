#pragma once

#include <vector>

#include "pkg/di/container.h"

namespace portix::config {

// The service's ordered registration list for the dependency container: the configuration
// loader and the section getters, then the components in start-up order. The entry appends
// the HTTP server's registrations and its start-up actions.
std::vector<di::Option> GetDependsProvides();

}  // namespace portix::config
