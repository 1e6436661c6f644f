/*
 * Holds the health checker's settings with their defaults, and Describe, which hands each field
 * with its config key, default text and usage to a visitor v.
 */
#pragma once

#include <string>

#include "pkg/base/timefmt.h"
#include "pkg/conf/describe.h"

namespace portix::serverutil {

// Section `health_checker`.
struct HealthConfig {
  bool enable = true;
  std::string path = "/health";
  Duration check_interval = std::chrono::minutes(1);
  Duration check_timeout = std::chrono::seconds(10);
};

// Each def text repeats the member's initialiser above (1m is one minute, 10s ten seconds), so
// changing a default means changing both.
template <class V>
void Describe(V& v, HealthConfig& c) {
  v(conf::FieldInfo{.field = "Enable", .key = "enable", .def = "true", .usage = "是否启用健康检查"},
    c.enable);
  v(conf::FieldInfo{.field = "Path", .key = "path", .def = "/health", .usage = "绑定的路径"},
    c.path);
  v(
      conf::FieldInfo{
          .field = "CheckInterval", .key = "check_interval", .def = "1m", .usage = "检查间隔"},
      c.check_interval);
  v(
      conf::FieldInfo{
          .field = "CheckTimeout", .key = "check_timeout", .def = "10s", .usage = "检查的超时时间"},
      c.check_timeout);
}

}  // namespace portix::serverutil
