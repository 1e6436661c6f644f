#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/base/error.h"

namespace portix::serverutil {

// Parses a size text: a number (optional leading minus, optional decimal part), an optional
// single space and a unit, letters in any case. Ki/KiB, Mi/MiB ... Ei/EiB are powers of 1024;
// K/KB, M/MB ... E/EB powers of 1000; "B" or no unit counts bytes. Fractions are cut to whole
// bytes: "1G" = 1000000000, "1Gi" = 1073741824, "1.5K" = 1500.
Result<int64_t> ParseSize(std::string_view text);

}  // namespace portix::serverutil
