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

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (unsigned char ch : text) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (ch < 0x20 || ch == 0x7f) {
          out += fmt::format("\\x{:02x}", ch);
        } else {
          out.push_back(static_cast<char>(ch));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace portix::infra
