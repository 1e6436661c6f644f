#pragma once

#include <cstdint>
#include <memory>
#include <source_location>

#include "core-framework/middleware/database/config.h"
#include "core-framework/middleware/database/database.h"
#include "pkg/base/error.h"
#include "pkg/base/timefmt.h"
#include "pkg/conf/describe.h"
#include "pkg/di/lifecycle.h"

namespace portix::databaseutil {

// The service's `database` section: the pool settings of its own, beside the connection settings
// embedded at the same level (their `conn` keys are accepted but replaced by the four below).
struct Config {
  bool LocalTime = true;  // read by nothing
  uint64_t MaxIdle = 20;
  uint64_t MaxConn = 30;
  Duration MaxLifeTime = std::chrono::seconds(120);
  Duration MaxIdleTime = std::chrono::seconds(90);
  framework::database::Config Database;
};

template <class V>
void Describe(V& v, Config& c) {
  v(conf::FieldInfo{.field = "LocalTime",
                    .key = "local_time",
                    .flag = "local-time",
                    .def = "true",
                    .usage = "是否启用本地时间"},
    c.LocalTime);
  v(conf::FieldInfo{.field = "MaxIdle",
                    .key = "max_idle",
                    .flag = "max-idle",
                    .def = "20",
                    .usage = "最大空闲连接数"},
    c.MaxIdle);
  v(conf::FieldInfo{.field = "MaxConn",
                    .key = "max_conn",
                    .flag = "max-conn",
                    .def = "30",
                    .usage = "最大打开连接数"},
    c.MaxConn);
  v(conf::FieldInfo{.field = "MaxLifeTime",
                    .key = "max_life_time",
                    .def = "120s",
                    .usage = "连接最大生命周期"},
    c.MaxLifeTime);
  v(conf::FieldInfo{.field = "MaxIdleTime",
                    .key = "max_idle_time",
                    .def = "90s",
                    .usage = "连接最大空闲周期"},
    c.MaxIdleTime);
  v.Embed(c.Database);
}

// The provider of the process-wide pool: copies the section, replaces its whole `Conn` record by
// the section's own pool settings and opens it (framework NewDatabase: open, then ping under the
// time-out). With a lifecycle, a stop hook closes the pool once every connection in use has come
// back (within the stop phase's bound): the statements of requests whose contexts the stop
// cancelled are ended on the server, or named as of unknown outcome, before the process ends.
Result<std::shared_ptr<framework::database::DB>> NewDatabase(
    di::Lifecycle* lc, Config cfg, std::source_location caller = std::source_location::current());

}  // namespace portix::databaseutil
