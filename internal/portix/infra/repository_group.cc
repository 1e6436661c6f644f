/*
 * Reads user groups from terminal_user_group: by id, by name, by a batch of ids, and by a
 * creation-time filter with optional paging, plus a count under the same filter. Every read
 * selects the same eleven columns. Each row is scanned by position into a userGroupEntry, and
 * toUserGroup turns it into the entity. Single-row reads end in scanRow2Ptr and list reads in
 * scanRows, which decide the error codes callers see. Statements run on f_.ext, which is the
 * handle itself or, in a copy made by UseTransaction, an open transaction.
 */
#include "internal/portix/infra/repository_group.h"

#include <fmt/format.h>

#include <array>
#include <iterator>
#include <optional>

#include "core-framework/middleware/database/scan.h"
#include "internal/portix/entity/err_code.h"
#include "internal/portix/entity/log_arrays.h"
#include "internal/portix/infra/helper.h"
#include "internal/portix/infra/statement_helpers.h"

namespace portix::infra {

namespace db = framework::database;
using entity::ErrCode;
using entity::UserGroup;

namespace {

// Scanning is by position, so this column order must match userGroupEntry::Fields. The alias tug
// is what groupFilter2sql's conditions and ordering refer to.
constexpr std::string_view kSelectGroup =
    "SELECT id, name, pid, `order`, path_id, path, created_by_user_id, creation_time, `comment`, "
    "ds_name, is_deleted FROM terminal_user_group as tug";

// One row of `terminal_user_group`, columns in select order.
struct userGroupEntry {
  static constexpr std::string_view kRecordTypeName = "*infra.userGroupEntry";

  std::string Id;
  std::string Name;
  // Only the text columns are optional. A NULL in an integer or time column fails the scan instead
  // of reading as zero.
  std::optional<std::string> Pid;
  int64_t Order = 0;
  int64_t PathId = 0;
  std::optional<std::string> Path;
  int64_t CreateByUserId = 0;
  SystemTime CreateTime{};
  std::optional<std::string> Comment;
  std::optional<std::string> DsName;
  int64_t IsDelete = 0;

  // Adding a column means changing kSelectGroup, this list and the array size together.
  std::array<db::Dest, 11> Fields() {
    return {&Id,         &Name,    &Pid,    &Order,   &PathId, &Path, &CreateByUserId,
            &CreateTime, &Comment, &DsName, &IsDelete};
  }

  // Rvalue-qualified because it moves the strings out, which leaves the entry spent. An absent
  // optional becomes "", so a NULL pid and an empty pid read alike.
  UserGroup toUserGroup() && {
    UserGroup g;
    g.ID = std::move(Id);
    g.Name = std::move(Name);
    g.Pid = std::move(Pid).value_or("");
    g.Order = Order;
    g.PathId = PathId;
    g.Path = std::move(Path).value_or("");
    g.CreateByUserId = CreateByUserId;
    g.CreateTime = CreateTime;
    g.Comment = std::move(Comment).value_or("");
    g.Dsname = std::move(DsName).value_or("");
    g.IsDelete = IsDelete;
    return g;
  }
};

// The WHERE part of a filter (creation-time bounds only) and the paging clause.
std::string groupFilter2sql(const entity::UserGroupFilter* filter, const entity::Paging* paging,
                            std::vector<db::Value>& args) {
  // Each placeholder's value is appended to args in the same order as the text: the start bound,
  // then the end bound. Every caller passes an empty args.
  std::string text;
  if (filter != nullptr) {
    std::vector<std::string_view> conditions;
    // Only creation-time bounds are read, and a filter's update-time bounds are ignored. Both
    // bounds are inclusive, so a group created exactly at the end time matches.
    if (filter->FilterStartCreatedAt) {
      conditions.push_back("tug.creation_time >= ?");
      args.emplace_back(*filter->FilterStartCreatedAt);
    }
    if (filter->FilterEndCreateAt) {
      conditions.push_back("tug.creation_time <= ?");
      args.emplace_back(*filter->FilterEndCreateAt);
    }
    // With neither bound the text stays empty and no WHERE is added.
    if (!conditions.empty()) text = fmt::format(" WHERE {} ", fmt::join(conditions, " AND "));
  }
  // Only a positive Limit adds paging, and only then is there an ORDER BY, so unpaged reads come
  // back in the server's order. Offset 2 and Limit 2 give " ORDER BY tug.creation_time ASC LIMIT
  // 2,2", which is the third and fourth oldest groups. Limit 0 drops the offset as well.
  if (paging != nullptr && paging->Limit > 0) {
    text +=
        fmt::format(" ORDER BY tug.creation_time ASC LIMIT {},{}", paging->Offset, paging->Limit);
  }
  return text;
}

class myUserGroupRepository final : public repository::UserGroupRepository {
 public:
  explicit myUserGroupRepository(repositoryFields f) : f_(std::move(f)) {}

