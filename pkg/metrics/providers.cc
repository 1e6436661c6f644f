/*
 * Registers the metrics constructors with the container, which builds the reporter, its
 * cached-reporter role and the root scope when something needs them.
 */
#include "pkg/metrics/providers.h"

#include "pkg/metrics/metrics.h"

namespace portix::metrics {

std::vector<di::Option> Providers() {
  return {
      di::Provide(&NewPrometheusReporter, "NewPrometheusReporter"),
      di::Provide(&NewPrometheusCachedStatsReporter, "NewPrometheusCachedStatsReporter"),
      di::Provide(&NewMetrics, "NewMetrics"),
  };
}

}  // namespace portix::metrics
