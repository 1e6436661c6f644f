/*
 * Reads and writes organization rows of the `area` table, and deletes an organization's rows from
 * area_ip_rules_relationships. Every read appends a condition starting with a blank to
 * kSelectOrganization. Rows are scanned into OrganizationEntry and converted by toOrganization; a
 * single-row read that finds nothing fails with kOrganizationNotExists. Batch reads split their
 * key lists into chunks through ReadIn, and filter queries get their bound WHERE text from
 * orgFilter2sql. Save tries an UPDATE, then an existence check, then an INSERT. UseTransaction
 * returns a copy bound to another database context, which is what LockTree's row lock needs to
 * last past one statement.
 */
#include "internal/portix/infra/repository_organization.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "core-framework/logger/logger.h"
#include "core-framework/middleware/database/scan.h"
#include "internal/portix/entity/err_code.h"
#include "internal/portix/entity/log_arrays.h"
#include "internal/portix/infra/helper.h"
#include "internal/portix/infra/statement_helpers.h"
#include "pkg/base/excerpt.h"

namespace portix::infra {

namespace db = framework::database;
using entity::ErrCode;
using entity::Organization;

namespace {

// Columns are read by position into the destinations that OrganizationEntry::Fields gives in both
// scan helpers, so this column order and that list must change together. Every suffix appended
// here must begin with a blank.
constexpr std::string_view kSelectOrganization =
    "SELECT a.id, a.ipa_unique_id, a.name, a.full_name, a.path_id,a.path, a.pid, "
    "a.created_by_user_id, a.created_by_user_name, a.cn,a.`comment`, a.creation_time,"
    "a.update_time,a.`order`,a.fromid,a.is_deleted, a.sort FROM area AS a";

// Paged reads order by creation time.
constexpr std::string_view kOrderColumn = "a.creation_time";

// Path ids are logged as a list of integers.
struct PathIdArray {
  const std::vector<entity::OrganizationPathId>& values;
  Error MarshalLogArray(logger::ArrayEncoder& enc) const {
    for (entity::OrganizationPathId v : values) enc.AppendInt64(v);
    return {};
  }
};

// Joins up to four pieces into a string sized in one reservation; omitted pieces are empty and add
// nothing.
std::string Concat(std::string_view a, std::string_view b, std::string_view c = {},
                   std::string_view d = {}) {
  std::string s;
  s.reserve(a.size() + b.size() + c.size() + d.size());
  s.append(a).append(b).append(c).append(d);
  return s;
}

// The text of a list in brackets, items separated by blanks: "[a b c]".
template <class T>
std::string ListText(const std::vector<T>& values) {
  // For example {3, 7} gives "[3 7]" and an empty vector gives "[]".
  return fmt::format("[{}]", fmt::join(values, " "));
}

// The number of commas in a path, so "1,5,9" gives 2 and a path with no comma gives 0. Save and
// Insert store this value in the `order` column.
int64_t Depth(std::string_view path) { return std::count(path.begin(), path.end(), ','); }

class myOrganizationRepository final : public repository::OrganizationRepository {
 public:
  explicit myOrganizationRepository(repositoryFields f) : f_(std::move(f)) {}

  // Exact match on the primary id. A missing row comes back as the kOrganizationNotExists failure
  // from scanRowToPointer.
  Result<Organization> GetById(const Context& ctx, std::string_view id) override {
    logger::Logger log = Log(ctx, "GetById").With(logger::String("OrganizationId", Excerpt(id)));
    log.Debug("execute sql to get organization by id...");
    db::Row row =
        f_.ext->QueryRowxContext(ctx, Concat(kSelectOrganization, " WHERE a.id = ?"), {id});
    Result<Organization> r = scanRowToPointer(ctx, row);
    log.Debug("execute sql to get organization by id succeed");
    return r;
  }

  // Matches the outer id against the ipa_unique_id column. Zero or many rows are handled as in
  // GetById, and only the first row is scanned.
  Result<Organization> GetByOuterId(const Context& ctx, std::string_view outer_id) override {
    logger::Logger log =
        Log(ctx, "GetByOuterId").With(logger::String("outerId", Excerpt(outer_id)));
    log.Debug("execute sql to get organization by outerId...");
    db::Row row = f_.ext->QueryRowxContext(
        ctx, Concat(kSelectOrganization, " WHERE  a.ipa_unique_id = ?"), {outer_id});
    Result<Organization> r = scanRowToPointer(ctx, row);
    log.Debug("execute sql to get organization by outerId succeed");
    return r;
  }