  Result<std::vector<UserGroup>> BatchGetGroupById(const Context& ctx,
                                                   const std::vector<std::string>& ids) override {
    logger::Logger log =
        f_.logger.With(logger::String("method", "BatchGetGroupById"),
                       logger::Array("groupIds", entity::internal::StringArrayView{ids}));
    // No ids means no statement and an empty list.
    if (ids.empty()) return std::vector<UserGroup>{};
    // One statement per chunk of ids, all in one unit of work, the rows in chunk order.
    std::vector<UserGroup> groups;
    // The third argument is true only when there are more ids than kMaxInListValues. The lambda
    // runs one IN statement for each chunk that ForEachInListChunk hands it.
    Error err =
        InOneUnitOfWork(ctx, f_.ext, ids.size() > kMaxInListValues, [&](db::ExtContext& ext) {
          return ForEachInListChunk(ids, [&](const std::vector<std::string>& chunk) -> Error {
            auto [in, args] = db::BuildInArrayCondition(chunk);
            const std::string sql = fmt::format("{}  WHERE id IN{}", kSelectGroup, in);
            // Queries go to the ext handed to the lambda, not to f_.ext, so every chunk runs in
            // the same unit of work.
            Result<std::unique_ptr<db::Rows>> rows = ext.QueryxContext(ctx, sql, args);
            if (!rows) {
              log.Error("execute sql query batch usergroup by Id failed",
                        logger::Err(rows.error()));
              // The query error stays the cause, so a caller can still match it (for example a
              // closed handle) beside the server-internal code.
              return Errorf("{} execute sql query batch usergroup by id failed: {}",
                            entity::ToError(ErrCode::kServerInternalError), rows.error());
            }
            // A scan failure already carries scanRows' code and is passed on as it is. Ids that
            // match no row add nothing and are not an error.
            Result<std::vector<UserGroup>> part = scanRows(rows->get());
            if (!part) return part.error();
            AppendRows(groups, std::move(*part));
            return Error();
          });
        });
    if (err) return Fail(err);
    return groups;
  }

  Result<int64_t> CountUserGroupByFilter(const Context& ctx,
                                         const entity::UserGroupFilter& filter) override {
    logger::Logger log = logger::ParseContextForLogger(ctx, f_.logger)
                             .With(logger::String("method", "CountUserGroupByFilter"));
    std::vector<db::Value> args;
    // Uses the same WHERE text as QueryUserGroupByFilter but no paging, so it counts every
    // matching group, not one page.
    const std::string sql = fmt::format("SELECT count(1) FROM terminal_user_group AS tug {}",
                                        groupFilter2sql(&filter, nullptr, args));
    log.Debug("execute query groups sql", logger::String("sql", sql));
    // A COUNT without GROUP BY always yields one row. The optional only turns a NULL into 0.
    std::optional<int64_t> n;
    db::Dest dest[] = {&n};
    if (Error err = f_.ext->QueryRowxContext(ctx, sql, args).Scan(dest)) {
      log.Error("execute query groups sql failed", logger::String("sql", sql), logger::Err(err));
      return Fail(Errorf("query groups failed: {}", err));
    }
    log.Debug("execute sql to CountUserGroupByFilter groups succeed");
    return n.value_or(0);
  }

  Result<UserGroup> GetById(const Context& ctx, std::string_view id) override {
    logger::Logger log =
        f_.logger.With(logger::String("method", "GetById"), logger::String("groupId", id));
    // QueryRowxContext reports a failed query only when the row is scanned. So a query failure and
    // a bad row both come back from scanRow2Ptr as a database error.
    db::Row row = f_.ext->QueryRowxContext(ctx, fmt::format("{} WHERE id = ?", kSelectGroup), {id});
    Result<UserGroup> g = scanRow2Ptr(row);
    // This logs every failure at error level, a missing group included, which scanRow2Ptr has
    // already logged as a warning.
    if (!g) log.Error("execute sql to query usergroup by Id failed", logger::Err(g.error()));
    return g;
  }

