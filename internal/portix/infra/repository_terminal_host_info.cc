// Terminal information and access statistics of the terminal host repository.

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <ctime>
#include <optional>
#include <unordered_map>

#include "core-framework/logger/logger.h"
#include "core-framework/middleware/database/scan.h"
#include "internal/portix/entity/err_code.h"
#include "internal/portix/entity/log_arrays.h"
#include "internal/portix/infra/helper.h"
#include "internal/portix/infra/repository_terminal_host_internal.h"
#include "pkg/cache/redis_cache.h"

namespace portix::infra::terminal_host_internal {

namespace db = framework::database;
using entity::ErrCode;

namespace {

// One row of the terminal information query, columns in select order.
struct TerminalFilterEntry {
  static constexpr std::string_view kRecordTypeName = "*infra.TerminalFilterEntry";

  std::optional<std::string> OrgName;
  std::optional<std::string> IpaUniqueId;
  std::optional<std::string> Order;
  std::optional<std::string> Group;
  std::optional<std::string> UserName;
  std::optional<std::string> Uid;
  std::optional<std::string> Hostname;
  std::optional<std::string> CpuFramework;
  std::optional<std::string> IP;
  std::optional<std::string> QvdVersion;
  std::optional<SystemTime> LastOnlineTime;
  std::optional<std::string> DevSn;
  std::optional<std::string> PcModel;
  std::optional<SystemTime> CreateAt;
  std::optional<std::string> Asset;
  std::optional<std::string> Model;
  std::optional<std::string> PatchVersion;
  std::optional<std::string> Mac;
  std::optional<std::string> Sn;
  // The heartbeat time read from Redis when the row has no last-online time.
  std::optional<std::string> HeartBeat;

  // Scan destinations in the order of the select list in QueryTerminalInfoByFilter: nineteen
  // columns, with the organization fields first and the host serial last. HeartBeat has no column;
  // the Redis lookup fills it after the scan. Adding, removing or reordering a selected column
  // needs the same change here, or values land in the wrong members.
  std::array<db::Dest, 19> Fields() {
    return {&OrgName,  &IpaUniqueId,  &Order, &Group,      &UserName,       &Uid,
            &Hostname, &CpuFramework, &IP,    &QvdVersion, &LastOnlineTime, &DevSn,
            &PcModel,  &CreateAt,     &Asset, &Model,      &PatchVersion,   &Mac,
            &Sn};
  }

  // Moves each text out of the entry, so the entry is spent afterwards. A null column becomes an
  // empty text, and Organization and LoginUser are always created, even when a left join found no
  // area or user row. Both time columns are printed with FormatLocalDateTime; a null CreateAt
  // leaves the filter's own default.
  entity::TerminalFilter toTerminalFilter() && {
    entity::TerminalFilter t;
    t.Organization.emplace();
    t.LoginUser.emplace();
    t.Organization->Name = std::move(OrgName).value_or("");
    t.Organization->IpaUniqueId = std::move(IpaUniqueId).value_or("");
    t.Organization->Order = std::move(Order).value_or("");
    t.Group = std::move(Group).value_or("");
    t.LoginUser->Name = std::move(UserName).value_or("");
    t.LoginUser->Uid = std::move(Uid).value_or("");
    t.Hostname = std::move(Hostname).value_or("");
    t.CpuFramework = std::move(CpuFramework).value_or("");
    t.IP = std::move(IP).value_or("");
    t.QvdVersion = std::move(QvdVersion).value_or("");
    // The stored last-online time wins; the Redis heartbeat text is used only when the column is
    // null, and with neither the field keeps its default.
    if (LastOnlineTime) {
      t.LastOnlineTime = FormatLocalDateTime(*LastOnlineTime);
    } else if (HeartBeat) {
      t.LastOnlineTime = std::move(*HeartBeat);
    }
    t.DevSn = std::move(DevSn).value_or("");
    t.PcModel = std::move(PcModel).value_or("");
    if (CreateAt) t.CreateAt = FormatLocalDateTime(*CreateAt);
    t.Asset = std::move(Asset).value_or("");
    t.Model = std::move(Model).value_or("");
    t.PatchVersion = std::move(PatchVersion).value_or("");
    t.Mac = std::move(Mac).value_or("");
    t.Sn = std::move(Sn).value_or("");
    return t;
  }
};

// One access record with the id of the organization whose path it names.
struct TerminalAccessEntry {
  static constexpr std::string_view kRecordTypeName = "*infra.TerminalAccessEntry";

