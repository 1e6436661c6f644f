/*
 * Collects counters and timers in scopes and forwards them to a reporter. Each root Scope keeps
 * name-keyed maps of atomic counters and pending timer values. A background thread drains them at
 * each interval, as do Report and Close, passing counter deltas and individual durations to the
 * reporter together with the scope tags. PrometheusReporter turns each name and tag set into a
 * counter or summary in one process-wide registry and renders that registry as text for an HTTP
 * GET route. NewMetrics validates the tags, builds the root scope and closes it from a lifecycle
 * stop hook.
 */
#include "pkg/metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/registry.h>
#include <prometheus/summary.h>
#include <prometheus/text_serializer.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/base/thread.h"

namespace portix::metrics {

namespace {

// Digits are allowed anywhere except as the first character.
bool ValidNameChar(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         (!first && c >= '0' && c <= '9');
}

// Like SanitizeName but also replaces ':', so "zone:id" becomes "zone_id" and "9x" becomes "_x".
std::string SanitizeLabel(std::string_view name) {
  std::string out(name);
  for (size_t i = 0; i < out.size(); ++i) {
    if (!ValidNameChar(out[i], i == 0) || out[i] == ':') out[i] = '_';
  }
  return out;
}

prometheus::Labels ToLabels(const std::map<std::string, std::string>& tags) {
  prometheus::Labels labels;
  for (const auto& [k, v] : tags) labels.emplace(SanitizeLabel(k), v);
  return labels;
}

// Joins the name and each tag with the 0x1f separator. std::map keeps the tag order fixed, so
// equal tag sets always give the same key.
std::string MetricKey(const std::string& name, const std::map<std::string, std::string>& tags) {
  std::string key = name;
  for (const auto& [k, v] : tags) key.append("\x1f").append(k).append("=").append(v);
  return key;
}

}  // namespace

// With the "." separator used by NewMetrics, "svc.db.calls" is exported as "svc_db_calls".
std::string SanitizeName(std::string_view name) {
  std::string out(name);
  for (size_t i = 0; i < out.size(); ++i) {
    if (!ValidNameChar(out[i], i == 0)) out[i] = '_';
  }
  return out;
}

// ---- reporter ----

struct PrometheusReporter::Registry {
  prometheus::Registry registry;
  std::mutex mu;
  // nullptr: the name could not be registered (taken by another kind); its values are dropped.
  std::unordered_map<std::string, prometheus::Counter*> counters;   // GUARDED_BY(mu)
  std::unordered_map<std::string, prometheus::Summary*> summaries;  // GUARDED_BY(mu)
};

namespace {

std::shared_ptr<PrometheusReporter::Registry> DefaultRegistry() {
  // A leaked heap pointer, so the registry is never destroyed and stays usable during static
  // destruction.
  static auto* registry = new std::shared_ptr<PrometheusReporter::Registry>(
      std::make_shared<PrometheusReporter::Registry>());
  return *registry;
}

const prometheus::Summary::Quantiles& DefaultObjectives() {
  // Pairs of quantile and allowed error that each summary tracks.
  static const prometheus::Summary::Quantiles q = {
      {0.5, 0.01}, {0.75, 0.001}, {0.95, 0.001}, {0.99, 0.001}, {0.999, 0.0001}};
  return q;
}

}  // namespace

// Every reporter shares this one registry, so separate reporters render the same metrics.
PrometheusReporter::PrometheusReporter() : registry_(DefaultRegistry()) {}

void PrometheusReporter::ReportCounter(const std::string& name,
                                       const std::map<std::string, std::string>& tags,
                                       int64_t delta) {
  Registry& r = *registry_;
  std::lock_guard lock(r.mu);
  const std::string key = MetricKey(name, tags);
  auto it = r.counters.find(key);
  if (it == r.counters.end()) {
    prometheus::Counter* c = nullptr;
    try {
      const std::string valid = SanitizeName(name);
      c = &prometheus::BuildCounter()
               .Name(valid)
               .Help(valid + " counter")
               .Register(r.registry)
               .Add(ToLabels(tags));
    } catch (const std::exception&) {
      // A name held by another kind of metric: this one is not exported.
    }
    // A failed registration is cached as nullptr, so the name is not retried on every report.
    it = r.counters.emplace(key, c).first;
  }
  // A zero delta only creates the series, which is then exported at 0; negative deltas are
  // skipped.
  if (it->second != nullptr && delta > 0) it->second->Increment(static_cast<double>(delta));
}

void PrometheusReporter::ReportTimer(const std::string& name,
                                     const std::map<std::string, std::string>& tags,
                                     Duration value) {
  Registry& r = *registry_;
  std::lock_guard lock(r.mu);
  const std::string key = MetricKey(name, tags);
  auto it = r.summaries.find(key);
  if (it == r.summaries.end()) {
    prometheus::Summary* s = nullptr;
    try {
      const std::string valid = SanitizeName(name);
      s = &prometheus::BuildSummary()
               .Name(valid)
               .Help(valid + " summary")
               .Register(r.registry)
               .Add(ToLabels(tags), DefaultObjectives());
    } catch (const std::exception&) {
    }
    it = r.summaries.emplace(key, s).first;
  }
  if (it->second != nullptr) {
    // Observed in seconds as a double, so 1500 ms becomes 1.5.
    it->second->Observe(std::chrono::duration<double>(value).count());
  }
}

std::string PrometheusReporter::Render() const {
  std::vector<prometheus::MetricFamily> families;
  {
    std::lock_guard lock(registry_->mu);
    // Collected under the lock that also guards registration; serialization runs after the lock is
    // released.
    families = registry_->registry.Collect();
  }
  return prometheus::TextSerializer().Serialize(families);
}

Error PrometheusReporter::ServeHTTP(constants::HttpContext& c) const {
  // The content type of the Prometheus text exposition format.
  return c.Blob(200, "text/plain; version=0.0.4; charset=utf-8", Render());
}

std::shared_ptr<PrometheusReporter> NewPrometheusReporter() {
  return std::make_shared<PrometheusReporter>();
}

std::shared_ptr<CachedStatsReporter> NewPrometheusCachedStatsReporter(
    std::shared_ptr<PrometheusReporter> reporter) {
  // Returns the same object as its CachedStatsReporter interface.
  return reporter;
}

// ---- scope ----

struct TimerState {
  std::mutex mu;
  std::vector<Duration> pending;  // GUARDED_BY(mu)
};

void Timer::Record(Duration d) const {
  // A Timer without state, such as one from an empty Scope, drops the value.
  if (!t_) return;
  std::lock_guard lock(t_->mu);
  t_->pending.push_back(d);
}

void Timer::Stopwatch::Stop() const {
  if (!t_) return;
  Timer(t_).Record(std::chrono::steady_clock::now() - start_);
}

struct Scope::Root {
  explicit Root(ScopeOptions o) : opts(std::move(o)) {}
  // Stops and joins the loop when Close was never called. The thread holds a raw pointer, so it
  // must finish before the members are destroyed.
  ~Root() {
    {
      std::lock_guard lock(loop_mu);
      closed = true;
    }
    loop_cv.notify_all();
    if (loop.joinable()) loop.join();
  }

