#pragma once

// An id generator for tests: hands out `first`, `first` + 1, ... (their texts are base 36), so
// stored ids are predictable.

#include <atomic>
#include <cstdint>

#include "pkg/uuid/uuid.h"

namespace portix::test {

class CountingIds final : public uuid::IDGenerator {
 public:
  explicit CountingIds(uint64_t first) : next_(first) {}
  Result<uuid::UUID> NextID() override { return uuid::UUID(next_++); }

 private:
  std::atomic<uint64_t> next_;
};

}  // namespace portix::test
