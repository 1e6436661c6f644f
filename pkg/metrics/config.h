/*
 * Declares the `metric` configuration section and its Prometheus subsection. Each Describe hands a
 * visitor every field in order, together with its field name, key, default text and usage string.
 * The def texts repeat the member initialisers.
 */
#pragma once

// The `metric` configuration section.

#include <map>
#include <string>

#include "pkg/base/timefmt.h"
#include "pkg/conf/describe.h"

namespace portix::metrics {

struct PrometheusConfig {
  std::string listen_on = {};  // accepted and read by nothing: no second listener is opened
  std::string metrics_path = "/metrics";
};

// Visits ListenOn, then MetricsPath; only MetricsPath has a default text.
template <class V>
void Describe(V& v, PrometheusConfig& c) {
  v(
      conf::FieldInfo{
          .field = "ListenOn", .key = "listen_on", .usage = "prometheus监听的端口，不配置则不监听"},
      c.listen_on);
  v(conf::FieldInfo{.field = "MetricsPath",
                    .key = "metrics_path",
                    .def = "/metrics",
                    .usage = "prometheus的metrics路径"},
    c.metrics_path);
}

struct Config {
  std::map<std::string, std::string> tags = {};
  std::string prefix = {};
  // A value of zero or less starts no background report loop in Scope::NewRoot.
  Duration report_interval = std::chrono::seconds(1);
  PrometheusConfig prometheus = {};
};

// The Prometheus subsection is visited as a nested field through the overload above.
template <class V>
void Describe(V& v, Config& c) {
  v(conf::FieldInfo{.field = "Tags", .key = "tags", .usage = "标签"}, c.tags);
  v(conf::FieldInfo{.field = "Prefix", .key = "prefix", .usage = "前缀"}, c.prefix);
  v(
      conf::FieldInfo{
          .field = "ReportInterval", .key = "report_interval", .def = "1s", .usage = "上报间隔"},
      c.report_interval);
  v(conf::FieldInfo{.field = "Prometheus", .key = "prometheus", .usage = "prometheus配置"},
    c.prometheus);
}

}  // namespace portix::metrics
