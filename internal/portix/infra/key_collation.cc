/*
 * Checks that the key columns of the store compare every byte when the database is
 * MySQL-compatible. CheckKeyCollations reads the character set and collation of each text column
 * of the current schema, keeps the pairs listed in kKeyColumns, and hands them to
 * CheckColumnCollations. That function asks the server, once per distinct character set and
 * collation, whether pairs of byte-different probe keys compare equal, and returns an error naming
 * every offending column, why its collation is rejected, and a binary collation without padding to
 * use when the server has one.
 */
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

// Table and column pairs whose values serve as keys; they are matched against information_schema
// names ignoring ASCII case.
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

// Byte-wise comparison ignoring ASCII case only; the four-iterator std::equal also requires equal
// lengths, so "id" never matches "id_x".
bool SameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// A linear scan over the whole list for each column the server reports.
bool IsKeyColumn(std::string_view table, std::string_view column) {
  return std::any_of(std::begin(kKeyColumns), std::end(kKeyColumns), [&](const KeyColumn& k) {
    return SameName(k.table, table) && SameName(k.column, column);
  });
}

// Two keys of different bytes, as hexadecimal UTF-8, and what a collation that takes them for
// one key ignores ("keys that differ only in ...").
struct Probe {
  std::string_view a;
  std::string_view b;
  std::string_view differ_in;
};
// Each pair differs in its bytes, so a collation that compares any pair equal would let two
// distinct keys collide.
constexpr Probe kProbes[] = {
    {"6361736578", "636173657820", "trailing blanks"},               // "casex", "casex "
    {"4361736578", "6361736578", "case"},                            // "Casex", "casex"
    {"C3A9", "65", "accents"},                                       // U+00E9, "e"
    {"C3A9", "65CC81", "a precomposed or a combining accent"},       // U+00E9, "e" U+0301
    {"6162", "61C2AD62", "a soft hyphen"},                           // "ab", "a" U+00AD "b"
    {"6162", "61E2808B62", "a zero-width space"},                    // "ab", "a" U+200B "b"
    {"F09F9880", "F09F9881", "characters outside the basic plane"},  // U+1F600, U+1F601
};
// Sizes the per-row array of comparison results in AskServer.
constexpr size_t kProbeCount = std::size(kProbes);

// Letters, digits and "_" only, as every character set and collation name is: such a name can
// stand in a statement's text and means nothing else there.
bool IsPlainName(std::string_view name) {
  // An empty name or one over 64 characters is rejected as well, so nothing else can enter the
  // statement text.
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
  });
}

// A character set and collation of key columns, and what the server takes for one key with it.
struct Judged {
  std::string charset;
  std::string collation;
  std::vector<std::string_view> merges;  // the `differ_in` of each probe pair found equal
  bool unnamable = false;                // a name that is not plain: the server is not asked
};

// Asks the server, in one statement, whether each collation of `judged` (plain names only) takes
// each probe pair for one key, each probe converted to the collation's character set first as a
// stored key is.
Error AskServer(const Context& ctx, db::DB& handle, std::vector<Judged>& judged) {
  // One SELECT per askable collation, joined with UNION ALL: the first column is its index in
  // `judged`, then one comparison per probe in probe order, e.g. "SELECT 0, … UNION ALL SELECT 1,
  // …" for two collations.
  std::string sql;
  for (size_t i = 0; i < judged.size(); ++i) {
    // Names that are not plain are never spliced into the text; they are reported without asking.
    if (judged[i].unnamable) continue;
    sql += sql.empty() ? "SELECT " : " UNION ALL SELECT ";
    sql += std::to_string(i);
    for (const Probe& p : kProbes) {
      const auto key = [&](std::string_view hex) {
        return fmt::format("CONVERT(_utf8mb4 X'{}' USING {}) COLLATE {}", hex, judged[i].charset,
                           judged[i].collation);
      };
      sql += fmt::format(", {} = {}", key(p.a), key(p.b));
    }
  }
  // With nothing askable no statement is sent and every merges list stays empty.
  if (sql.empty()) return {};
  // Orders the rows by the index in the first column.
  sql += " ORDER BY 1";
  Result<std::unique_ptr<db::Rows>> rows = handle.QueryxContext(ctx, sql);
  if (!rows) return rows.error();
  int64_t index = 0;
  // The scan destinations are the index followed by one result per probe, in the same order as the
  // selected columns.
  int64_t equal[kProbeCount] = {};
  std::vector<db::Dest> into{&index};
  for (int64_t& e : equal) into.push_back(&e);
  // Marks which collations got a row, so a missing answer is caught afterwards rather than read as
  // "no merges".
  std::vector<bool> answered(judged.size());
  while ((*rows)->Next()) {
    PORTIX_RETURN_IF_ERROR((*rows)->Scan(into));
    // An index the statement never asked for means the answer cannot be matched to a collation, so
    // the check fails instead of guessing.
    if (index < 0 || static_cast<size_t>(index) >= judged.size()) {
      return Error::New("the collation check got an answer for a collation it did not ask about");
    }
    answered[static_cast<size_t>(index)] = true;
    for (size_t p = 0; p < kProbeCount; ++p) {
      // A nonzero comparison means the server took the two probe keys for one.
      if (equal[p] != 0) judged[static_cast<size_t>(index)].merges.push_back(kProbes[p].differ_in);
    }
  }
  PORTIX_RETURN_IF_ERROR((*rows)->Err());
  // Every askable collation must have exactly the row its SELECT produced; one without an answer
  // fails the check.
  for (size_t i = 0; i < judged.size(); ++i) {
    if (!judged[i].unnamable && !answered[i]) {
      return Error::New(fmt::format("the collation check got no answer for the collation {}",
                                    judged[i].collation));
    }
  }
  return {};
}