  Result<UserGroup> GetByName(const Context& ctx, std::string_view name) override {
    logger::Logger log =
        f_.logger.With(logger::String("method", "GetByName"), logger::String("groupName", name));
    db::Row row =
        f_.ext->QueryRowxContext(ctx, fmt::format("{} WHERE name = ?", kSelectGroup), {name});
    Result<UserGroup> g = scanRow2Ptr(row);
    if (!g) log.Error("execute sql to query usergroup by Name failed", logger::Err(g.error()));
    return g;
  }

  Result<std::vector<UserGroup>> QueryUserGroupByFilter(const Context& ctx,
                                                        const entity::UserGroupFilter& filter,
                                                        const entity::Paging& paging) override {
    logger::Logger log = logger::ParseContextForLogger(ctx, f_.logger)
                             .With(logger::String("method", "QueryUserGroupByFilter"));
    std::vector<db::Value> args;
    const std::string sql =
        fmt::format("{} {}", kSelectGroup, groupFilter2sql(&filter, &paging, args));
    log.Debug("execute query user group sql", logger::String("sql", sql));
    Result<std::unique_ptr<db::Rows>> rows = f_.ext->QueryxContext(ctx, sql, args);
    if (!rows) {
      log.Error("execute query group sql failed", logger::String("sql", sql),
                logger::Err(rows.error()));
      return Fail(Errorf("query group failed: {}", rows.error()));
    }
    // One row that fails to scan fails the whole list.
    return scanRows(rows->get());
  }

  std::shared_ptr<repository::UserGroupRepository> UseTransaction(
      std::shared_ptr<db::ExtContext> ext) const override {
    // The copy keeps every field except ext and logs with inTransaction. This repository itself
    // still reads outside the transaction.
    return std::make_shared<myUserGroupRepository>(f_.Bind(std::move(ext)));
  }

 private:
  // Every row as a group; a row that fails to scan, or an iteration that breaks off, fails the
  // whole read.
  static Result<std::vector<UserGroup>> scanRows(db::Rows* rows) {
    // The first lambda makes a fresh entry for each row, and the second gives that entry's
    // destinations.
    db::ScannedRows<userGroupEntry> scanned = db::ScanRowsToPointer<userGroupEntry>(
        rows, [] { return userGroupEntry{}; }, [](userGroupEntry& e) { return e.Fields(); });
    if (scanned.err) {
      // This message is used for every list read, filtered or batched.
      return Fail(Errorf("{}: scan query batch usergroup by Id sql rows failed: {}",
                         entity::ToError(ErrCode::kServerInternalError), scanned.err));
    }
    std::vector<UserGroup> out;
    out.reserve(scanned.rows.size());
    for (userGroupEntry& e : scanned.rows) out.push_back(std::move(e).toUserGroup());
    return out;
  }

  Result<UserGroup> scanRow2Ptr(db::Row& row) {
    logger::Logger log = f_.logger.With(logger::String("method", "getEntityFromRowScan"));
    Result<std::optional<userGroupEntry>> entry = db::ScanRowToPointer<userGroupEntry>(
        &row, [] { return userGroupEntry{}; }, [](userGroupEntry& e) { return e.Fields(); });
    log.Debug("scan row get usergroup entity ...");
    // A scan error, including a query error deferred to the scan, is wrapped with DatabaseError().
    if (!entry) {
      log.Error("scan row get usergroup entity failed", logger::Err(entry.error()));
      return Fail(Errorf("{} scan row get usergroup entity failed: {}",
                         DatabaseError(), entry.error()));
    }
    // No row gives the bare not-exists code: it is not wrapped and is not the driver's no-rows
    // error.
    if (!entry->has_value()) {
      const Error missing = entity::ToError(ErrCode::kUserGroupNotExists);
      log.Warn("scan row get usergroup entity is not exists", logger::Err(missing));
      return Fail(missing);
    }
    UserGroup g = std::move(**entry).toUserGroup();
    log.Debug("scan row get usergroup entity succeed", logger::Object("usergroup", g));
    return g;
  }

  const repositoryFields f_;
};

}  // namespace

Result<std::shared_ptr<repository::UserGroupRepository>> NewUserGroupRepository(
    const RepositoryBuildParameter& p) {
  // Nothing here can fail. The logger carries repository=UserGroupRepository, and the metrics
  // sub-scope is repository_user_group.
  return std::shared_ptr<repository::UserGroupRepository>(std::make_shared<myUserGroupRepository>(
      repositoryFields::Build(p, "UserGroupRepository", "repository_user_group")));
}

}  // namespace portix::infra