  Result<Organization> GetByPathId(const Context& ctx,
                                   entity::OrganizationPathId path_id) override {
    logger::Logger log = Log(ctx, "GetByPathId").With(logger::Int("pathId", path_id));
    log.Debug("execute sql to  get organization by pathid...");
    db::Row row = f_.ext->QueryRowxContext(ctx, Concat(kSelectOrganization, " WHERE a.path_id = ?"),
                                           {path_id});
    Result<Organization> r = scanRowToPointer(ctx, row);
    log.Debug("execute sql to get organization by pathid succeed");
    return r;
  }

  // Direct children of one parent, one page at a time. A statement failure is wrapped here, while
  // row failures keep scanRowsToPointer's error text. No rows give an empty vector, not an error.
  Result<std::vector<Organization>> GetByParentId(const Context& ctx, std::string_view parent_id,
                                                  const entity::Paging& paging) override {
    logger::Logger log =
        Log(ctx, "GetByParentId").With(logger::String("parentId", Excerpt(parent_id)));
    const std::string sql =
        Concat(kSelectOrganization, " WHERE a.pid = ? ", PagingClause(kOrderColumn, paging));
    log.Debug("execute query organizations GetByParentId sql", logger::String("sql", sql));
    Result<std::unique_ptr<db::Rows>> rows = f_.ext->QueryxContext(ctx, sql, {parent_id});
    if (!rows) {
      log.Error("execute query organizations sql failed", logger::String("sql", sql),
                logger::Err(rows.error()));
      return Fail(Errorf("query organizations failed: {}", rows.error()));
    }
    return scanRowsToPointer(ctx, rows->get());
  }

  // Descendants of `path`: the pattern is the escaped path plus ",%". So "1,5" matches "1,5,9" and
  // "1,5,9,12" but not "1,50". LIKE wildcards in the path are escaped with '!' so they match
  // literally. The unescaped path is bound for the inequality.
  Result<std::vector<Organization>> GetOrganizationByPathPrefix(
      const Context& ctx, const entity::OrganizationPath& path,
      const entity::Paging& paging) override {
    logger::Logger log = Log(ctx, "GetOrganizationByPathPrefix");
    log.Debug("execute sql to GetOrganizationByPathPrefix organizations ...");
    const std::string sql =
        Concat(kSelectOrganization, " WHERE a.path LIKE concat(?,',%') ESCAPE '!' AND a.path != ? ",
               PagingClause(kOrderColumn, paging));
    Result<std::unique_ptr<db::Rows>> rows =
        f_.ext->QueryxContext(ctx, sql, {db::EscapeLike(path.str()), path.str()});
    if (!rows) {
      log.Error(" GetOrganizationByPathPrefix organizations failed", logger::Err(rows.error()));
      return Fail(Errorf("GetOrganizationByPathPrefix QueryContext  failed: {}", rows.error()));
    }
    return scanRowsToPointer(ctx, rows->get());
  }

  // Resolves a chain of names from the top down. The walk starts under parent id "1", and each
  // step's found id becomes the next step's parent. For example {"a","b"} queries pid=1,name=a,
  // gets id X, then queries pid=X,name=b. When several siblings share a name, the first row
  // returned is used. Any step with no row fails the whole lookup.
  Result<Organization> GetOrganizationByNamePath(const Context& ctx,
                                                 const std::vector<std::string>& names) override {
    if (names.empty()) return Fail(Error::New("organization name path is empty"));
    const std::string sql = Concat(kSelectOrganization, " WHERE a.pid = ? AND a.name = ?");
    std::string parent = "1";
    Organization current;
    for (const std::string& name : names) {
      Result<std::unique_ptr<db::Rows>> rows = f_.ext->QueryxContext(ctx, sql, {parent, name});
      if (!rows) return Fail(rows.error());
      Result<std::vector<Organization>> found = scanRowsToPointer(ctx, rows->get());
      if (!found) return Fail(found.error());
      if (found->empty()) return Fail(Error::New("organization not exist"));
      current = std::move(found->front());
      parent = current.ID;
    }
    return current;
  }

