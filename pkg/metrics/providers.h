#pragma once

#include <vector>

#include "pkg/di/container.h"

namespace portix::metrics {

// The metrics package's registrations, in order: NewPrometheusReporter,
// NewPrometheusCachedStatsReporter, NewMetrics.
std::vector<di::Option> Providers();

}  // namespace portix::metrics