  std::optional<std::string> ID;
  std::optional<std::string> Devsn;
  std::optional<std::string> Uid;
  std::optional<std::string> AreaId;
  std::optional<std::string> AreaIpaId;
  std::optional<int64_t> AccessStatus;
  std::optional<std::string> AccessTime;
  std::optional<std::string> AreaPath;
  std::optional<std::string> AreaPathId;

  // Nine destinations in the order of the select list in QueryTerminalAccessInfo; the last is the
  // subquery that looks up the area whose path equals the record's area_path.
  std::array<db::Dest, 9> Fields() {
    return {&ID,           &Devsn,      &Uid,      &AreaId,    &AreaIpaId,
            &AccessStatus, &AccessTime, &AreaPath, &AreaPathId};
  }

  entity::TerminalAccess toTerminalAccess() && {
    entity::TerminalAccess a;
    a.ID = std::move(ID).value_or("");
    a.DevSn = std::move(Devsn).value_or("");
    a.Uid = std::move(Uid).value_or("");
    a.AreaId = std::move(AreaId).value_or("");
    a.AreaIpaId = std::move(AreaIpaId).value_or("");
    // A null status becomes 0, which the hourly grouping counts as a success.
    a.Status = AccessStatus.value_or(0);
    a.Time = std::move(AccessTime).value_or("");
    a.AreaPath = std::move(AreaPath).value_or("");
    a.AreaPathId = std::move(AreaPathId).value_or("");
    return a;
  }
};

// One row of the per-architecture count. The architecture is null for hosts whose left join found
// no monit02 row; the count is a plain integer because SQL count() never yields null.
struct CpuFrameworkEntry {
  static constexpr std::string_view kRecordTypeName = "*infra.CpuFrameworkEntry";