// "a, b or c".
std::string OneOf(const std::vector<std::string_view>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " or " : ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

// A view over the static table, valid for the whole run.
std::span<const KeyColumn> KeyColumns() { return kKeyColumns; }

Error CheckKeyCollations(const Context& ctx, db::DB& handle) {
  // Other drivers are not checked and give no error.
  if (handle.DriverName() != "mysql") return {};
  std::vector<ColumnCollation> keys;
  // Only columns with a collation, that is text columns, of the current schema are read; a null
  // character set becomes "", which IsPlainName rejects.
  Result<std::unique_ptr<db::Rows>> rows = handle.QueryxContext(
      ctx,
      "SELECT TABLE_NAME, COLUMN_NAME, COALESCE(CHARACTER_SET_NAME, ''), COLLATION_NAME FROM "
      "information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND COLLATION_NAME IS NOT NULL "
      "ORDER BY TABLE_NAME, ORDINAL_POSITION");
  if (!rows) return rows.error();
  // One record is reused as the scan target for every row and copied into `keys` when it is a key
  // column.
  ColumnCollation c;
  db::Dest into[] = {&c.table, &c.column, &c.charset, &c.collation};
  while ((*rows)->Next()) {
    PORTIX_RETURN_IF_ERROR((*rows)->Scan(into));
    if (IsKeyColumn(c.table, c.column)) keys.push_back(c);
  }
  PORTIX_RETURN_IF_ERROR((*rows)->Err());
  // Releases the result set before further statements are sent on the same handle.
  rows->reset();
  return CheckColumnCollations(ctx, handle, keys);
}

// Each distinct character set and collation pair is judged once and then applied to every column
// that uses it.
Error CheckColumnCollations(const Context& ctx, db::DB& handle,
                            std::span<const ColumnCollation> columns) {
  // Every distinct character set and collation once, in the order of the columns.
  std::vector<Judged> judged;
  const auto find = [&](const ColumnCollation& c) {
    return std::find_if(judged.begin(), judged.end(), [&](const Judged& j) {
      return j.charset == c.charset && j.collation == c.collation;
    });
  };
  for (const ColumnCollation& c : columns) {
    if (find(c) != judged.end()) continue;
    Judged j;
    j.charset = c.charset;
    j.collation = c.collation;
    j.unnamable = !IsPlainName(c.charset) || !IsPlainName(c.collation);
    judged.push_back(std::move(j));
  }
  // After this, each askable entry of `judged` holds the probes its collation merged.
  PORTIX_RETURN_IF_ERROR(AskServer(ctx, handle, judged));

  std::string named;
  for (const ColumnCollation& c : columns) {
    // The pair was added to `judged` in the loop above, so find always locates it.
    const Judged& j = *find(c);
    // Columns whose collation is askable and merged no probe pass; all others are named in the
    // error.
    if (!j.unnamable && j.merges.empty()) continue;
    if (!named.empty()) named += ", ";
    named += fmt::format("{}.{} ({})", c.table, c.column, c.collation);
  }
  // Every key column compares every byte, so the check passes.
  if (named.empty()) return {};
  std::string why;
  // Reasons are given once per distinct collation, each introduced by "; ".
  for (const Judged& j : judged) {
    if (j.unnamable) {
      why += fmt::format("; the server cannot be asked how {} compares (not a plain name)",
                         j.collation);
    } else if (!j.merges.empty()) {
      why += fmt::format("; {} takes keys that differ only in {} for one key", j.collation,
                         OneOf(j.merges));
    }
  }

  // The binary collation without padding this server has, if any: MariaDB's or MySQL 8.0's.
  std::string use;
  {
    // Descending name order puts utf8mb4_nopad_bin before utf8mb4_0900_bin, so the first row found
    // is the preferred one.
    Result<std::unique_ptr<db::Rows>> rows = handle.QueryxContext(
        ctx,
        "SELECT COLLATION_NAME FROM information_schema.COLLATIONS WHERE COLLATION_NAME IN "
        "('utf8mb4_nopad_bin', 'utf8mb4_0900_bin') ORDER BY COLLATION_NAME DESC");
    if (!rows) return rows.error();
    std::string name;
    db::Dest into[] = {&name};
    // The loop stops at the first name, so `use` holds at most one collation.
    while (use.empty() && (*rows)->Next()) {
      PORTIX_RETURN_IF_ERROR((*rows)->Scan(into));
      use = name;
    }
    PORTIX_RETURN_IF_ERROR((*rows)->Err());
  }
  // Without either collation the message names what the store needs instead of a collation to
  // switch to.
  const std::string fix =
      use.empty()
          ? std::string(
                "this server has no collation that does: the store needs MariaDB 10.2 or "
                "later (utf8mb4_nopad_bin, the schema of scripts/schema) or MySQL 8.0.17 "
                "or later (utf8mb4_0900_bin, the schema of scripts/schema/mysql)")
          : fmt::format("give them the collation {} (the schema of {})", use,
                        use == "utf8mb4_0900_bin" ? "scripts/schema/mysql" : "scripts/schema");
  // The message lists the offending columns, then the reasons, then the remedy, in that order.
  return Error::New(fmt::format(
      "key columns of the store compare with a collation that takes keys of different bytes for "
      "one key: {}{}; key columns must compare every byte: {}",
      named, why, fix));
}

}  // namespace portix::infra
