#include "internal/portix/infra/helper.h"

#include <fmt/format.h>

namespace portix::infra {

std::pair<std::string, std::vector<framework::database::Value>> buildWhereArrayCondition(
    std::vector<framework::database::Value> values, std::vector<std::string>& columns) {
  std::pair<std::string, std::vector<framework::database::Value>> out;
  if (values.empty() || values.size() != columns.size()) return out;
  for (size_t i = 0; i < columns.size(); ++i) {
    columns[i] = fmt::format("{} = ? ", columns[i]);
    if (i > 0) out.first += "AND ";
    out.first += columns[i];
  }
  out.second = std::move(values);
  return out;
}

std::string PagingClause(std::string_view order_column, const entity::Paging& paging) {
  if (paging.Limit == 0) return {};
  return fmt::format(" ORDER BY {} ASC LIMIT {},{}", order_column, paging.Offset, paging.Limit);
}

}  // namespace portix::infra
