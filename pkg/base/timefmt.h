#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace portix {

using Duration = std::chrono::nanoseconds;
using SystemTime = std::chrono::system_clock::time_point;

// Duration text with units, largest unit first: "1h30m0s", "1m30s", "1.5s", "500ms", "1µs",
// "0s"; negative durations get a leading "-".
std::string FormatDuration(Duration d);

// Parses a sequence of decimal numbers, each with an optional fraction and a unit ("ns", "us",
// "µs", "μs", "ms", "s", "m", "h"), with an optional leading sign: "1h30m", "1.5s", "-2m".
// "0" alone is accepted; any other number without a unit is an error
// (`time: missing unit in duration "300"`).
Result<Duration> ParseDuration(std::string_view text);

// RFC 3339 with up to nine fraction digits (trailing zeros dropped) in the local time zone, "Z"
// when the local offset is zero: "2024-05-01T08:30:00.123+08:00".
std::string FormatRFC3339Nano(SystemTime t);
// The same in UTC ("...Z").
std::string FormatRFC3339NanoUTC(SystemTime t);

}  // namespace portix