  // The empty case returns before ReadIn, so no statement with an empty IN list is built. The rows
  // come back in database order per chunk, not in the order of `ids`. Ids with no row are simply
  // absent.
  Result<std::vector<Organization>> BatchGetOrganizationById(
      const Context& ctx, const std::vector<std::string>& ids) override {
    logger::Logger log = Log(ctx, "BatchGetOrganizationById")
                             .With(logger::Array("orgIds", entity::internal::StringArrayView{ids}));
    log.Debug("execute sql to BatchGetOrganizationById organizations ...");
    if (ids.empty()) {
      log.Debug("execute sql to BatchGetOrganizationById organizations succeed");
      return std::vector<Organization>{};
    }
    Result<std::vector<Organization>> list = ReadIn(
        ctx, " WHERE a.id IN ", ids,
        [&](const Error& err) {
          log.Error(" BatchGetOrganizationById query organizations failed", logger::Err(err));
          return Errorf("BatchGetOrganizationById query organizations  failed: {}", err);
        },
        [](const Error& err) {
          return Errorf("BatchGetOrganizationById  scanRowsToPointer  failed: {}", err);
        });
    if (!list) return Fail(list.error());
    log.Debug("execute sql to BatchGetOrganizationById organizations succeed");
    return list;
  }

  // Keys the result by each row's outer id. If two rows share an outer id, insert_or_assign keeps
  // the one read last. Outer ids with no row have no entry.
  Result<std::unordered_map<std::string, Organization>> BatchGetOrganizationByOuterId(
      const Context& ctx, const std::vector<std::string>& outer_ids) override {
    logger::Logger log =
        Log(ctx, "BatchGetOrganizationByOuterId")
            .With(logger::Array("outerIds", entity::internal::StringArrayView{outer_ids}));
    log.Debug("execute sql to BatchGetOrganizationByOuterId organization ...");
    std::unordered_map<std::string, Organization> out;
    if (outer_ids.empty()) {
      log.Debug("execute sql to BatchGetOrganizationByOuterId organization succeed");
      return out;
    }
    Result<std::vector<Organization>> list = ReadIn(
        ctx, " WHERE a.ipa_unique_id IN ", outer_ids,
        [&](const Error& err) {
          log.Error("BatchGetOrganizationByOuterId organization parents child failed",
                    logger::Err(err));
          return Errorf(
              "BatchGetOrganizationByOuterId update organization parents child "
              "failed: {}",
              err);
        },
        [](const Error& err) {
          return Errorf("BatchGetOrganizationByOuterId scanRowsToPointer failed: {}", err);
        });
    if (!list) return Fail(list.error());
    out.reserve(list->size());
    for (Organization& o : *list) {
      // The key is copied out before the organization is moved into the map, because the move
      // would empty OuterID.
      std::string key = o.OuterID;
      out.insert_or_assign(std::move(key), std::move(o));
    }
    log.Debug("execute sql to BatchGetOrganizationByOuterId organization succeed");
    return out;
  }

  // Same chunked read as the other batch methods, keyed by path id; a later row with the same path
  // id replaces an earlier one.
  Result<std::unordered_map<entity::OrganizationPathId, Organization>> BatchGetOrganizationByPathId(
      const Context& ctx, const std::vector<entity::OrganizationPathId>& path_ids) override {
    logger::Logger log = Log(ctx, "BatchGetOrganizationByPathId");
    log.Debugf("BatchGetOrganizationByPathId pathids {} ", ListText(path_ids));
    log.Debug("execute sql to BatchGetOrganizationByPathId organization ...");
    std::unordered_map<entity::OrganizationPathId, Organization> out;
    if (path_ids.empty()) {
      log.Debug("execute sql to BatchGetOrganizationByPathId organization succeed");
      return out;
    }
    Result<std::vector<Organization>> list = ReadIn(
        ctx, " WHERE a.path_id IN ", path_ids,
        [&](const Error& err) {
          log.Error("BatchGetOrganizationByPathId organization  failed", logger::Err(err));
          return Errorf("BatchGetOrganizationByPathId organization  failed: {}", err);
        },
        [](const Error& err) {
          return Errorf("BatchGetOrganizationByPathId scanRowsToPointer failed: {}", err);
        });
    if (!list) return Fail(list.error());
    out.reserve(list->size());
    for (Organization& o : *list) {
      const entity::OrganizationPathId key = o.PathId;
      out.insert_or_assign(key, std::move(o));
    }
    log.Debug("execute sql to BatchGetOrganizationByPathId organization succeed");
    return out;
  }

