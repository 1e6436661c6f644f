#pragma once

#include <chrono>

#include "pkg/base/timefmt.h"
#include "pkg/conf/describe.h"

namespace portix::singleflight {

// Settings of single flight (section `single_flight`).
struct Config {
  // Time after which a key is forgotten.
  Duration default_timeout = std::chrono::seconds(1);
};

template <class V>
void Describe(V& v, Config& c) {
  v(conf::FieldInfo{.field = "DefaultTimeout",
                    .key = "default_timeout",
                    .def = "1s",
                    .usage = "默认超时时间"},
    c.default_timeout);
}

}  // namespace portix::singleflight