  void ReportAll() {
    // Snapshots the maps under mu and reports outside it, so GetCounter and GetTimer are not
    // blocked by the reporter.
    std::vector<std::pair<std::string, std::shared_ptr<std::atomic<int64_t>>>> cs;
    std::vector<std::pair<std::string, std::shared_ptr<TimerState>>> ts;
    {
      std::lock_guard lock(mu);
      cs.assign(counters.begin(), counters.end());
      ts.assign(timers.begin(), timers.end());
    }
    // Without a reporter the values are still drained, so pending timer lists do not keep growing.
    if (!opts.reporter) {
      for (auto& [n, c] : cs) c->exchange(0);
      for (auto& [n, t] : ts) {
        std::lock_guard lock(t->mu);
        t->pending.clear();
      }
      return;
    }
    for (auto& [name, c] : cs) {
      // Takes the delta atomically; increments that land after the exchange go into the next
      // report.
      const int64_t delta = c->exchange(0, std::memory_order_relaxed);
      // Every counter is exported from its first report on, also while it stays at zero.
      opts.reporter->ReportCounter(name, opts.tags, delta);
    }
    std::vector<Duration> values;
    for (auto& [name, t] : ts) {
      {
        std::lock_guard lock(t->mu);
        // Swapping takes the pending list and leaves an empty one behind, keeping the timer's lock
        // short; values is cleared again after each timer.
        values.swap(t->pending);
      }
      for (Duration d : values) opts.reporter->ReportTimer(name, opts.tags, d);
      values.clear();
    }
  }

  const ScopeOptions opts;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<std::atomic<int64_t>>> counters;  // GUARDED_BY(mu)
  std::map<std::string, std::shared_ptr<TimerState>> timers;              // GUARDED_BY(mu)