  // Filter conditions and their bound values come from orgFilter2sql, then paging by creation time
  // is appended.
  Result<std::vector<Organization>> QueryOrganizationByFilter(
      const Context& ctx, const entity::OrganizationFilter& filter,
      const entity::Paging& paging) override {
    logger::Logger log = Log(ctx, "QueryOrganizationByFilter");
    auto [where, args] = orgFilter2sql(filter);
    const std::string sql = Concat(kSelectOrganization, where, PagingClause(kOrderColumn, paging));
    log.Debug("execute query organizations sql", logger::String("sql", sql));
    Result<std::unique_ptr<db::Rows>> rows = f_.ext->QueryxContext(ctx, sql, args);
    if (!rows) {
      log.Error("execute query area sql failed", logger::String("sql", sql),
                logger::Err(rows.error()));
      return Fail(Errorf("query area failed: {}", rows.error()));
    }
    Result<std::vector<Organization>> list = scanRowsToPointer(ctx, rows->get());
    if (!list) return list;
    log.Debug("execute sql to QueryOrganizationByFilter organizations succeed");
    return list;
  }

  // Uses the same conditions as QueryOrganizationByFilter but ignores paging, so it gives the
  // total for the filter. A NULL count reads as 0.
  Result<int64_t> CountOrganizationByFilter(const Context& ctx,
                                            const entity::OrganizationFilter& filter) override {
    logger::Logger log = Log(ctx, "CountOrganizationByFilter");
    auto [where, args] = orgFilter2sql(filter);
    const std::string sql = Concat("SELECT count(1) FROM area AS a ", where);
    log.Debug("execute query organization sql", logger::String("sql", sql));
    db::Row row = f_.ext->QueryRowxContext(ctx, sql, args);
    std::optional<int64_t> count;
    db::Dest dest[] = {&count};
    if (Error err = row.Scan(dest)) {
      log.Error("execute query area sql failed", logger::String("sql", sql), logger::Err(err));
      return Fail(Errorf("query area failed: {}", err));
    }
    log.Debug("execute sql to CountOrganizationByFilter organization succeed");
    return count.value_or(0);
  }

  // Takes a row lock on the root organization with SELECT ... FOR UPDATE. The lock outlives this
  // statement only inside a transaction, such as one reached through UseTransaction. An id with no
  // row fails the scan, and that is returned as an error.
  Error LockTree(const Context& ctx, std::string_view root_organization_id) override {
    logger::Logger log =
        Log(ctx, "LockTree").With(logger::String("organizationId", Excerpt(root_organization_id)));
    log.Debug("execute sql to lock organization tree ...");
    db::Row row = f_.ext->QueryRowxContext(ctx, "SELECT id FROM area WHERE id = ? FOR UPDATE",
                                           {root_organization_id});
    std::string id;
    db::Dest dest[] = {&id};
    if (Error err = row.Scan(dest)) {
      log.Error("lock organization tree failed", logger::Err(err));
      return Errorf("lock organization tree {} failed: {}",
                    framework::logger::Quote(root_organization_id), err);
    }
    log.Debug("execute sql to lock organization tree succeed");
    return {};
  }

  // The creator id is parsed before inserting. A parse failure is only logged, and the insert
  // still runs with whatever ParseInt64 returned.
  Error Create(const Context& ctx, const Organization& o) override {
    logger::Logger log = Log(ctx, "Create").With(logger::Object("Organization", o));
    return Insert(log, ctx, o, CreatorId(log, o));
  }

