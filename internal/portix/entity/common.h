#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "pkg/base/timefmt.h"

namespace portix::entity {

// The zero time marks an unset point in time in every model record.
inline constexpr bool IsZeroTime(SystemTime t) noexcept { return t == SystemTime{}; }

// A map from a text key to a value: the publish data and the change maps of the model records.
// Points in time are held as their RFC 3339 text.
using AnyMap = std::map<std::string, nlohmann::json>;

}  // namespace portix::entity
