#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core-framework/middleware/database/value.h"
#include "internal/portix/entity/filter.h"

namespace portix::infra {

// An equality condition over the columns whose values are given: each column becomes
// "<column> = ? " and the pieces are joined with "AND " (so the text ends in a blank), with the
// values as arguments in the same order. The pieces are written back into `columns`. An empty
// value list, or lists of different lengths, give an empty text and no arguments. Column names
// come from the caller's code, never from input.
std::pair<std::string, std::vector<framework::database::Value>> buildWhereArrayCondition(
    std::vector<framework::database::Value> values, std::vector<std::string>& columns);

// " ORDER BY <column> ASC LIMIT <offset>,<limit>" when the paging asks for a page (limit above 0),
// else "".
std::string PagingClause(std::string_view order_column, const entity::Paging& paging);

// A text in double quotes with quotes, backslashes and control characters escaped.
std::string Quote(std::string_view text);

}  // namespace portix::infra