  std::optional<std::string> CpuFramework;
  int64_t Count = 0;
};

// The success and failure counts of one organization path in one hour.
struct access {
  std::string ID;
  std::string Name;
  // The counts are doubles so that the rate below divides without integer truncation.
  double Success = 0;
  double Failed = 0;
  std::string Time;
};

// Local calendar fields of a time point.
std::tm LocalParts(SystemTime t) {
  // Drops the sub-second part, then splits the seconds into local calendar fields with the
  // reentrant localtime_r.
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// A heartbeat text in the date-time text form, read as a time without zone and printed back;
// a text that does not read so gives the zero time's text.
std::string NormalizeHeartBeat(std::string_view text) {
  // This is the same zero text that FormatLocalDateTime prints for the zero time point, so a
  // malformed heartbeat reads like an unset time.
  constexpr std::string_view kZero = "0001-01-01 00:00:00";
  int parts[6] = {};
  constexpr size_t kWidths[6] = {4, 2, 2, 2, 2, 2};
  constexpr char kSeparators[6] = {'-', '-', ' ', ':', ':', '\0'};
  size_t pos = 0;
  // Reads six fixed-width digit groups, four digits for the year and two for each of the rest,
  // each followed by its separator except the seconds: the shape is YYYY-MM-DD hh:mm:ss, nineteen
  // characters in all.
  for (int i = 0; i < 6; ++i) {
    // A text that ends early fails before any character past its end is read.
    if (pos + kWidths[i] > text.size()) return std::string(kZero);
    int v = 0;
    for (size_t k = 0; k < kWidths[i]; ++k) {
      const char ch = text[pos + k];
      if (ch < '0' || ch > '9') return std::string(kZero);
      v = v * 10 + (ch - '0');
    }
    parts[i] = v;
    pos += kWidths[i];
    if (kSeparators[i] != '\0') {
      if (pos >= text.size() || text[pos] != kSeparators[i]) return std::string(kZero);
      ++pos;
    }
  }
  // Trailing text, such as a zone suffix or fractional seconds, is rejected.
  if (pos != text.size()) return std::string(kZero);
  const std::chrono::year_month_day ymd{std::chrono::year(parts[0]),
                                        std::chrono::month(static_cast<unsigned>(parts[1])),
                                        std::chrono::day(static_cast<unsigned>(parts[2]))};
  // The digits alone allow impossible values. The calendar check rejects a 29 February in a
  // non-leap year or a 31 April, and hour 24 or minute 60 is rejected as well. A valid text comes
  // back unchanged, not reprinted.
  if (!ymd.ok() || parts[3] > 23 || parts[4] > 59 || parts[5] > 59) return std::string(kZero);
  return std::string(text);
}

}  // namespace

// Lists the terminal rows that match the filter, then fills in each one's browser versions. Each
// non-empty filter field adds one equality; a null filter acts as an empty one and lists every
// terminal. The last-online time falls back to the Redis heartbeat, and the model code is shifted
// between its stored and shown forms in both directions. A database failure, including the
// per-terminal version query, fails the whole call; a Redis failure only loses that terminal's
// heartbeat.
Result<std::vector<entity::TerminalFilter>> myTerminalHostRepository::QueryTerminalInfoByFilter(
    const Context& ctx, entity::TerminalFilter* filter, const entity::Paging& paging) {
  logger::Logger log = Log(ctx, "QueryTerminalInfoByFilter");
  entity::TerminalFilter empty;
  entity::TerminalFilter& f = filter != nullptr ? *filter : empty;

  // terminalFilter: one equality per non-empty field.
  std::vector<std::string_view> conditions;
  std::vector<db::Value> args;
  // Skips empty values, so no field can be filtered for the empty text. Each condition and its
  // argument are pushed together, which keeps every placeholder aligned with its value in call
  // order.
  auto add = [&](std::string_view condition, const std::string& value) {
    if (value.empty()) return;
    conditions.push_back(condition);
    args.emplace_back(value);
  };
  add("th.xrt_fqdn = ?", f.Hostname);
  add("th.cpuframework = ?", f.CpuFramework);
  add("th.ip = ?", f.IP);
  add("th.qvd_version = ?", f.QvdVersion);
  // The time filters compare the filter's text with the column as given, without parsing it.
  add("th.last_online_time = ?", f.LastOnlineTime);
  if (f.Organization) {
    add("a.ipa_unique_id = ?", f.Organization->IpaUniqueId);
    add("a.name = ?", f.Organization->Name);
    add("a.order = ?", f.Organization->Order);
  }
  add("thg.name = ?", f.Group);
  add("th.devsn = ?", f.DevSn);
  add("th.pc_model = ?", f.PcModel);
  add("th.xrt_host_time = ?", f.CreateAt);
  add("th.asset = ?", f.Asset);
  if (f.LoginUser) {
    add("tu.display_name = ?", f.LoginUser->Name);
    add("tu.uid = ?", f.LoginUser->Uid);
  }
  // The model code is stored one higher than it is shown.
  if (f.Model == "0" || f.Model == "1") {
    // A shown "0" is searched as stored "1", and "1" as "2". The change is written into the
    // caller's filter, which keeps the stored code after the call. Any other model value adds no
    // condition.
    f.Model = f.Model == "0" ? "1" : "2";
    add("th.model = ?", f.Model);
  }
  add("th.patch_version = ?", f.PatchVersion);
  add("th.mac = ?", f.Mac);
  add("th.xrthostserial = ?", f.Sn);
  log.Debug("execute terminalFilter() finish",
            logger::Int("len(condition)", static_cast<int64_t>(conditions.size())));

  std::string sql =
      "SELECT a.name, a.ipa_unique_id, a.`order`, thg.name, tu.display_name, tu.uid, th.xrt_fqdn, "
      "th.cpuframework, th.ip, th.qvd_version, th.last_online_time, th.devsn, th.pc_model, "
      "th.xrt_host_time, th.asset, th.model, th.patch_version, th.mac, th.xrthostserial FROM "
      "terminal_host th LEFT JOIN terminal_host_area_relationships thar ON "
      "th.id=thar.terminal_host_id LEFT JOIN area a ON a.id=thar.area_id LEFT JOIN "
      "terminal_host_group_relationships thgr ON th.id=thgr.terminal_host_id LEFT JOIN "
      "terminal_host_group thg ON thg.id=thgr.group_id LEFT JOIN terminal_user tu ON "
      "tu.uid=th.login_user ";
  // All conditions are joined with AND; with none, the query has no WHERE clause.
  if (!conditions.empty()) sql += fmt::format(" WHERE {} ", fmt::join(conditions, " AND "));
  // A zero Limit means no page and also no ordering. Otherwise MySQL's LIMIT offset,count applies:
  // Offset 20 with Limit 10 returns the 21st to 30th host by creation time.
  if (paging.Limit != 0) {
    sql += fmt::format("  ORDER BY th.xrt_host_time ASC LIMIT {},{}", paging.Offset, paging.Limit);
  }
  log.Debug("execute query terminal host sql", logger::String("sql", sql));
  Result<std::unique_ptr<db::Rows>> rows = f_.ext->QueryxContext(ctx, sql, args);
  if (!rows) {
    log.Error("execute query terminal info failed", logger::String("sql", sql),
              logger::Err(rows.error()));
    return Fail(Errorf("query terminal info failed: {}", rows.error()));
  }

  // rowsScanToTerminalInfo
  logger::Logger scan_log = Log(ctx, "rowsScanToTerminalInfo");
  db::ScannedRows<TerminalFilterEntry> scanned = db::ScanRowsToPointer<TerminalFilterEntry>(
      rows->get(), [] { return TerminalFilterEntry{}; },
      [](TerminalFilterEntry& e) { return e.Fields(); });
  if (scanned.err) {
    const Error err = Errorf("{}: scan query batch terminal info rows failed: {}",
                             DatabaseError(), scanned.err);
    log.Error("execute rowsScanToTerminalInfo failed", logger::Err(err));
    return Fail(Errorf("query terminal info failed: {}", err));
  }
  scan_log.Debug("scan rows terminal info succeed");
  std::vector<entity::TerminalFilter> records;
  records.reserve(scanned.rows.size());
  std::string key;
  for (TerminalFilterEntry& e : scanned.rows) {
    // Only rows without a stored last-online time consult Redis, at the hash "<devsn>:SysInfo"; a
    // null devsn gives the key ":SysInfo". A failed lookup is logged and the row is kept. An empty
    // answer leaves HeartBeat unset, and a malformed one becomes the zero time text.
    if (!e.LastOnlineTime) {
      const std::string_view dev_sn = e.DevSn ? std::string_view(*e.DevSn) : std::string_view();
      key.assign(dev_sn).append(":SysInfo");
      Result<std::string> beat = f_.redisClient->HGet(ctx, key, "HeartBeatTime");
      if (!beat) {
        scan_log.Error("execute redis hget HeartBeatTime failed", logger::String("devsn", dev_sn),
                       logger::Err(beat.error()));
      } else if (!beat->empty()) {
        e.HeartBeat = NormalizeHeartBeat(*beat);
      }
    }
    // Converts back to the shown form: stored 1 shows as 0 and stored 2 as 1; other codes pass
    // through unchanged.
    if (e.Model == "1") {
      e.Model = "0";
    } else if (e.Model == "2") {
      e.Model = "1";
    }
    records.push_back(std::move(e).toTerminalFilter());
  }

  // Reads the versions of two browser packages installed on one device, looked up by the
  // terminal's devsn; this query runs once per listed terminal.
  constexpr std::string_view kVersions =
      "SELECT app_version FROM software_client_app sca WHERE (sca.app_name= "
      "'qaxbrowser-safe-stable' OR sca.app_name= 'browser360-cn-stable') AND devsn = ?";
  std::vector<entity::TerminalFilter> out;
  out.reserve(records.size());
  for (entity::TerminalFilter& r : records) {
    Result<std::unique_ptr<db::Rows>> versions = f_.ext->QueryxContext(ctx, kVersions, {r.DevSn});
    Error err = versions ? Error() : versions.error();
    std::string joined;
    bool kept_any = false;
    if (versions) {
      db::Rows& vr = **versions;
      while (vr.Next()) {
        std::string version;
        db::Dest dest[] = {&version};
        // A row that fails to scan is skipped rather than failing the terminal.
        if (vr.Scan(dest)) continue;
        // With a browser filter, only exactly equal versions are kept; the kept ones are joined as
        // "a, b".
        if (!f.BrowserVersion.empty() && version != f.BrowserVersion) continue;
        if (kept_any) joined += ", ";
        joined += version;
        kept_any = true;
      }
      // An iteration error replaces the empty error, so a cursor that broke off fails like a
      // failed query; the close result is ignored.
      err = vr.Err();
      (void)vr.Close();
    }
    // A terminal whose versions cannot be read fails the whole list rather than vanish from it.
    if (err) {
      log.Error("execute query terminal browserVersion failed", logger::String("devsn", r.DevSn),
                logger::Err(err));
      return Fail(Errorf("query terminal info failed: {}", err));
    }
    log.Debug("query terminal browserVersion finish", logger::String("devsn", r.DevSn),
              logger::String("versions", joined));
    // A browser filter drops terminals with no matching version. The SQL page was already cut
    // before this step, so a page can hold fewer than Limit entries.
    if (!f.BrowserVersion.empty() && !kept_any) continue;
    r.BrowserVersion = std::move(joined);
    out.push_back(std::move(r));
  }
  log.Debug("execute QueryTerminalInfoByFilter() finish");
  return out;
}

// Builds today's per-hour access success rates for each organization path. One query runs for each
// hour from midnight up to the current local hour, bounded by that hour's first and last second.
// The rows of all hours are then grouped by area_path_id and hour. A null request returns an empty
// list without any query; a query or scan failure fails the whole call.
Result<std::vector<entity::AccessRate>> myTerminalHostRepository::QueryTerminalAccessInfo(
    const Context& ctx, const entity::TerminalAccessInfoRequestDTO* request) {
  logger::Logger log = Log(ctx, "QueryTerminalAccessInfo");
  if (request == nullptr) {
    log.Debug("execute QueryTerminalAccessInfo filter nil");
    return std::vector<entity::AccessRate>{};
  }
  log.Debug("do QueryTerminalAccessInfo ...");
  constexpr std::string_view kSql =
      "SELECT a.id,a.devsn,a.uid,a.area_id,a.area_ipa_unique_id,a.access_status,a.access_time,"
      "a.area_path,(select id from area where path= a.area_path ) as area_path_id FROM "
      "access_tohost_info AS a  WHERE a.access_time >= ? AND a.access_time <= ?";
  // The date is taken from the clock once, while the loop bound reads the clock again on every
  // pass. At 14:20 the hours 0 to 14 run, which is fifteen queries.
  const std::tm today = LocalParts(now_());
  const std::string date =
      fmt::format("{:04}-{:02}-{:02}", today.tm_year + 1900, today.tm_mon + 1, today.tm_mday);
  logger::Logger scan_log = Log(ctx, "rowsScanToTerminalAccessInfo");
  std::vector<entity::TerminalAccess> collected;
  for (int hour = 0; hour <= LocalParts(now_()).tm_hour; ++hour) {
    // Hour 7 selects "<date> 07:00:00" to "<date> 07:59:59", with both bounds inclusive.
    const std::string from = fmt::format("{} {:02}:00:00", date, hour);
    const std::string to = fmt::format("{} {:02}:59:59", date, hour);
    log.Debug("execute query terminal host sql");
    Result<std::unique_ptr<db::Rows>> rows = f_.ext->QueryxContext(ctx, kSql, {from, to});
    if (!rows) {
      log.Error("execute query terminal access info failed", logger::String("sql", kSql),
                logger::Err(rows.error()));
      return Fail(Errorf("query terminal access info failed: {}", rows.error()));
    }
    db::ScannedRows<TerminalAccessEntry> scanned = db::ScanRowsToPointer<TerminalAccessEntry>(
        rows->get(), [] { return TerminalAccessEntry{}; },
        [](TerminalAccessEntry& e) { return e.Fields(); });
    if (scanned.err) {
      const Error err = Errorf("{}: scan query terminal access info rows failed: {}",
                               DatabaseError(), scanned.err);
      log.Error("execute rowsScanToTerminalAccessInfo failed", logger::Err(err));
      return Fail(Errorf("query terminal access info failed: {}", err));
    }
    for (TerminalAccessEntry& e : scanned.rows)
      collected.push_back(std::move(e).toTerminalAccess());
    scan_log.Debug("execute scan terminal access success");
    const std::vector<std::string> bound = {from, to};
    log.Debug("execute QueryTerminalAccessInfo success",
              logger::Array("sqlArgs", entity::internal::StringArrayView{bound}),
              logger::Int("len(entity)", static_cast<int64_t>(scanned.rows.size())));
  }

  // Group by organization path and hour, in order of first appearance.
  std::vector<access> groups;
  std::unordered_map<std::string, size_t> index;
  for (const entity::TerminalAccess& a : collected) {
    // The hour is characters 11 and 12 of the "YYYY-MM-DD hh:mm:ss" text; shorter texts are
    // skipped. Because the hour is always two characters, the key is the path id followed by it
    // without ambiguity: path id "42" at hour 07 gives "4207".
    if (a.Time.size() < 13) continue;
    const std::string_view hour = std::string_view(a.Time).substr(11, 2);
    std::string key = a.AreaPathId;
    key.append(hour);
    // The map stores each group's index in groups, so the output keeps the order in which each
    // path and hour first appeared.
    auto [it, inserted] = index.try_emplace(std::move(key), groups.size());
    if (inserted) {
      access& g = groups.emplace_back();
      g.ID = a.AreaPathId;
      // Shown as, for example, "07:00".
      g.Time = fmt::format("{}:00", hour);
    }
    access& g = groups[it->second];
    // Status 0 counts as a success and any other value as a failure.
    if (a.Status == 0) {
      g.Success += 1;
    } else {
      g.Failed += 1;
    }
  }
  std::vector<entity::AccessRate> out;
  out.reserve(groups.size());
  for (access& g : groups) {
    entity::AccessRate& r = out.emplace_back();
    r.ID = std::move(g.ID);
    r.Name = std::move(g.Name);
    r.Time = std::move(g.Time);
    // Every group holds at least one record, so the denominator is never zero. Three successes and
    // one failure give "0.7500".
    r.Rate = fmt::format("{:.4f}", g.Success / (g.Success + g.Failed));
  }
  log.Debug("do QueryTerminalAccessInfo success");
  return out;
}

// Counts hosts per CPU architecture from monit02. Hosts with no monit02 row fall into the null
// group, which is returned with an empty architecture text. A query or scan failure fails the
// call.
Result<std::vector<entity::CpuFrameworkInfo>>
myTerminalHostRepository::CountInfoGroupByCpuFramework(const Context& ctx) {
  logger::Logger log = Log(ctx, "CountInfoGroupByCpuFramework");
  log.Debug("execute sql to CountInfoGroupByCpuFramework terminal host CPUframework count...");
  constexpr std::string_view kSql =
      "SELECT monit02.cpuframework, count(terminal_host.id) FROM terminal_host left join monit02 "
      "on monit02.devsn = terminal_host.devsn GROUP BY monit02.cpuframework;";
  Result<std::unique_ptr<db::Rows>> rows = f_.ext->QueryxContext(ctx, kSql);
  if (!rows) {
    log.Error("execute query terminal host sql failed", logger::String("sql", kSql),
              logger::Err(rows.error()));
    return Fail(Errorf("query terminal host failed: {}", rows.error()));
  }
  logger::Logger scan_log = Log(ctx, "scanCpuFrameworkRowsToPointer");
  db::ScannedRows<CpuFrameworkEntry> scanned = db::ScanRowsToPointer<CpuFrameworkEntry>(
      rows->get(), [] { return CpuFrameworkEntry{}; },
      [](CpuFrameworkEntry& e) {
        return std::array<db::Dest, 2>{&e.CpuFramework, &e.Count};
      });
  if (scanned.err) {
    return Fail(Errorf("{}: scan query batch terminal host cpuframework rows failed: {}",
                       DatabaseError(), scanned.err));
  }
  scan_log.Debug("scan rows terminal host cpuframework succeed");
  std::vector<entity::CpuFrameworkInfo> out;
  out.reserve(scanned.rows.size());
  for (CpuFrameworkEntry& e : scanned.rows) {
    out.push_back({std::move(e.CpuFramework).value_or(""), e.Count});
  }
  log.Debug("execute sql to CountTerminalHostByFilter terminal host CPUframework count succeed");
  return out;
}

// Gives online statistics per requested date from online_user: the count of distinct hostnames and
// the mean online time. An empty date list is a bad parameter. Every requested date is first given
// empty statistics, so a date without rows still appears, and duplicate dates collapse into one
// entry.
Result<std::unordered_map<std::string, entity::OnlineStatisticInfo>>
myTerminalHostRepository::CountOnlineInfoGroupByDate(const Context& ctx,
                                                     const std::vector<std::string>& dates) {
  logger::Logger log = Log(ctx, "CountOnlineInfoByDate");
  if (dates.empty()) return Fail(entity::ToError(ErrCode::kBadParameter));
  std::unordered_map<std::string, entity::OnlineStatisticInfo> out;
  for (const std::string& d : dates) out.try_emplace(d);
  constexpr std::string_view kFirst =
      "select date,count(distinct hostname) as count, avg(online_time) as avg_time from "
      "online_user ";
  log.Debug("execute query online info sql", logger::String("sql", kFirst));
  log.Debug("execute sql to CountOnlineInfoByDate ...");
  auto [in, args] = db::BuildInArrayCondition(dates);
  const std::string sql = fmt::format("{} WHERE date IN {}group by date", kFirst, in);
  Result<std::unique_ptr<db::Rows>> rows = f_.ext->QueryxContext(ctx, sql, args);
  if (!rows) {
    log.Error(" CountOnlineInfoByDate failed", logger::Err(rows.error()));
    return Fail(Errorf("CountOnlineInfoByDate  failed: {}", rows.error()));
  }
  db::Rows& r = **rows;
  while (r.Next()) {
    std::optional<std::string> date;
    std::optional<int64_t> count;
    std::optional<double> average;
    db::Dest dest[] = {&date, &count, &average};
    // A row that fails to scan, or that has a null or empty date, is skipped.
    if (r.Scan(dest)) continue;
    if (!date || date->empty()) continue;
    // A null count gives 0. The mean is cut toward zero, so 12.9 becomes 12, and a null mean gives
    // 0.
    out[*date] = entity::OnlineStatisticInfo{
        .TotalClient = count.value_or(0),
        .ClientAvgTime = static_cast<int64_t>(std::trunc(average.value_or(0)))};
  }
  // Statistics cut short by a broken iteration must not pass for complete ones.
  if (Error err = r.Err()) {
    (void)r.Close();
    log.Error(" CountOnlineInfoByDate failed", logger::Err(err));
    return Fail(Errorf("CountOnlineInfoByDate  failed: {}", err));
  }
  (void)r.Close();
  log.Debug("execute sql to CountOnlineInfoByDate succeed");
  return out;
}

// Deletes access records older than the given number of hours before the clock's now. The text
// must be digits with at most one dot and at least one digit: "24", "1.5" and ".5" pass. An empty
// text, "-3", "24h" and "1.2.3" fail with a bad-parameter error, and nothing is deleted.
Error myTerminalHostRepository::SyncClearTerminalAccessInfo(const Context& ctx,
                                                            std::string_view retention_hours) {
  logger::Logger log = Log(ctx, "SyncClearTerminalAccessInfo");
  log.Debug("do SyncClearTerminalAccessInfo... ");
  // A plain decimal number of hours: no sign, no unit.
  bool digit = false;
  bool valid = !retention_hours.empty();
  int dots = 0;
  for (char ch : retention_hours) {
    if (ch >= '0' && ch <= '9') {
      digit = true;
    } else if (ch == '.' && ++dots == 1) {
    } else {
      valid = false;
    }
  }
  // Starts out failed, so a rejected text reaches the same error report as a text that
  // ParseDuration refuses.
  Result<Duration> retention = Fail(Error::New("not a decimal number of hours"));
  // The hours get a leading minus and an h unit, so "24" becomes "-24h", and adding the duration
  // to now moves the cut-off into the past.
  if (valid && digit) retention = ParseDuration(fmt::format("-{}h", retention_hours));
  if (!retention) {
    const Error err = Errorf("invalid terminal access retention hours {}: {}: {}",
                             framework::logger::Quote(retention_hours),
                             entity::ToError(ErrCode::kBadParameter), retention.error());
    log.Error("execute clear terminal access info failed", logger::Err(err));
    return err;
  }
  // The cut-off is printed in the same local date-time form in which access_time is compared
  // below.
  const std::string cut_off = FormatLocalDateTime(now_() + *retention);
  log.Debug("execute clear terminal access info ", logger::String("clearTime", cut_off));
  Result<db::ExecResult> r =
      f_.ext->ExecContext(ctx, "DELETE FROM access_tohost_info WHERE access_time < ? ", {cut_off});
  if (!r) {
    log.Error("execute clear terminal access info failed", logger::Err(r.error()));
    return r.error();
  }
  log.Debug("do SyncClearTerminalAccessInfo success");
  return {};
}

}  // namespace portix::infra::terminal_host_internal
