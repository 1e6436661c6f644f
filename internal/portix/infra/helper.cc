/*
 * Helpers the store uses to build SQL texts with bound arguments, add paging, report a failed
 * statement and read decimal numbers kept as text.
 */
#include "internal/portix/infra/helper.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "internal/portix/entity/err_code.h"

namespace portix::infra {

std::pair<std::string, std::vector<framework::database::Value>> buildWhereArrayCondition(
    std::vector<framework::database::Value> values, std::vector<std::string>& columns) {
  std::pair<std::string, std::vector<framework::database::Value>> out;
  // The columns are left unchanged here; they are rewritten only when a condition is built.
  if (values.empty() || values.size() != columns.size()) return out;
  for (size_t i = 0; i < columns.size(); ++i) {
    // Each column name is overwritten in the caller's vector with its condition piece, e.g. "id"
    // becomes "id = ? ".
    columns[i] = fmt::format("{} = ? ", columns[i]);
    if (i > 0) out.first += "AND ";
    out.first += columns[i];
  }
  out.second = std::move(values);
  return out;
}

std::string PagingClause(std::string_view order_column, const entity::Paging& paging) {
  // A limit of 0 means no paging, so any offset is ignored and no ORDER BY is added either.
  if (paging.Limit == 0) return {};
  return fmt::format(" ORDER BY {} ASC LIMIT {},{}", order_column, paging.Offset, paging.Limit);
}

Error DatabaseError() { return entity::ToError(entity::ErrCode::kDatabaseOperatorError); }

// from_chars takes an optional "-" and digits only, so "+5", " 5" and "0x10" are rejected; p ==
// end requires the whole text to be consumed.
std::pair<int64_t, Error> ParseInt64(std::string_view text) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec == std::errc() && p == end) return {v, {}};
  // On overflow from_chars still consumes every digit, so p reaches the end; the sign picks which
  // limit is returned alongside the error.
  if (ec == std::errc::result_out_of_range && p == end) {
    return {text.starts_with('-') ? std::numeric_limits<int64_t>::min()
                                  : std::numeric_limits<int64_t>::max(),
            Errorf("{:?} is out of range for a 64-bit signed integer", text)};
  }
  return {0, Errorf("{:?} is not an integer", text)};
}

}  // namespace portix::infra
