#pragma once

// Metric scopes with counters and timers, and the Prometheus reporter they hand their values to.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/timefmt.h"
#include "pkg/constants/http.h"
#include "pkg/di/container.h"
#include "pkg/di/lifecycle.h"
#include "pkg/metrics/config.h"

namespace portix::metrics {

// Receives the values a scope has buffered, once per report interval.
class CachedStatsReporter {
 public:
  virtual ~CachedStatsReporter() = default;
  virtual void ReportCounter(const std::string& name,
                             const std::map<std::string, std::string>& tags, int64_t delta) = 0;
  virtual void ReportTimer(const std::string& name, const std::map<std::string, std::string>& tags,
                           Duration value) = 0;
};

// A Prometheus reporter over one process-wide registry. Timers become summaries (seconds, help
// text "<name> summary"), counters counters (help "<name> counter"). Metric and label names are
// made valid by replacing every invalid character ('.' included) with '_'. Thread-safe.
class PrometheusReporter final : public CachedStatsReporter {
 public:
  PrometheusReporter();
  void ReportCounter(const std::string& name, const std::map<std::string, std::string>& tags,
                     int64_t delta) override;
  void ReportTimer(const std::string& name, const std::map<std::string, std::string>& tags,
                   Duration value) override;
  // The registry in the Prometheus text exposition format.
  std::string Render() const;
  // Answers a request with Render() (the reporter's HTTP handler).
  Error ServeHTTP(constants::HttpContext& c) const;

  struct Registry;

 private:
  std::shared_ptr<Registry> registry_;
};

// A metric name made valid for Prometheus: [a-zA-Z_:][a-zA-Z0-9_:]*.
std::string SanitizeName(std::string_view name);

// A counter handle: Inc adds to a buffered delta (one atomic add).
class Counter {
 public:
  Counter() = default;
  explicit Counter(std::shared_ptr<std::atomic<int64_t>> v) : v_(std::move(v)) {}
  void Inc(int64_t delta) const {
    if (v_) v_->fetch_add(delta, std::memory_order_relaxed);
  }

 private:
  std::shared_ptr<std::atomic<int64_t>> v_;
};

struct TimerState;

// A timer handle: Record buffers one measurement; Start/Stop measures a span.
class Timer {
 public:
  class Stopwatch {
   public:
    void Stop() const;

   private:
    friend class Timer;
    Stopwatch(std::shared_ptr<TimerState> t, std::chrono::steady_clock::time_point start)
        : t_(std::move(t)), start_(start) {}
    std::shared_ptr<TimerState> t_;
    std::chrono::steady_clock::time_point start_;
  };

  Timer() = default;
  explicit Timer(std::shared_ptr<TimerState> t) : t_(std::move(t)) {}
  void Record(Duration d) const;
  Stopwatch Start() const { return Stopwatch(t_, std::chrono::steady_clock::now()); }

 private:
  std::shared_ptr<TimerState> t_;
};

struct ScopeOptions {
  std::map<std::string, std::string> tags = {};
  std::string prefix = {};
  std::shared_ptr<CachedStatsReporter> reporter = nullptr;  // may be null: values are dropped
  std::string separator = ".";
  Duration report_interval = std::chrono::seconds(1);  // <= 0: no report thread
};

// A metrics scope: a cheap value (shared root plus a name prefix). Sub-scopes share the root's
// reporter and buffers. A metric's full name is the prefix, the sub-scope names and its own name,
// empty parts left out, joined by the separator. Thread-safe.
class Scope {
 public:
  // The no-op scope: metrics record nothing.
  Scope() = default;
  // A root scope; starts its report thread when the interval is positive.
  static Scope NewRoot(ScopeOptions opts);

  Scope SubScope(std::string_view name) const;
  Counter GetCounter(std::string_view name) const;
  Timer GetTimer(std::string_view name) const;
  // Hands the buffered values to the reporter now.
  void Report() const;
  // Ends the report loop (after one last report). Safe to call twice.
  Error Close() const;

  const std::string& name_prefix() const { return prefix_; }

  struct Root;

 private:
  Scope(std::shared_ptr<Root> root, std::string prefix)
      : root_(std::move(root)), prefix_(std::move(prefix)) {}
  std::string FullName(std::string_view name) const;

  std::shared_ptr<Root> root_;
  std::string prefix_;
};

std::shared_ptr<PrometheusReporter> NewPrometheusReporter();
std::shared_ptr<CachedStatsReporter> NewPrometheusCachedStatsReporter(
    std::shared_ptr<PrometheusReporter> reporter);

// Filled by the container: the `metric` section and the reporter in its cached-reporter role.
struct BuildParameter : di::In {
  Config Cfg;
  std::shared_ptr<CachedStatsReporter> Reporter;

  template <class V>
  void Fields(V& v) {
    v(Cfg);
    v(Reporter);
  }
};

// Checks the tags of the root scope, which become labels of every metric: an empty key, a key
// whose label begins with "__" (reserved by Prometheus), a key written as "quantile" (every
// summary writes it) or "le" (every histogram writes it), and two keys written as the same label
// are configuration errors.
Error ValidateTags(const std::map<std::string, std::string>& tags);

// The root scope (tags, prefix, separator ".", reporting every report_interval) with a stop hook
// that closes it. Fails with the error of ValidateTags, before anything is built.
Result<Scope> NewMetrics(const BuildParameter& p, di::Lifecycle& lc);

// The metrics route: GET `metrics_path` on the server root (not under the prefix), answered by
// the reporter.
constants::RouteRegistrar NewPrometheusMetricsHttpHandler(
    const Config& cfg, const std::shared_ptr<PrometheusReporter>& reporter);

}  // namespace portix::metrics
