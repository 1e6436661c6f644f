#pragma once

// The groups of GetDependsProvides' list, each compiled in a file of its own (a registration
// instantiates a good deal of the container's code).

#include <vector>

#include "pkg/di/container.h"

namespace portix::config::detail {

// The configuration, its section getters, the uid-number client and the logger
// (providers.cc).
std::vector<di::Option> SettingsProviders();
// The runtime facilities: database, Redis, metrics, pools, ids, timers, tasks and locks
// (providers_runtime.cc).
std::vector<di::Option> RuntimeProviders();
// The repositories, the sync service and the Kerberos client (providers_store.cc).
std::vector<di::Option> StoreProviders();

}  // namespace portix::config::detail