  // An upsert done as UPDATE first, then INSERT only when no row with this id exists. The UPDATE
  // leaves id, path_id, ipa_unique_id, creator and creation_time as stored. The creator is parsed
  // up front so an insert can use it.
  Error Save(const Context& ctx, const Organization& o) override {
    logger::Logger log = Log(ctx, "Save").With(logger::Object("Organization", o));
    const int64_t depth = Depth(o.Path.str());
    const int64_t creator = CreatorId(log, o);

    constexpr std::string_view kUpdate =
        "UPDATE area SET name = ?, full_name = ?, `comment` = ?, path=? , pid = ?,`order`=?,"
        "fromid = ?,is_deleted= ?, update_time = ? WHERE id = ?";
    Result<db::ExecResult> updated =
        f_.ext->ExecContext(ctx, kUpdate,
                            {o.Name, o.FullName, o.Comment, o.Path.str(), o.ParentId, depth,
                             o.FromID, o.IsDelete, o.UpdateAt, o.ID});
    if (!updated) {
      log.Error("update organization failed", logger::Err(updated.error()));
      return Errorf("update organization {} failed: {}", framework::logger::Quote(o.ID),
                    updated.error());
    }
    // The "mysql" driver counts changed rows: an update that left every value as it was reports
    // 0, so a row's existence is asked for before inserting.
    Result<int64_t> affected = updated->RowsAffected();
    // A RowsAffected failure is treated like zero rows and falls through to the existence check.
    if (affected && *affected > 0) return {};
    Result<bool> exists = Exists(ctx, o.ID);
    if (!exists) {
      log.Error("update organization failed", logger::Err(exists.error()));
      return Errorf("update organization {} failed: {}", framework::logger::Quote(o.ID),
                    exists.error());
    }
    // The row exists but nothing changed, which still counts as success.
    if (*exists) return {};
    return Insert(log, ctx, o, creator);
  }

  // Deleting an id that has no row is not an error: zero affected rows only logs a warning.
  Error Remove(const Context& ctx, std::string_view id) override {
    logger::Logger log = Log(ctx, "Remove").With(logger::String("organizationId", Excerpt(id)));
    log.Debug("execute sql to remove organization ...");
    constexpr std::string_view kSql = "DELETE FROM area WHERE id = ?";
    Result<db::ExecResult> r = f_.ext->ExecContext(ctx, kSql, {id});
    if (!r) {
      log.Error("remove organization failed", logger::Err(r.error()), logger::String("sql", kSql));
      return Errorf("remove organization failed: {}", r.error());
    }
    if (Error err = db::VerifySqlExecuteResultAffected(*r)) {
      log.Warn("remove organization failed: no affected rows", logger::Err(err));
    }
    log.Debug("execute sql to remove organization succeed");
    return {};
  }

  // Same pattern as Remove, on the relation table keyed by area_id. An organization with no IP
  // rules returns success after a warning.
  Error RemoveOrganizationIpSettingById(const Context& ctx, std::string_view id) override {
    logger::Logger log = Log(ctx, "RemoveOrganizationIpSettingById")
                             .With(logger::String("targetOrganizationId", Excerpt(id)));
    log.Debug("execute sql to remove organization ipSetting by id ...");
    constexpr std::string_view kSql = "DELETE FROM area_ip_rules_relationships WHERE area_id = ?";
    Result<db::ExecResult> r = f_.ext->ExecContext(ctx, kSql, {id});
    if (!r) {
      log.Error("remove organization ipSetting by id failed", logger::Err(r.error()),
                logger::String("sql", kSql));
      return Errorf("remove organization failed: {}", r.error());
    }
    if (Error err = db::VerifySqlExecuteResultAffected(*r)) {
      log.Warn("remove organization ipSetting by id failed: no affected rows", logger::Err(err));
    }
    log.Debug("execute sql to remove organization ipSetting by id succeed");
    return {};
  }

  // The copy's statements go through `ext` by way of f_.Bind. This repository is const here and
  // its own f_ is untouched, so it keeps using its original context.
  std::shared_ptr<repository::OrganizationRepository> UseTransaction(
      std::shared_ptr<db::ExtContext> ext) const override {
    return std::make_shared<myOrganizationRepository>(f_.Bind(std::move(ext)));
  }

 private:
  // Every method's logger carries the request context's fields plus the method name.
  logger::Logger Log(const Context& ctx, std::string_view method) const {
    return logger::ParseContextForLogger(ctx, f_.logger).With(logger::String("method", method));
  }