  std::mutex loop_mu;
  std::condition_variable loop_cv;
  bool closed = false;  // GUARDED_BY(loop_mu)
  std::thread loop;
};

Scope Scope::NewRoot(ScopeOptions opts) {
  auto root = std::make_shared<Root>(std::move(opts));
  // Without a positive interval no thread starts, and only Report sends values; Close reports a
  // final time only when the thread exists.
  if (root->opts.report_interval.count() > 0) {
    // The loop holds the root weakly through a raw pointer: Close joins it before the root dies.
    Root* r = root.get();
    Error err = StartThread(
        "metrics-report",
        [r] {
          std::unique_lock lock(r->loop_mu);
          while (!r->closed) {
            // The predicate returns true once closed is set, which ends the loop; a plain timeout
            // falls through to a report.
            if (r->loop_cv.wait_for(lock, r->opts.report_interval, [r] { return r->closed; }))
              break;
            // loop_mu is released while reporting, so Close can set closed during a slow report.
            lock.unlock();
            r->ReportAll();
            lock.lock();
          }
        },
        &root->loop);
    // The scope is still returned when the thread cannot start; values are recorded but only reach
    // the reporter through explicit calls.
    if (err) ReportThreadNotStarted("metrics-report", err, "recorded metrics are not reported");
  }
  return Scope(root, root->opts.prefix);
}

// Prefix "svc" with name "db" gives "svc.db". An empty name returns the prefix, and an empty
// prefix returns the name without a separator.
std::string Scope::FullName(std::string_view name) const {
  const std::string& sep = root_->opts.separator;
  std::string full = prefix_;
  if (!name.empty()) {
    if (!full.empty()) full.append(sep);
    full.append(name);
  }
  return full;
}

Scope Scope::SubScope(std::string_view name) const {
  // An empty Scope produces empty scopes and handles, and recording through them does nothing.
  if (!root_) return Scope();
  return Scope(root_, FullName(name));
}

Counter Scope::GetCounter(std::string_view name) const {
  if (!root_) return Counter();
  std::string full = FullName(name);
  std::lock_guard lock(root_->mu);
  // operator[] creates the entry on first use, so every handle for the same full name shares one
  // atomic.
  auto& slot = root_->counters[std::move(full)];
  if (!slot) slot = std::make_shared<std::atomic<int64_t>>(0);
  return Counter(slot);
}

Timer Scope::GetTimer(std::string_view name) const {
  if (!root_) return Timer();
  std::string full = FullName(name);
  std::lock_guard lock(root_->mu);
  auto& slot = root_->timers[std::move(full)];
  if (!slot) slot = std::make_shared<TimerState>();
  return Timer(slot);
}

void Scope::Report() const {
  if (root_) root_->ReportAll();
}

Error Scope::Close() const {
  if (!root_) return {};
  {
    std::lock_guard lock(root_->loop_mu);
    // A second Close returns immediately.
    if (root_->closed) return {};
    root_->closed = true;
  }
  root_->loop_cv.notify_all();
  if (root_->loop.joinable()) {
    root_->loop.join();
    // This runs after the join, so it never overlaps with a report from the thread.
    root_->ReportAll();  // what was recorded since the last tick
  }
  return {};
}

// Checks the label each key becomes, not the raw key. Key "__x" is rejected as reserved. Keys
// "a.b" and "a_b" both become "a_b"; in map order "a.b" comes first, so the error names "a.b" and
// then "a_b".
Error ValidateTags(const std::map<std::string, std::string>& tags) {
  std::map<std::string, std::string> written;  // label name -> the tag key that gives it
  for (const auto& [key, value] : tags) {
    if (key.empty()) return Error::New("metric.tags: a tag key must not be empty");
    const std::string label = SanitizeLabel(key);
    if (label.starts_with("__")) {
      return Errorf(
          "metric.tags: tag key {:?}: keys beginning with \"__\" are reserved by "
          "Prometheus{}",
          key, label == key ? "" : fmt::format(" (the key is written as {:?})", label));
    }
    if (label == "quantile") {
      return Errorf(
          "metric.tags: tag key {:?}: the label \"quantile\" is written by every timer's summary",
          key);
    }
    if (label == "le") {
      return Errorf("metric.tags: tag key {:?}: the label \"le\" is written by every histogram",
                    key);
    }
    // emplace hands back the existing entry when the label is already taken, which names the
    // earlier key.
    if (auto [it, fresh] = written.emplace(label, key); !fresh) {
      return Errorf("metric.tags: tag keys {:?} and {:?} are both written as the label {:?}",
                    it->second, key, label);
    }
  }
  return {};
}

Result<Scope> NewMetrics(const BuildParameter& p, di::Lifecycle& lc) {
  // A bad label would make every metric of the scope unexportable, or the whole scrape refused.
  if (Error err = ValidateTags(p.Cfg.tags)) return Fail(err);
  Scope root = Scope::NewRoot(ScopeOptions{.tags = p.Cfg.tags,
                                           .prefix = p.Cfg.prefix,
                                           .reporter = p.Reporter,
                                           .separator = ".",
                                           .report_interval = p.Cfg.report_interval});
  lc.Append(di::Hook{.on_start = nullptr,
                     .on_stop = [root](const Context&) -> Error { return root.Close(); }});
  return root;
}

constants::RouteRegistrar NewPrometheusMetricsHttpHandler(
    const Config& cfg, const std::shared_ptr<PrometheusReporter>& reporter) {
  // The path is copied when the registrar is built; later changes to cfg do not move the route.
  return [path = cfg.prometheus.metrics_path, reporter](constants::HttpServer& s,
                                                        const constants::HttpHandlerConfig&) {
    s.GET(path, [reporter](constants::HttpContext& c) -> Error {
      (void)reporter->ServeHTTP(c);
      return {};
    });
  };
}

}  // namespace portix::metrics
