#pragma once

#include <chrono>

#include "pkg/base/timefmt.h"
#include "pkg/conf/describe.h"

namespace portix::timeutil {

// Settings of the time wheel (section `time_wheel`).
struct Config {
  // The span one turn of the wheel covers.
  Duration maximum_timespan = std::chrono::hours(6);
  // The quantum: the length of one slot and the tick interval.
  Duration minimum_quantity = std::chrono::milliseconds(10);
};

template <class V>
void Describe(V& v, Config& c) {
  v(conf::FieldInfo{.field = "MaximumTimespan",
                    .key = "maximum_timespan",
                    .def = "6h",
                    .usage = "最大时间跨度"},
    c.maximum_timespan);
  v(conf::FieldInfo{.field = "MinimumQuantity",
                    .key = "minimum_quantity",
                    .def = "10ms",
                    .usage = "最小时间轮刻度"},
    c.minimum_quantity);
}

}  // namespace portix::timeutil
