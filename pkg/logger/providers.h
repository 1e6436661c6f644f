#pragma once

#include <vector>

#include "pkg/di/container.h"

namespace portix::logger {

// The logger package's registrations, in order: the constructor of the service logger
// (`NewServiceLogger`, with a stop hook that flushes it) and the start-up action `Initialize`.
std::vector<di::Option> Providers();

}  // namespace portix::logger