  // The organizations of the rows that `where_in` (" WHERE <column> IN ") selects for `keys`: one
  // statement per chunk of keys, all in one unit of work, the rows in chunk order.
  // `query_failed` and `scan_failed` turn a statement's or a row's error into the operation's.
  template <class T, class QueryFailed, class ScanFailed>
  Result<std::vector<Organization>> ReadIn(const Context& ctx, std::string_view where_in,
                                           const std::vector<T>& keys, QueryFailed&& query_failed,
                                           ScanFailed&& scan_failed) {
    std::vector<Organization> list;
    // The flag is true only when there are more keys than kMaxInListValues. Each chunk queries
    // through the `ext` handed to the callback, not f_.ext, so all chunks use the unit's context.
    // The first failing chunk's error, mapped by query_failed or scan_failed, ends the loop and is
    // returned.
    Error err =
        InOneUnitOfWork(ctx, f_.ext, keys.size() > kMaxInListValues, [&](db::ExtContext& ext) {
          return ForEachInListChunk(keys, [&](const std::vector<T>& chunk) -> Error {
            auto [in, args] = db::BuildInArrayCondition(chunk);
            Result<std::unique_ptr<db::Rows>> rows =
                ext.QueryxContext(ctx, Concat(kSelectOrganization, where_in, in), args);
            if (!rows) return query_failed(rows.error());
            Result<std::vector<Organization>> part = scanRowsToPointer(ctx, rows->get());
            if (!part) return scan_failed(part.error());
            AppendRows(list, std::move(*part));
            return Error();
          });
        });
    if (err) return Fail(err);
    return list;
  }

  // The creator id as the table stores it; one that does not read as a number is logged.
  static int64_t CreatorId(const logger::Logger& log, const Organization& o) {
    // ParseInt64 returns a value and an error together, so a malformed id still yields a number to
    // store.
    auto [creator, parse_err] = ParseInt64(o.CreateByUserId);
    if (parse_err) log.Error("parse CreateByUserId to int64 failed", logger::Err(parse_err));
    return creator;
  }

  // Inserts the organization's row; a stored row with its id or path id fails the insert.
  Error Insert(const logger::Logger& log, const Context& ctx, const Organization& o,
               int64_t creator) {
    constexpr std::string_view kInsert =
        "INSERT INTO area(id,`order`,ipa_unique_id, name,full_name,path_id,path, "
        "pid,created_by_user_id, created_by_user_name, cn, `comment`,creation_time,update_time,"
        "fromid,is_deleted) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    // Placeholder order matches the column list one for one: sixteen columns and sixteen values.
    // `order` gets the path's comma count from Depth.
    Result<db::ExecResult> inserted =
        f_.ext->ExecContext(ctx, kInsert,
                            {o.ID, Depth(o.Path.str()), o.OuterID, o.Name, o.FullName, o.PathId,
                             o.Path.str(), o.ParentId, creator, o.CreateByUsername, o.CN, o.Comment,
                             o.CreateAt, o.UpdateAt, o.FromID, o.IsDelete});
    if (!inserted) {
      log.Error("insert organization failed", logger::Err(inserted.error()));
      return Errorf("insert organization failed: {}", inserted.error());
    }
    return {};
  }

  // Asks for a count of rows with this id rather than the row itself, so a missing id gives false
  // instead of a scan failure.
  Result<bool> Exists(const Context& ctx, std::string_view id) {
    db::Row row = f_.ext->QueryRowxContext(ctx, "SELECT count(1) FROM area WHERE id = ?", {id});
    int64_t n = 0;
    db::Dest dest[] = {&n};
    if (Error err = row.Scan(dest)) return Fail(err);
    return n > 0;
  }

  // The condition of a filter: " WHERE " and the present conditions joined by " AND ", with a
  // closing blank; every value is bound.
  static std::pair<std::string, std::vector<db::Value>> orgFilter2sql(
      const entity::OrganizationFilter& f) {
    // Each optional part of the filter adds a condition only when it is set. Pid goes through
    // AddIn with no check here.
    WhereConditions where;
    where.AddIn("a.pid IN", f.Pid);
    if (!f.Status.empty()) {
      std::vector<int64_t> states;
      states.reserve(f.Status.size());
      // Statuses are compared with is_deleted as their integer values.
      for (const entity::OrganizationStatus& s : f.Status) states.push_back(s.value());
      where.AddIn("a.is_deleted IN", states);
    }
    // The caller's texts match literally: their wildcards are escaped.
    if (!f.Path.empty()) where.Add("a.path LIKE concat(?,',%') ESCAPE '!'", db::EscapeLike(f.Path));
    // The name filter is a substring match, so "ab" matches "cabd".
    if (!f.NameFilter.empty()) {
      where.Add("a.name LIKE concat('%',?,'%') ESCAPE '!'", db::EscapeLike(f.NameFilter));
    }
    // Time bounds are inclusive on both ends, and an unset bound adds nothing.
    auto add_time = [&](std::string cond, const std::optional<SystemTime>& t) {
      if (t) where.Add(std::move(cond), *t);
    };
    add_time("a.creation_time >= ?", f.FilterStartCreatedAt);
    add_time("a.creation_time <= ?", f.FilterEndCreateAt);
    add_time("a.update_time >= ?", f.FilterStartUpdateAt);
    add_time("a.update_time <= ?", f.FilterEndUpdateAt);
    // The arguments are moved out after Text() is taken, so Text() must come first.
    return {where.Text(), std::move(where.args())};
  }

