#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core-framework/middleware/database/scan.h"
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

// The conditions of a filter query, each with its bound arguments, joined with " AND ". Column
// texts come from the caller's code; every value is bound, never spliced into the text.
class WhereConditions {
 public:
  // "<column_in> (?, ...)" over `values` (column_in ends in "IN"); nothing for an empty list.
  template <class T>
  void AddIn(std::string_view column_in, const std::vector<T>& values) {
    if (values.empty()) return;
    auto [in, list_args] = framework::database::BuildInArrayCondition(values);
    conditions_.push_back(std::string(column_in).append(in));
    std::move(list_args.begin(), list_args.end(), std::back_inserter(args_));
  }
  // A condition with one "?" and its value.
  void Add(std::string condition, framework::database::Value value) {
    conditions_.push_back(std::move(condition));
    args_.push_back(std::move(value));
  }
  bool empty() const { return conditions_.empty(); }
  // " WHERE <a> AND <b> " (closing blank included), or "" without conditions.
  std::string Text() const {
    if (conditions_.empty()) return {};
    return fmt::format(" WHERE {} ", fmt::join(conditions_, " AND "));
  }
  std::vector<framework::database::Value>& args() { return args_; }

 private:
  std::vector<std::string> conditions_;
  std::vector<framework::database::Value> args_;
};

// " ORDER BY <column> ASC LIMIT <offset>,<limit>" when the paging asks for a page (limit above 0),
// else "".
std::string PagingClause(std::string_view order_column, const entity::Paging& paging);

// The error a failed statement of the store gives its callers (code kDatabaseOperatorError).
Error DatabaseError();

// A decimal signed 64-bit number (an optional "-", then digits only) read from a text the store
// keeps as text. A text that is no such number gives 0 and the error `"<text>" is not an
// integer`; a number beyond the 64-bit range gives the nearest limit and an error that says so.
std::pair<int64_t, Error> ParseInt64(std::string_view text);

}  // namespace portix::infra
