/*
 * Tests the metrics scope and the Prometheus reporter through the constructors the container uses.
 * The cases cover name sanitizing, buffered values reaching the registry only when a report runs
 * (by hand or from the loop), the stop hook closing the scope, tag keys that fail the build, and
 * the default scope recording nothing. A fake lifecycle keeps the hooks so a test can run the stop
 * hook itself, and Eventually polls for output written by the report thread.
 */
#include "pkg/metrics/metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pkg/metrics/providers.h"

namespace portix::metrics {
namespace {

using namespace std::chrono_literals;

// Polls cond up to 500 times, 10ms apart (about 5 seconds), then checks once more, so a slow
// report thread makes the test fail instead of hang.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Stores appended hooks instead of running them, so a test can call on_stop itself at the point it
// wants to see the final report.
class Lifecycle : public di::Lifecycle {
 public:
  void Append(di::Hook hook) override { hooks.push_back(std::move(hook)); }
  std::vector<di::Hook> hooks;
};

TEST(MetricsTest, SanitizeName) {
  struct Case {
    std::string in;
    std::string want;
  };
  // "9lives" starts with a digit, which is not allowed first, so it becomes '_'. In "ünï" each of
  // ü and ï is two bytes in UTF-8, and each byte is replaced, so 5 bytes give "__n__".
  for (const Case& c : {Case{"a.b.c", "a_b_c"}, Case{"x-y z", "x_y_z"}, Case{"9lives", "_lives"},
                        Case{"ok_name:sub", "ok_name:sub"}, Case{"ünï", "__n__"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SanitizeName(c.in), c.want);
  }
}

TEST(MetricsTest, ValuesReachTheReporterOnlyWhenReported) {
  auto reporter = NewPrometheusReporter();
  Lifecycle lc;
  // The leading {} fills the di::In base. A report_interval of 0s starts no report thread, so only
  // root.Report() moves values into the registry.
  Scope root = *NewMetrics(
      BuildParameter{{},
                     Config{.tags = {{"env", "t1"}}, .prefix = "mt1", .report_interval = 0s},
                     NewPrometheusCachedStatsReporter(reporter)},
      lc);
  Scope health = root.SubScope("http_handler_health");
  EXPECT_EQ(health.name_prefix(), "mt1.http_handler_health");
  health.GetCounter("request_total").Inc(2);
  // An empty sub-scope name adds no part to the full name, so this is the same counter as above: 2
  // + 1 = 3 after the report.
  health.SubScope("").GetCounter("request_total").Inc(1);  // same metric
  auto sw = health.GetTimer("request_cost").Start();
  sw.Stop();
  EXPECT_FALSE(Has(reporter->Render(), "mt1_http_handler_health_request_total"))
      << "nothing is reported without a report";
  root.Report();
  const std::string text = reporter->Render();
  EXPECT_TRUE(Has(text, "mt1_http_handler_health_request_total{env=\"t1\"} 3")) << text;
  EXPECT_TRUE(Has(text,
                  "# HELP mt1_http_handler_health_request_cost mt1_http_handler_health_"
                  "request_cost summary"))
      << text;
  EXPECT_TRUE(Has(text, "mt1_http_handler_health_request_cost_count{env=\"t1\"} 1")) << text;
  // Each report adds the buffered delta to the Prometheus counter: 3 already reported + 4 = 7.
  health.GetCounter("request_total").Inc(4);
  root.Report();
  EXPECT_TRUE(Has(reporter->Render(), "mt1_http_handler_health_request_total{env=\"t1\"} 7"));

  // Without a report loop the stop hook reports nothing more.
  health.GetCounter("request_total").Inc(1);
  ASSERT_EQ(lc.hooks.size(), 1u);
  // NewMetrics appends exactly one hook. A falsy Error means on_stop succeeded.
  EXPECT_FALSE(lc.hooks[0].on_stop(Context()));
  EXPECT_TRUE(Has(reporter->Render(), "mt1_http_handler_health_request_total{env=\"t1\"} 7"));
}

// With a 20ms interval the loop reports by itself. The Inc(1) made after that report is only
// handed over by the last report that closing runs, giving 5 + 1 = 6.
TEST(MetricsTest, ReportLoopHandsValuesOverEveryInterval) {
  auto reporter = NewPrometheusReporter();
  Lifecycle lc;
  Scope root = *NewMetrics(BuildParameter{{},
                                          Config{.prefix = "mt2", .report_interval = 20ms},
                                          NewPrometheusCachedStatsReporter(reporter)},
                           lc);
  root.GetCounter("hits").Inc(5);
  EXPECT_TRUE(Eventually([&] { return Has(reporter->Render(), "mt2_hits 5"); }));
  root.GetCounter("hits").Inc(1);
  EXPECT_FALSE(lc.hooks[0].on_stop(Context()));
  EXPECT_TRUE(Has(reporter->Render(), "mt2_hits 6")) << "closing reports what was left";
  EXPECT_FALSE(root.Close()) << "closing twice is harmless";
}

// The root scope built by the container from a `metric` section with these tags.
Error BuildRootScope(std::map<std::string, std::string> tags) {
  // Providers plus a Config provider and an Invoke that needs a Scope. The Invoke makes Build
  // actually run NewMetrics, and with it ValidateTags. The empty events sink keeps container event
  // output quiet.
  std::vector<di::Option> list = Providers();
  list.push_back(
      di::Provide([tags] { return Config{.tags = tags, .prefix = "mt3", .report_interval = 0s}; }));
  list.push_back(di::Invoke([](Scope) {}));
  di::AppOptions quiet;
  quiet.events = [](std::string_view) {};
  di::App app(std::move(list), std::move(quiet));
  return app.Build();
}

// Keys are checked after sanitizing: "..x" is written as "__x" and so counts as reserved, and
// "app.name" collides with "app_name". The container prefixes every error with "NewMetrics failed:
// ".
TEST(MetricsTest, TagKeysThatWouldBreakTheExpositionAreRefusedAtStartUp) {
  struct Case {
    std::map<std::string, std::string> tags;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{{"env", "prod"}, {"app.name", "portix"}}, ""},
      {{{"__name__", "x"}},
       "metric.tags: tag key \"__name__\": keys beginning with \"__\" are reserved by "
       "Prometheus"},
      {{{"..x", "y"}},
       "metric.tags: tag key \"..x\": keys beginning with \"__\" are reserved by Prometheus "
       "(the key is written as \"__x\")"},
      {{{"quantile", "0.5"}},
       "metric.tags: tag key \"quantile\": the label \"quantile\" is written by every timer's "
       "summary"},
      {{{"le", "1"}},
       "metric.tags: tag key \"le\": the label \"le\" is written by every histogram"},
      {{{"", "x"}}, "metric.tags: a tag key must not be empty"},
      {{{"app.name", "a"}, {"app_name", "b"}},
       "metric.tags: tag keys \"app.name\" and \"app_name\" are both written as the label "
       "\"app_name\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.empty() ? "accepted" : c.error);
    const Error err = BuildRootScope(c.tags);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      if (!err) {
        ADD_FAILURE() << "the root scope was built";
        continue;
      }
      EXPECT_EQ(err.message(), "NewMetrics failed: " + c.error);
    }
  }
}

// A default-constructed Scope has no root, so sub-scopes, counters and timers do nothing, and
// Close returns no error.
TEST(MetricsTest, NoOpScopeRecordsNothing) {
  Scope none;
  none.SubScope("x").GetCounter("y").Inc(1);
  none.GetTimer("t").Start().Stop();
  EXPECT_FALSE(none.Close());
}

}  // namespace
}  // namespace portix::metrics