  // Two failures are kept apart here. A scan error is prefixed with DatabaseError(). An empty
  // result becomes kOrganizationNotExists, so the single-row getters can report a missing
  // organization separately from a broken query.
  Result<Organization> scanRowToPointer(const Context& ctx, db::Row& row) {
    logger::Logger log = Log(ctx, "scanRowToPointer");
    Result<std::optional<OrganizationEntry>> entry = db::ScanRowToPointer<OrganizationEntry>(
        &row, [] { return OrganizationEntry{}; }, [](OrganizationEntry& e) { return e.Fields(); });
    if (!entry) {
      log.Error("scan query batch organization row failed", logger::Err(entry.error()));
      return Fail(Errorf("{}:scan query batch organization row failed: {}",
                         DatabaseError(), entry.error()));
    }
    // The outer Result succeeded but holds no entry, which means the statement matched no row.
    if (!entry->has_value()) {
      return Fail(Errorf("scan query batch organization row failed: {}",
                         entity::ToError(ErrCode::kOrganizationNotExists)));
    }
    return toOrganization(std::move(**entry));
  }

  Result<std::vector<Organization>> scanRowsToPointer(const Context& ctx, db::Rows* rows) {
    // Each row becomes an organization as soon as it is read: no second list of row records.
    std::vector<Organization> out;
    // The reservation is only a starting capacity; more rows grow the vector as usual.
    out.reserve(db::kInitialRowCapacity);
    Error err = db::ScanRowsEach<OrganizationEntry>(
        rows, [] { return OrganizationEntry{}; }, [](OrganizationEntry& e) { return e.Fields(); },
        [&out](OrganizationEntry&& e) { out.push_back(toOrganization(std::move(e))); });
    // A failure partway through discards the organizations already converted, and no partial list
    // is returned.
    if (err) {
      Log(ctx, "scanRowsToPointer")
          .Error("scan query batch organizations rows failed", logger::Err(err));
      return Fail(Errorf("{}: scan query batch organizations rows failed: {}",
                         DatabaseError(), err));
    }
    return out;
  }

  const repositoryFields f_;
};

}  // namespace

// Moves an entry's fields into an Organization. Nullable columns leave the Organization's default
// value when NULL, and Sort falls back to 99999. For example, a row with NULL sort and NULL pid
// gets Sort 99999 and a default ParentId.
Organization toOrganization(OrganizationEntry&& e) {
  Organization o;
  o.ID = std::move(e.ID);
  o.Name = std::move(e.Name);
  o.PathId = e.PathId;
  o.Path = entity::OrganizationPath(std::move(e.Path));
  o.CreateByUserId = std::move(e.CreateByUserId);
  o.CreateByUsername = std::move(e.CreateByUsername);
  o.CN = std::move(e.CN);
  o.CreateAt = e.CreateAt;
  o.Order = e.Order;
  o.IsDelete = e.IsDelete;
  if (e.FullName) o.FullName = std::move(*e.FullName);
  if (e.ParentId) o.ParentId = std::move(*e.ParentId);
  if (e.Comment) o.Comment = std::move(*e.Comment);
  if (e.OuterID) o.OuterID = std::move(*e.OuterID);
  if (e.UpdateAt) o.UpdateAt = *e.UpdateAt;
  if (e.FromID) o.FromID = std::move(*e.FromID);
  o.Sort = e.Sort.value_or(99999);
  return o;
}

// The repository's fields are built from the parameters under the names "OrganizationRepository"
// and "repository_organization". Construction here always returns a repository, not an error.
Result<std::shared_ptr<repository::OrganizationRepository>> NewOrganizationRepository(
    const RepositoryBuildParameter& p) {
  return std::shared_ptr<repository::OrganizationRepository>(
      std::make_shared<myOrganizationRepository>(
          repositoryFields::Build(p, "OrganizationRepository", "repository_organization")));
}

}  // namespace portix::infra
