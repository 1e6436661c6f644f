#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/base/error.h"

namespace portix::service {

// 32-bit FNV-1a of the key's bytes.
constexpr uint32_t FnvHash32a(std::string_view key) noexcept {
  uint32_t h = 2166136261u;
  for (const char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

// Folds the key's hash into a uid number below or at `max`; all arithmetic is unsigned 32-bit
// and wraps. The number lies above `offset` except where adding `offset` wraps past 2^32 - 1,
// which only an `offset` of 2^31 or more allows: the wrapped sum is then below `offset` and is
// returned as it is, as peers of this service compute it. The same key, offset and max always
// give the same number.
//
// Fails with ErrCode 48 when `max` is 0 or 4294967295 (the fold would divide by zero), and with
// ErrCode 1 when no number above `offset` is found after ten further folds.
Result<uint32_t> HashUidNumber(std::string_view key, uint32_t offset, uint32_t max);

}  // namespace portix::service
