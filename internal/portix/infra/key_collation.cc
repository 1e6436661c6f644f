#include "internal/portix/infra/key_collation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "core-framework/middleware/database/scan.h"

namespace portix::infra {
namespace {

namespace db = framework::database;

constexpr KeyColumn kKeyColumns[] = {
    {"area", "id"},
    {"area", "ipa_unique_id"},
    {"area", "pid"},
    {"area", "fromid"},
    {"area_ip_rules_relationships", "id"},
    {"area_ip_rules_relationships", "area_id"},
    {"area_sum_relationships", "id"},
    {"area_sum_relationships", "area_id"},
    {"terminal_user", "id"},
    {"terminal_user", "uid"},
    {"terminal_user", "xrt_ipa_unique_id"},
    {"terminal_user", "principal"},
    {"terminal_user", "job_id"},
    {"terminal_user", "area_id"},
    {"terminal_user", "fromid"},
    {"terminal_user_authorization", "uid"},
    {"uid_number_recorder", "uid"},
    {"terminal_user_role", "id"},
    {"terminal_user_role_relations", "subject_id"},
    {"terminal_user_role_relations", "object_id"},
    {"terminal_user_group", "id"},
    {"terminal_user_group", "pid"},
    {"terminal_user_group_relationships", "id"},
    {"terminal_user_group_relationships", "terminal_user_id"},
    {"terminal_user_group_relationships", "group_id"},
    {"terminal_user_area_relationships", "id"},
    {"terminal_user_area_relationships", "terminal_user_id"},
    {"terminal_user_area_relationships", "area_id"},
    {"terminal_host", "id"},
    {"terminal_host", "login_user"},
    {"terminal_host_group", "id"},
    {"terminal_host_group_relationships", "id"},
    {"terminal_host_group_relationships", "terminal_host_id"},
    {"terminal_host_group_relationships", "group_id"},
    {"terminal_host_area_relationships", "id"},
    {"terminal_host_area_relationships", "terminal_host_id"},
    {"terminal_host_area_relationships", "area_id"},
    {"access_tohost_info", "id"},
    {"access_tohost_info", "uid"},
    {"access_tohost_info", "area_id"},
    {"access_tohost_info", "area_ipa_unique_id"},
};

bool SameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

bool IsKeyColumn(std::string_view table, std::string_view column) {
  return std::any_of(std::begin(kKeyColumns), std::end(kKeyColumns), [&](const KeyColumn& k) {
    return SameName(k.table, table) && SameName(k.column, column);
  });
}

}  // namespace

std::span<const KeyColumn> KeyColumns() { return kKeyColumns; }

Error CheckKeyCollations(const Context& ctx, db::DB& handle) {
  if (handle.DriverName() != "mysql") return {};
  // MySQL 8.0 tells whether a collation pads (PAD_ATTRIBUTE). MariaDB does not, and names each of
  // its collations that does not pad "..._nopad_..." (10.2 and later); MySQL 5.7 has neither:
  // every collation there pads.
  int64_t has_pad_attribute = 0;
  {
    db::Dest into[] = {&has_pad_attribute};
    PORTIX_RETURN_IF_ERROR(
        handle
            .QueryRowxContext(ctx,
                              "SELECT COUNT(*) FROM information_schema.COLUMNS WHERE "
                              "TABLE_SCHEMA = 'information_schema' AND TABLE_NAME = 'COLLATIONS' "
                              "AND COLUMN_NAME = 'PAD_ATTRIBUTE'")
            .Scan(into));
  }
  const std::string_view columns_sql =
      has_pad_attribute > 0
          ? "SELECT c.TABLE_NAME, c.COLUMN_NAME, c.COLLATION_NAME FROM information_schema.COLUMNS "
            "c JOIN information_schema.COLLATIONS l ON l.COLLATION_NAME = c.COLLATION_NAME WHERE "
            "c.TABLE_SCHEMA = DATABASE() AND l.PAD_ATTRIBUTE <> 'NO PAD' ORDER BY c.TABLE_NAME, "
            "c.ORDINAL_POSITION"
          : "SELECT TABLE_NAME, COLUMN_NAME, COLLATION_NAME FROM information_schema.COLUMNS WHERE "
            "TABLE_SCHEMA = DATABASE() AND COLLATION_NAME IS NOT NULL ORDER BY TABLE_NAME, "
            "ORDINAL_POSITION";
  std::vector<std::string> padding;
  {
    Result<std::unique_ptr<db::Rows>> rows = handle.QueryxContext(ctx, columns_sql);
    if (!rows) return rows.error();
    std::string table, column, collation;
    db::Dest into[] = {&table, &column, &collation};
    while ((*rows)->Next()) {
      PORTIX_RETURN_IF_ERROR((*rows)->Scan(into));
      const bool pads = has_pad_attribute > 0 || collation.find("_nopad_") == std::string::npos;
      if (pads && IsKeyColumn(table, column)) {
        padding.push_back(fmt::format("{}.{} ({})", table, column, collation));
      }
    }
    PORTIX_RETURN_IF_ERROR((*rows)->Err());
  }
  if (padding.empty()) return {};

  // The binary collation without padding this server has, if any: MariaDB's or MySQL 8.0's.
  std::string use;
  {
    Result<std::unique_ptr<db::Rows>> rows = handle.QueryxContext(
        ctx,
        "SELECT COLLATION_NAME FROM information_schema.COLLATIONS WHERE COLLATION_NAME IN "
        "('utf8mb4_nopad_bin', 'utf8mb4_0900_bin') ORDER BY COLLATION_NAME DESC");
    if (!rows) return rows.error();
    std::string name;
    db::Dest into[] = {&name};
    while (use.empty() && (*rows)->Next()) {
      PORTIX_RETURN_IF_ERROR((*rows)->Scan(into));
      use = name;
    }
    PORTIX_RETURN_IF_ERROR((*rows)->Err());
  }
  std::string named;
  for (const std::string& p : padding) {
    if (!named.empty()) named += ", ";
    named += p;
  }
  const std::string fix =
      use.empty()
          ? std::string(
                "this server has no collation that does: the store needs MariaDB 10.2 or "
                "later (utf8mb4_nopad_bin, the schema of scripts/schema) or MySQL 8.0.17 "
                "or later (utf8mb4_0900_bin, the schema of scripts/schema/mysql)")
          : fmt::format("give them the collation {} (the schema of {})", use,
                        use == "utf8mb4_0900_bin" ? "scripts/schema/mysql" : "scripts/schema");
  return Error::New(fmt::format(
      "key columns of the store compare with a collation that ignores trailing blanks, so keys "
      "that differ only in them would be one key: {}; key columns must compare every byte: {}",
      named, fix));
}

}  // namespace portix::infra
