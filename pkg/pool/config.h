/*
 * Declares the worker pool's settings and describes each field to a configuration visitor. Each
 * `def` string must match the member's initialiser: 100000 and false.
 */
#pragma once

// The `coroutine_pool` configuration section.

#include <cstdint>

#include "pkg/conf/describe.h"

namespace portix::pool {

struct CoroutinePoolConfig {
  int64_t capacity = 100000;
  bool pre_alloc_memory = false;
};

template <class V>
void Describe(V& v, CoroutinePoolConfig& c) {
  v(conf::FieldInfo{.field = "Capacity", .key = "capacity", .def = "100000", .usage = "协程池容量"},
    c.capacity);
  v(conf::FieldInfo{.field = "PreAllocMemory",
                    .key = "pre_alloc_memory",
                    .def = "false",
                    .usage = "是否预分配协程池worker内存"},
    c.pre_alloc_memory);
}

}  // namespace portix::pool
