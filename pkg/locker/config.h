/*
 * Declares the three settings of the locker section and a Describe template that passes each
 * field, with its config key, default text and usage, to the visitor `v`. The default text given
 * to FieldInfo repeats the member initializer, so a changed default must be changed in both
 * places.
 */
#pragma once

#include <string>

#include "pkg/base/timefmt.h"
#include "pkg/conf/describe.h"

namespace portix::locker {

// Settings of the distributed locks (section `locker`).
struct RedisLockConfig {
  std::string redis_key_prefix = "PortixPackageLocker:";
  Duration lock_default_timeout = std::chrono::seconds(30);
  Duration blocked_get_interval = std::chrono::milliseconds(100);
};

template <class V>
void Describe(V& v, RedisLockConfig& c) {
  v(conf::FieldInfo{.field = "RedisKeyPrefix",
                    .key = "redisKeyPrefix",
                    .def = "PortixPackageLocker:",
                    .usage = "redis的key前缀"},
    c.redis_key_prefix);
  v(conf::FieldInfo{.field = "LockDefaultTimeout",
                    .key = "lockDefaultTimeout",
                    .def = "30s",
                    .usage = "锁定默认超时时间"},
    c.lock_default_timeout);
  v(conf::FieldInfo{.field = "BlockedGetInterval",
                    .key = "blockedGetInterval",
                    .def = "100ms",
                    .usage = "阻塞获取间隔时间"},
    c.blocked_get_interval);
}

}  // namespace portix::locker
