/*
 * Implements the read side of the terminal host repository: lookups of single hosts, a filtered
 * host list, the organization and group relations of a terminal, terminal groups, and a host
 * count. Host rows are scanned into `HostEntry`, whose nullable columns are optional, then
 * converted to `TerminalHost` with empty or false defaults. The host list takes its online flag
 * from Redis keys named after each device serial. The host count comes from Redis lists, from
 * `area_sum_relationships` or from a count query, depending on the filter. The group list and
 * group count share `groupFilterParse`, so both apply the same conditions.
 */
#include "internal/portix/infra/repository_terminal_host.h"

#include <fmt/format.h>

#include <array>
#include <ctime>
#include <optional>

#include "core-framework/logger/logger.h"
#include "core-framework/middleware/database/scan.h"
#include "internal/portix/entity/err_code.h"
#include "internal/portix/entity/log_arrays.h"
#include "internal/portix/infra/helper.h"
#include "internal/portix/infra/repository_terminal_host_internal.h"
#include "pkg/base/excerpt.h"
#include "pkg/cache/redis_cache.h"

namespace portix::infra {

namespace db = framework::database;
using entity::ErrCode;
using entity::TerminalHost;
using entity::TerminalHostGroup;

namespace terminal_host_internal {

// The default time point maps to a fixed text. Any other time is floored to whole seconds and
// written in the process's local time zone as YYYY-MM-DD HH:MM:SS. Example: a time 1.9 s past a
// local minute prints seconds as 01.
std::string FormatLocalDateTime(SystemTime t) {
  if (t == SystemTime{}) return "0001-01-01 00:00:00";
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

namespace {

// Lists seventeen columns in the order `HostEntry::Fields` binds them; callers append their own
// WHERE clause.
constexpr std::string_view kSelectHost =
    "SELECT id, xrt_fqdn, ip, devsn, xrt_registry_status, xrt_host_time, is_enabled, mac, kernel, "
    "client_version, last_login_time, operating_system, online_status, local_user_status, "
    "login_user, cpuframework, is_deleted FROM terminal_host";

// Aliases the table as `t` so the filter conditions on `t.xrt_host_time` can be appended.
constexpr std::string_view kSelectHostPrefixed =
    "SELECT t.id, t.xrt_fqdn, t.ip, t.devsn, t.xrt_registry_status, t.xrt_host_time, "
    "t.is_enabled, t.mac, t.kernel, t.client_version, t.last_login_time, t.operating_system, "
    "t.online_status, t.local_user_status, t.login_user, t.cpuframework,is_deleted FROM "
    "terminal_host AS t  ";

// One row of `terminal_host`, columns in select order.
struct HostEntry {
  static constexpr std::string_view kRecordTypeName = "*infra.HostEntry";

  std::string ID;
  std::string Hostname;
  // Nullable columns are optional so that NULL scans without error; `toHost` turns each absent
  // value into "", false or 0.
  std::optional<std::string> IP;
  std::optional<std::string> DevSn;
  std::optional<bool> RegistryStatus;
  // Not optional: `xrt_host_time` must scan as a time, and it is copied unchanged into the host.
  SystemTime CreateAt{};
  std::optional<bool> IsEnable;
  std::optional<std::string> Mac;
  std::optional<std::string> Kernel;
  std::optional<std::string> Client_version;
  std::optional<std::string> LastLoginTime;
  std::optional<std::string> OperatingSystem;
  std::optional<bool> OnlineStatus;
  std::optional<std::string> LocalUserStatus;
  std::optional<std::string> LoginUser;
  std::optional<std::string> CpuFramework;
  std::optional<int16_t> IsDeleted;

  // The pointers address this entry's own members, so the array is only usable while this entry
  // stays alive and in place.
  std::array<db::Dest, 17> Fields() {
    return {&ID,
            &Hostname,
            &IP,
            &DevSn,
            &RegistryStatus,
            &CreateAt,
            &IsEnable,
            &Mac,
            &Kernel,
            &Client_version,
            &LastLoginTime,
            &OperatingSystem,
            &OnlineStatus,
            &LocalUserStatus,
            &LoginUser,
            &CpuFramework,
            &IsDeleted};
  }

  // Callable only on an rvalue because it moves the strings out; the entry's strings are
  // moved-from afterwards.
  TerminalHost toHost() && {
    TerminalHost h;
    h.ID = std::move(ID);
    h.Hostname = std::move(Hostname);
    h.IP = std::move(IP).value_or("");
    h.CreateAt = CreateAt;
    h.DevSn = std::move(DevSn).value_or("");
    h.RegistryStatus = RegistryStatus.value_or(false);
    h.IsEnable = IsEnable.value_or(false);
    h.Mac = std::move(Mac).value_or("");
    h.Kernel = std::move(Kernel).value_or("");
    h.Client_version = std::move(Client_version).value_or("");
    h.LastLoginTime = std::move(LastLoginTime).value_or("");
    h.OperatingSystem = std::move(OperatingSystem).value_or("");
    h.OnlineStatus = OnlineStatus.value_or(false);
    h.LocalUserStatus = std::move(LocalUserStatus).value_or("");
    h.LoginUser = std::move(LoginUser).value_or("");
    h.CpuFramework = std::move(CpuFramework).value_or("");
    h.IsDeleted = IsDeleted.value_or(0);
    return h;
  }
};

// The factory and field binder are handed to the generic scan helpers, which make one entry per
// row and fill it through these destinations.
auto MakeHostEntry = [] { return HostEntry{}; };
auto HostEntryFields = [](HostEntry& e) { return e.Fields(); };

// A terminal group read straight from its five columns; scan errors name the model record.
struct GroupRow : TerminalHostGroup {
  static constexpr std::string_view kRecordTypeName = "*entity.TerminalHostGroup";
};
auto MakeGroup = [] { return GroupRow{}; };
// Five destinations in the column order of both group SELECTs: id, name, creation_time, comment,
// ds_name.
auto GroupFields = [](GroupRow& g) {
  return std::array<db::Dest, 5>{&g.ID, &g.Name, &g.CreateAt, &g.Comment, &g.DsName};
};

// The conditions of a terminal group filter with the paging clause and the closing ";". A null
// filter sets no condition at all and ignores the paging.
std::string groupFilterParse(const entity::TerminalGroupFilter* filter,
                             const entity::Paging* paging, std::vector<db::Value>& args) {
  // Example: NameFilter "x", a start time, Offset 20 and Limit 10 give " WHERE name = ? AND
  // creation_time >= ? AND is_deleted = 0  LIMIT 20, 10;" with args {"x", start}.
  if (filter == nullptr) return ";";
  std::vector<std::string_view> conditions;
  if (!filter->NameFilter.empty()) {
    conditions.push_back("name = ?");
    args.emplace_back(filter->NameFilter);
  }
  if (filter->FilterStartCreatedAt) {
    conditions.push_back("creation_time >= ?");
    args.emplace_back(*filter->FilterStartCreatedAt);
  }
  // Always added for a non-null filter, so the WHERE clause is never empty.
  conditions.push_back("is_deleted = 0");
  std::string text = fmt::format(" WHERE {} ", fmt::join(conditions, " AND "));
  // A limit of 0 means no paging. `CountGroupByFilter` passes null paging, so its count covers
  // every match.
  if (paging != nullptr && paging->Limit != 0) {
    text += fmt::format(" LIMIT {}, {}", paging->Offset, paging->Limit);
  }
  text += ";";
  return text;
}

}  // namespace

// Shares its row handling with `GetByHostname`: a missing row becomes `kTerminalNotExists`, and
// any other scan error is wrapped with `DatabaseError`.
Result<TerminalHost> myTerminalHostRepository::GetByDevSn(const Context& ctx,
                                                          std::string_view dev_sn) {
  logger::Logger log = Log(ctx, "GetByDevSn").With(logger::String("devsn", Excerpt(dev_sn)));
  log.Debug("execute sql query terminalhost by devsn ...");
  db::Row row =
      f_.ext->QueryRowxContext(ctx, fmt::format("{} WHERE devsn = ?", kSelectHost), {dev_sn});
  return scanTerminalHostRowToPointer(ctx, &row);
}

Result<TerminalHost> myTerminalHostRepository::GetByHostname(const Context& ctx,
                                                             std::string_view hostname) {
  logger::Logger log =
      Log(ctx, "GetByHostname").With(logger::String("hostname", Excerpt(hostname)));
  log.Debug("execute sql query terminalhost by hostname ...");
  db::Row row =
      f_.ext->QueryRowxContext(ctx, fmt::format("{} WHERE xrt_fqdn = ?", kSelectHost), {hostname});
  return scanTerminalHostRowToPointer(ctx, &row);
}

// Ends in one of three ways: a scan error wrapped with `DatabaseError`, no row reported as
// `kTerminalNotExists`, or the converted host.
Result<TerminalHost> myTerminalHostRepository::scanTerminalHostRowToPointer(const Context& ctx,
                                                                            db::Row* row) {
  logger::Logger log = Log(ctx, "scanTerminalHostRowToPointer");
  if (row == nullptr) {
    log.Error("row is nil");
    return Fail(Errorf("given row is nil:{}", DatabaseError()));
  }
  Result<std::optional<HostEntry>> entry =
      db::ScanRowToPointer<HostEntry>(row, MakeHostEntry, HostEntryFields);
  if (!entry) {
    return Fail(Errorf("{}: scan query terminal host row failed: {}",
                       DatabaseError(), entry.error()));
  }
  if (!entry->has_value()) {
    // Only the code is wrapped; the missing row is named in the text.
    return Fail(Errorf("{}: scan query terminal host row failed: {}",
                       entity::ToError(ErrCode::kTerminalNotExists), db::ErrNoRows.message()));
  }
  TerminalHost host = std::move(**entry).toHost();
  log.Debug("scan row terminal host succeed");
  return host;
}

// The WHERE clause comes only from the optional creation-time bounds. ORDER BY is added only
// together with paging, so an unpaged list comes back in whatever order the database returns.
// Example: a start bound with Offset 0 and Limit 10 appends " WHERE t.xrt_host_time >= ?   ORDER
// BY t.xrt_host_time ASC LIMIT 0,10".
Result<std::vector<TerminalHost>> myTerminalHostRepository::QueryTerminalHostByFilter(
    const Context& ctx, const entity::TerminalHostFilter& filter, const entity::Paging& paging) {
  logger::Logger log = Log(ctx, "QueryTerminalHostByFilter");
  log.Debug("execute sql to QueryTerminalHostByFilter terminal host ...");
  std::vector<std::string_view> conditions;
  std::vector<db::Value> args;
  if (filter.FilterStartCreatedAt) {
    conditions.push_back("t.xrt_host_time >= ?");
    args.emplace_back(*filter.FilterStartCreatedAt);
  }
  if (filter.FilterEndCreateAt) {
    conditions.push_back("t.xrt_host_time <= ?");
    args.emplace_back(*filter.FilterEndCreateAt);
  }
  std::string sql(kSelectHostPrefixed);
  if (!conditions.empty()) sql += fmt::format(" WHERE {} ", fmt::join(conditions, " AND "));
  if (paging.Limit != 0) {
    sql += fmt::format("  ORDER BY t.xrt_host_time ASC LIMIT {},{}", paging.Offset, paging.Limit);
  }
  log.Debug("execute query terminal host sql", logger::String("sql", sql));
  Result<std::unique_ptr<db::Rows>> rows = f_.ext->QueryxContext(ctx, sql, args);
  if (!rows) {
    log.Error("execute query terminal host sql failed", logger::String("sql", sql),
              logger::Err(rows.error()));
    return Fail(Errorf("query terminal host failed: {}", rows.error()));
  }

  // scanTerminalHostRowsToPointer
  logger::Logger scan_log = Log(ctx, "scanTerminalHostRowsToPointer");
  db::ScannedRows<HostEntry> scanned =
      db::ScanRowsToPointer<HostEntry>(rows->get(), MakeHostEntry, HostEntryFields);
  // A scan error returns nothing, even for the rows that scanned before it.
  if (scanned.err) {
    const Error err = Errorf("{}: scan query batch terminal host rows failed: {}",
                             DatabaseError(), scanned.err);
    log.Error("execute query terminal host scanTerminalHostRowsToPointer failed", logger::Err(err));
    return Fail(err);
  }
  scan_log.Debug("scan rows terminal host succeed");

  std::vector<TerminalHost> out;
  out.reserve(scanned.rows.size());
  // One key buffer is reused for every row instead of building a new string each time.
  std::string key;
  for (HostEntry& e : scanned.rows) {
    // Online needs both: a stored online state (any value) and the live "1" in Redis.
    if (e.OnlineStatus) *e.OnlineStatus = false;
    // A NULL devsn yields the key ":currentStatus".
    const std::string_view dev_sn = e.DevSn ? std::string_view(*e.DevSn) : std::string_view();
    key.assign(dev_sn).append(":currentStatus");
    Result<std::string> status = f_.redisClient->Get(ctx, key);
    // A Redis failure is only logged; the host is still returned, with online false.
    if (!status) {
      log.Error("execute query terminal host get currentStatus failed", logger::Err(status.error()),
                logger::String("rediskey", Excerpt(dev_sn)));
    } else if (*status == "1" && e.OnlineStatus) {
      *e.OnlineStatus = true;
    }
    out.push_back(std::move(e).toHost());
  }
  log.Debug("execute sql to QueryTerminalHostByFilter succeed");
  return out;
}

// The LEFT JOIN returns a row for an existing terminal even when it has no relation; both columns
// are then NULL and come back as empty ID and OrganizationId. Only an unknown terminal gives
// ErrNoRows, which is returned wrapped and without an error log.
Result<entity::TerminalOrganizationRelationship>
myTerminalHostRepository::GetTerminalOrganizationRelationByTerminalId(
    const Context& ctx, std::string_view terminal_id) {
  f_.logger.Debug("execute query organization relation by terminalId ",
                  logger::String("id", Excerpt(terminal_id)));
  constexpr std::string_view kSql =
      "select thar.id,thar.area_id  from terminal_host as th Left join "
      "terminal_host_area_relationships as thar on th.id=thar.terminal_host_id where th.id= ?";
  std::optional<std::string> id;
  std::optional<std::string> area_id;
  db::Dest dest[] = {&id, &area_id};
  if (Error err = f_.ext->QueryRowxContext(ctx, kSql, {terminal_id}).Scan(dest)) {
    if (Is(err, db::ErrNoRows)) {
      return Fail(Errorf("query organization relation by terminalId database failed: {}", err));
    }
    f_.logger.Error("execute query organization relation by terminalId failed",
                    logger::String("sql", kSql), logger::Err(err));
    return Fail(Errorf("query organization relation by terminalId failed: {}", err));
  }
  entity::TerminalOrganizationRelationship r;
  r.ID = std::move(id).value_or("");
  r.TerminalId = terminal_id;
  r.OrganizationId = std::move(area_id).value_or("");
  f_.logger.Debug("execute query organization relation by terminalId succeed");
  return r;
}

// Reads the relation table directly, so a terminal with no group relation gives ErrNoRows. That
// error is returned wrapped and without an error log. NULL columns become empty strings.
Result<entity::TerminalGroupRelationship>
myTerminalHostRepository::GetTerminalGroupRelationByTerminalId(const Context& ctx,
                                                               std::string_view terminal_id) {
  f_.logger.Debug("execute query organization relation by terminalId ",
                  logger::String("id", Excerpt(terminal_id)));
  constexpr std::string_view kSql =
      "SELECT id, group_id FROM terminal_host_group_relationships WHERE terminal_host_id = ?";
  std::optional<std::string> id;
  std::optional<std::string> group_id;
  db::Dest dest[] = {&id, &group_id};
  if (Error err = f_.ext->QueryRowxContext(ctx, kSql, {terminal_id}).Scan(dest)) {
    if (Is(err, db::ErrNoRows)) {
      return Fail(Errorf("query groupRelation by terminalId database failed: {}", err));
    }
    f_.logger.Error("execute query groupRelation by terminalId failed", logger::String("sql", kSql),
                    logger::Err(err));
    return Fail(Errorf("query groupRelation by terminalId failed: {}", err));
  }
  entity::TerminalGroupRelationship r;
  r.ID = std::move(id).value_or("");
  r.TerminalId = terminal_id;
  r.GroupId = std::move(group_id).value_or("");
  f_.logger.Debug("execute query groupRelation by terminalId succeed");
  return r;
}

// A null filter lists every group, deleted ones included, and ignores paging. Query errors are
// returned as they are; scan errors are wrapped.
Result<std::vector<TerminalHostGroup>> myTerminalHostRepository::QueryGroupByFilter(
    const Context& ctx, const entity::TerminalGroupFilter* filter, const entity::Paging& paging) {
  std::vector<db::Value> args;
  const std::string sql =
      fmt::format("SELECT id, name, creation_time, `comment`, ds_name FROM terminal_host_group {}",
                  groupFilterParse(filter, &paging, args));
  Result<std::unique_ptr<db::Rows>> rows = f_.ext->QueryxContext(ctx, sql, args);
  if (!rows) {
    f_.logger.Error(fmt::format("execute sql to query terminal groups by filter failed: {}",
                                rows.error().message()));
    return Fail(rows.error());
  }
  db::ScannedRows<GroupRow> scanned =
      db::ScanRowsToPointer<GroupRow>(rows->get(), MakeGroup, GroupFields);
  if (scanned.err) {
    f_.logger.Error("execute sql to query terminal groups by filter failed, err",
                    logger::Err(scanned.err));
    return Fail(Errorf("QueryGroupByFilter scanRowsToPointer failed: {}", scanned.err));
  }
  f_.logger.Debug("query count terminal group succeed");
  std::vector<TerminalHostGroup> out;
  out.reserve(scanned.rows.size());
  // Slices each `GroupRow` down to its `TerminalHostGroup` base, moving the members out.
  for (GroupRow& g : scanned.rows) out.push_back(std::move(static_cast<TerminalHostGroup&>(g)));
  return out;
}

// Uses the same conditions as `QueryGroupByFilter` without paging, so the count matches the
// unpaged list. A NULL count reads as 0.
Result<int64_t> myTerminalHostRepository::CountGroupByFilter(
    const Context& ctx, const entity::TerminalGroupFilter* filter) {
  std::vector<db::Value> args;
  const std::string sql = fmt::format("SELECT COUNT(1) FROM terminal_host_group {}",
                                      groupFilterParse(filter, nullptr, args));
  std::optional<int64_t> n;
  db::Dest dest[] = {&n};
  if (Error err = f_.ext->QueryRowxContext(ctx, sql, args).Scan(dest)) {
    f_.logger.Error(
        fmt::format("execute sql to query terminal group by filter failed: {}", err.message()));
    return Fail(err);
  }
  f_.logger.Debug("execute count terminal group succeed");
  return n.value_or(0);
}

// A missing group is an empty optional, not an error, unlike the host lookups.
Result<std::optional<TerminalHostGroup>> myTerminalHostRepository::GetGroupById(
    const Context& ctx, std::string_view id) {
  db::Row row = f_.ext->QueryRowxContext(
      ctx,
      "SELECT id, name, creation_time, `comment`, ds_name FROM terminal_host_group WHERE id = ?",
      {id});
  Result<std::optional<GroupRow>> group =
      db::ScanRowToPointer<GroupRow>(&row, MakeGroup, GroupFields);
  if (!group) {
    f_.logger.Error(fmt::format("execute sql to query terminal group byId failed: {}",
                                group.error().message()));
    return Fail(group.error());
  }
  if (!group->has_value()) return std::optional<TerminalHostGroup>();
  f_.logger.Debug("get terminal group byId succeed");
  return std::optional<TerminalHostGroup>(std::move(static_cast<TerminalHostGroup&>(**group)));
}

// LRANGE with -1, -1 fetches only the tail element. A nil reply and an empty list both give an
// empty optional; other Redis errors pass through.
Result<std::optional<std::string>> myTerminalHostRepository::lastListElement(const Context& ctx,
                                                                             std::string_view key) {
  Result<std::vector<std::string>> last = f_.redisClient->LRange(ctx, key, -1, -1);
  if (!last) {
    if (Is(last.error(), cache::kRedisNil)) return std::optional<std::string>();
    return Fail(last.error());
  }
  if (last->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(last->back()));
}

// The branches are tried in order and the first match returns: root totals from Redis, the first
// organization's online total from Redis, its stored host counter, and otherwise a count over
// `terminal_host`. The caller's filter is edited in place, so the caller sees the id rewrite and
// the appended child ids.
Result<int64_t> myTerminalHostRepository::CountTerminalHostByFilter(
    const Context& ctx, entity::TerminalHostFilter* filter) {
  logger::Logger log = Log(ctx, "CountTerminalHostByFilter");
  log.Debug("execute sql to CountTerminalHostByFilter terminal host count...");
  entity::TerminalHostFilter empty;
  // A null filter uses a local empty filter, which falls through to the final count query.
  entity::TerminalHostFilter& f = filter != nullptr ? *filter : empty;
  // A front organization id of "0" is rewritten to "1" before any branch reads it.
  if (!f.OrganizationId.empty() && f.OrganizationId.front() == "0") f.OrganizationId.front() = "1";

  // The root total is the tail of the offline list plus the tail of the online list; if either
  // list is empty the count is 0. Example: tails "12" and "30" give 42. A tail that fails to parse
  // is only logged, and the sum still uses what `ParseInt64` returned.
  if (!f.OrganizationId.empty() && f.IsRoot) {
    Result<std::optional<std::string>> offline = lastListElement(ctx, "area:1:offline_sum");
    if (!offline) return Fail(offline.error());
    if (!offline->has_value()) return 0;
    auto [offline_count, offline_err] = ParseInt64(**offline);
    if (offline_err) log.Error("count root terminal host offline failed", logger::Err(offline_err));
    Result<std::optional<std::string>> online = lastListElement(ctx, "area:1:online_sum");
    if (!online) return Fail(online.error());
    if (!online->has_value()) return 0;
    auto [online_count, online_err] = ParseInt64(**online);
    if (online_err) log.Error("count root terminal host online failed", logger::Err(online_err));
    return offline_count + online_count;
  }

  // Only the first organization's online list is read for the count. The child ids found here are
  // appended to the filter and logged.
  if (!f.OrganizationId.empty() && f.OnlineStatus) {
    const std::string organization_id = f.OrganizationId.front();
    constexpr std::string_view kChildren =
        "SELECT id FROM area, (SELECT area.path AS path FROM area WHERE area.id = ?) AS anon_1 "
        "WHERE area.path LIKE concat(anon_1.path, ',%%') AND area.is_deleted = 0;";
    Result<std::unique_ptr<db::Rows>> rows =
        f_.ext->QueryxContext(ctx, kChildren, {organization_id});
    if (!rows) {
      log.Error("execute sql to Select AreaChildId failed", logger::Err(rows.error()));
      return Fail(Errorf("execute sql to Select AreaChildId  failed: {}", rows.error()));
    }
    while ((*rows)->Next()) {
      std::optional<std::string> id;
      db::Dest dest[] = {&id};
      // Rows that fail to scan or hold NULL are skipped instead of failing the count.
      if ((*rows)->Scan(dest) || !id) continue;
      f.OrganizationId.push_back(std::move(*id));
    }
    // A list cut short by a broken iteration must not pass for the whole subtree.
    if (Error err = (*rows)->Err()) {
      (void)(*rows)->Close();
      log.Error("execute sql to Select AreaChildId failed", logger::Err(err));
      return Fail(Errorf("execute sql to Select AreaChildId  failed: {}", err));
    }
    (void)(*rows)->Close();
    log.Debug("execute to select redis area onoffline...",
              logger::Array("filter.OrganizationId",
                            entity::internal::StringArrayView{f.OrganizationId}));
    Result<std::optional<std::string>> online =
        lastListElement(ctx, fmt::format("area:{}:online_sum", organization_id));
    if (!online) return Fail(online.error());
    if (!online->has_value()) return 0;
    auto [count, err] = ParseInt64(**online);
    if (err) log.Error("count terminal host online: convert text to int failed", logger::Err(err));
    return count;
  }

  // Any other organization filter reads the stored `terminal_host_sum` of the first id and ignores
  // the time bounds. An organization with no counter row counts as 0.
  if (!f.OrganizationId.empty()) {
    constexpr std::string_view kSum =
        "SELECT terminal_host_sum FROM area_sum_relationships WHERE area_id = ?";
    std::optional<int64_t> n;
    db::Dest dest[] = {&n};
    if (Error err = f_.ext->QueryRowxContext(ctx, kSum, {f.OrganizationId.front()}).Scan(dest)) {
      if (Is(err, db::ErrNoRows)) return 0;
      log.Error("execute query area_sum_relationships count sql failed",
                logger::String("sql", kSum), logger::Err(err));
      return Fail(Errorf("query area_sum_relationships host count failed: {}", err));
    }
    log.Debug("execute sql to area_sum_relationships host count succeed");
    return n.value_or(0);
  }

  // Without organizations, counts the non-deleted hosts within the optional creation-time bounds.
  std::vector<std::string_view> conditions;
  std::vector<db::Value> args;
  if (f.FilterStartCreatedAt) {
    conditions.push_back("t.xrt_host_time >= ?");
    args.emplace_back(*f.FilterStartCreatedAt);
  }
  if (f.FilterEndCreateAt) {
    conditions.push_back("t.xrt_host_time <= ?");
    args.emplace_back(*f.FilterEndCreateAt);
  }
  conditions.push_back("t.is_deleted = 0");
  const std::string sql = fmt::format("SELECT count(1) FROM terminal_host AS t   WHERE {} ",
                                      fmt::join(conditions, " AND "));
  log.Debug("execute query terminal host count sql", logger::String("sql", sql));
  std::optional<int64_t> n;
  db::Dest dest[] = {&n};
  if (Error err = f_.ext->QueryRowxContext(ctx, sql, args).Scan(dest)) {
    log.Error("execute query terminal host count sql failed", logger::String("sql", sql),
              logger::Err(err));
    return Fail(Errorf("query terminal host count failed: {}", err));
  }
  log.Debug("execute sql to CountTerminalHostByFilter terminal host count succeed");
  return n.value_or(0);
}

// Keeps the same clock `now_`, so the rebound repository uses the same time source as this one.
std::shared_ptr<repository::TerminalHostRepository> myTerminalHostRepository::UseTransaction(
    std::shared_ptr<db::ExtContext> ext) const {
  return std::make_shared<myTerminalHostRepository>(f_.Bind(std::move(ext)), now_);
}

}  // namespace terminal_host_internal

Result<std::shared_ptr<repository::TerminalHostRepository>> NewTerminalHostRepository(
    const RepositoryBuildParameter& p) {
  // Uses the system clock; `NewTerminalHostRepositoryWithClock` accepts any clock callable and
  // stores it as `now_`.
  return NewTerminalHostRepositoryWithClock(p, [] { return std::chrono::system_clock::now(); });
}

std::shared_ptr<repository::TerminalHostRepository> NewTerminalHostRepositoryWithClock(
    const RepositoryBuildParameter& p, TerminalHostClock now) {
  return std::make_shared<terminal_host_internal::myTerminalHostRepository>(
      repositoryFields::Build(p, "TerminalHostRepository", "repository_terminal_host"),
      std::move(now));
}

}  // namespace portix::infra
