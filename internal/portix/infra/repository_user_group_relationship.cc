/*
 * Stores and reads user-to-group links in the `terminal_user_group_relationships` table through
 * the framework's SQL executor. The factory builds a repository from shared `repositoryFields`,
 * which supplies the executor, the logger and the id generator. Single-link reads go through
 * `ReadOne` and return one row; list reads scan every row into `TugrEntry` values and convert them
 * with `FromEntry`. `UseTransaction` returns a copy bound to another executor, so the same calls
 * can run inside a transaction.
 */
#include "internal/portix/infra/repository_user_group_relationship.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "core-framework/middleware/database/scan.h"
#include "internal/portix/entity/err_code.h"
#include "internal/portix/infra/helper.h"
#include "pkg/base/excerpt.h"

namespace portix::infra {

namespace db = framework::database;
using entity::ErrCode;
using entity::UserGroupRelationship;

namespace {

// Every select lists id, terminal_user_id and group_id in that order, which the scan destinations
// in `ReadOne` and `TugrEntry::Fields` rely on.
constexpr std::string_view kSelectById =
    "SELECT id, terminal_user_id, group_id FROM terminal_user_group_relationships WHERE id = ?";
constexpr std::string_view kSelectByUserAndGroup =
    "SELECT id, terminal_user_id, group_id FROM terminal_user_group_relationships WHERE "
    "terminal_user_id = ? AND group_id = ?";
constexpr std::string_view kSelectByUser =
    "SELECT id, terminal_user_id, group_id FROM terminal_user_group_relationships WHERE "
    "terminal_user_id = ?";
// The trailing space lets the filter text be appended directly.
constexpr std::string_view kSelectFiltered =
    "SELECT tugr.id, tugr.terminal_user_id, tugr.group_id FROM terminal_user_group_relationships "
    "AS tugr ";

// Lower-case base 36 without leading zeros, the text of stored ids.
std::string Base36(uint64_t id) {
  // A 64-bit value needs at most 13 base-36 digits, so 16 bytes always hold the result; for
  // example, 71 gives "1z" (1*36 + 35).
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, id, 36);
  return std::string(buf, end);
}

// Moves the strings out of the entry, so the entry is left with moved-from fields;
// `TerminalUserId` becomes `UserId`.
UserGroupRelationship FromEntry(TugrEntry&& e) {
  return UserGroupRelationship{.ID = std::move(e.ID),
                               .UserId = std::move(e.TerminalUserId),
                               .GroupId = std::move(e.GroupId)};
}

class myUserGroupRelationshipRepository final : public repository::UserGroupRelationshipRepository {
 public:
  explicit myUserGroupRelationshipRepository(repositoryFields f) : f_(std::move(f)) {}

  // Writes the generated id back into `r`, so the caller sees the stored id after a successful
  // save. An id the caller already set is inserted as given.
  Error Save(const Context& ctx, UserGroupRelationship& r) override {
    if (r.ID.empty()) {
      if (f_.idGenerator == nullptr) return Error::New("id generator is nil");
      Result<uuid::UUID> id = f_.idGenerator->NextID();
      if (!id) return Errorf("generate user group relationship id failed: {}", id.error());
      r.ID = Base36(id->value());
    }
    logger::Logger log = Log(ctx, "Save").With(logger::Object("userGroupRelationship", r));
    log.Debug("execute sql to save user group relationship ...");
    Result<db::ExecResult> inserted = f_.ext->ExecContext(
        ctx,
        "INSERT INTO terminal_user_group_relationships(id, terminal_user_id, group_id) VALUES (?, "
        "?, ?)",
        {r.ID, r.UserId, r.GroupId});
    if (!inserted) {
      log.Error("execute sql to insert user group relationship failed",
                logger::Err(inserted.error()));
      return Errorf("{} insert relationship failed {}", DatabaseError(), inserted.error());
    }
    // A statement that runs but reports no affected row is still treated as a failed save.
    if (Error err = db::VerifySqlExecuteResultAffected(*inserted)) {
      log.Error("execute sql to insert user group relationship succeed but no rows affected",
                logger::Err(err));
      return Errorf("{} insert relationship but no rows affected: {}", DatabaseError(), err);
    }
    log.Debug("execute sql to insert user group relationship succeed");
    return {};
  }

  // Deletes by whichever of UserId and GroupId is non-empty. Setting both deletes only the single
  // link; setting one deletes every link of that user or group. The relationship's ID is ignored.
  Error Remove(const Context& ctx, const UserGroupRelationship& relation) override {
    logger::Logger log = Log(ctx, "Remove").With(logger::Object("userGroupRelationship", relation));
    std::vector<db::Value> values;
    std::vector<std::string> columns;
    if (!relation.UserId.empty()) {
      values.emplace_back(relation.UserId);
      columns.emplace_back("terminal_user_id");
    }
    if (!relation.GroupId.empty()) {
      values.emplace_back(relation.GroupId);
      columns.emplace_back("group_id");
    }
    log.Debug("execute sql to remove user group relationship ...");
    auto [where, args] = buildWhereArrayCondition(std::move(values), columns);
    // With both ids empty there is no condition, and the method returns success without running a
    // DELETE, so an empty relationship cannot turn into a delete of the whole table.
    if (where.empty()) return {};
    Result<db::ExecResult> r = f_.ext->ExecContext(
        ctx, fmt::format("{} WHERE {}", "DELETE FROM terminal_user_group_relationships ", where),
        args);
    if (!r) {
      log.Error("execute sql to remove user group relationship failed", logger::Err(r.error()));
      return Errorf("{}: {}", DatabaseError(), r.error());
    }
    log.Debug("execute sql to remove user group relationship succeed");
    // Deleting a link that does not exist only logs a warning; removal still reports success.
    if (Error err = db::VerifySqlExecuteResultAffected(*r)) {
      log.Warn("execute sql to remove user group relationship succeed but no rows affected",
               logger::Err(err));
    }
    return {};
  }

  // A missing id yields the scan error from `ReadOne`, not an empty result.
  Result<UserGroupRelationship> GetById(const Context& ctx, std::string_view id) override {
    logger::Logger log = Log(ctx, "GetById").With(logger::String("relationshipId", Excerpt(id)));
    return ReadOne(log, f_.ext->QueryRowxContext(ctx, kSelectById, {id}));
  }

  Result<UserGroupRelationship> GetByUserIdAndGroupId(const Context& ctx, std::string_view user_id,
                                                      std::string_view group_id) override {
    logger::Logger log = Log(ctx, "GetByUserIdAndGroupId")
                             .With(logger::String("userId", Excerpt(user_id)),
                                   logger::String("groupId", Excerpt(group_id)));
    return ReadOne(log, f_.ext->QueryRowxContext(ctx, kSelectByUserAndGroup, {user_id, group_id}));
  }

  // A user with no links yields an empty vector, not an error.
  Result<std::vector<UserGroupRelationship>> GetByUserId(const Context& ctx,
                                                         std::string_view user_id) override {
    logger::Logger log = Log(ctx, "GetByUserId").With(logger::String("userId", Excerpt(user_id)));
    log.Debug("execute sql to query user group relationship by userId...");
    Result<std::unique_ptr<db::Rows>> rows = f_.ext->QueryxContext(ctx, kSelectByUser, {user_id});
    if (!rows) {
      log.Error("execute sql query user group relationship by userId failed",
                logger::Err(rows.error()));
      return Fail(Errorf("{} execute sql query user group relationship by userId failed: {}",
                         DatabaseError(), rows.error()));
    }
    // `rows` keeps ownership of the cursor; the scanner only borrows the raw pointer.
    db::ScannedRows<TugrEntry> scanned = db::ScanRowsToPointer<TugrEntry>(
        rows->get(), [] { return TugrEntry{}; }, [](TugrEntry& e) { return e.Fields(); });
    if (scanned.err) {
      return Fail(Errorf(
          "{}: scanRowsToPointer query user group relationship by userId sql rows failed: {}",
          DatabaseError(), scanned.err));
    }
    std::vector<UserGroupRelationship> out;
    out.reserve(scanned.rows.size());
    for (TugrEntry& e : scanned.rows) out.push_back(FromEntry(std::move(e)));
    log.Debug("execute sql query user group relationship by userId succeed");
    return out;
  }

  // Filters by user ids and group ids. The two IN conditions are combined by `WhereConditions`,
  // and its bound arguments are passed alongside the assembled text.
  Result<std::vector<UserGroupRelationship>> QueryRelationByFilter(
      const Context& ctx, const entity::UserGroupRelationshipFilter& filter) override {
    logger::Logger log = Log(ctx, "QueryRelationByFilter");
    log.Debug("execute sql to query user group relationship by filter...");
    WhereConditions where;
    where.AddIn("tugr.terminal_user_id IN", filter.UserIds);
    where.AddIn("tugr.group_id IN", filter.UserGroupIds);
    const std::string sql = std::string(kSelectFiltered) + where.Text();
    Result<std::unique_ptr<db::Rows>> rows = f_.ext->QueryxContext(ctx, sql, where.args());
    if (!rows) {
      log.Error("execute query user group relationship by filter sql failed",
                logger::String("sql", sql), logger::Err(rows.error()));
      return Fail(Errorf("query user group relationship by filter failed: {}", rows.error()));
    }
    Result<std::vector<TugrEntry>> entries = scanRowsToPointer(ctx, rows->get());
    std::vector<UserGroupRelationship> out;
    // On a scan failure `out` stays empty and the scan error is returned at the end.
    if (entries) {
      out.reserve(entries->size());
      for (TugrEntry& e : *entries) out.push_back(FromEntry(std::move(e)));
    }
    log.Debug("execute sql to query user group relationship by filter succeed");
    if (!entries) return Fail(entries.error());
    return out;
  }

  // `f_` is const, so this repository keeps its own executor; the returned instance uses `ext` for
  // every call.
  std::shared_ptr<repository::UserGroupRelationshipRepository> UseTransaction(
      std::shared_ptr<db::ExtContext> ext) const override {
    return std::make_shared<myUserGroupRelationshipRepository>(f_.Bind(std::move(ext)));
  }

 private:
  // Every log line carries the request context's fields and the method name.
  logger::Logger Log(const Context& ctx, std::string_view method) const {
    return logger::ParseContextForLogger(ctx, f_.logger).With(logger::String("method", method));
  }

  // The one row of a single-link read; a missing row is a failure like any other.
  static Result<UserGroupRelationship> ReadOne(const logger::Logger& log, db::Row row) {
    log.Debug("execute sql query user group relationship ...");
    UserGroupRelationship r;
    // Destination order must match the column order of the select statements.
    db::Dest dest[] = {&r.ID, &r.UserId, &r.GroupId};
    if (Error err = row.Scan(dest)) {
      log.Error("execute sql query user group relationship failed", logger::Err(err));
      return Fail(Errorf("{} query user from database failed: {}", DatabaseError(), err));
    }
    log.Debug("execute sql query user group relationship succeed",
              logger::Object("userGroupRelationship", r));
    return r;
  }

  // `rows` must stay alive for the whole scan; callers pass the pointer held by their own
  // `unique_ptr`.
  Result<std::vector<TugrEntry>> scanRowsToPointer(const Context& ctx, db::Rows* rows) {
    db::ScannedRows<TugrEntry> scanned = db::ScanRowsToPointer<TugrEntry>(
        rows, [] { return TugrEntry{}; }, [](TugrEntry& e) { return e.Fields(); });
    if (scanned.err) {
      return Fail(Errorf("{}: scan query user group relationships rows failed: {}", DatabaseError(),
                         scanned.err));
    }
    Log(ctx, "scanRowsToPointer").Debug("scan rows user group relationships succeed");
    return std::move(scanned.rows);
  }

  // The fields are fixed at construction, which makes an instance's executor immutable;
  // transactional use goes through `UseTransaction`.
  const repositoryFields f_;
};

}  // namespace

// Passes the repository's name and the log name to `repositoryFields::Build`. The returned result
// is always a success value here.
Result<std::shared_ptr<repository::UserGroupRelationshipRepository>>
NewUserGroupRelationshipRepository(const RepositoryBuildParameter& p) {
  return std::shared_ptr<repository::UserGroupRelationshipRepository>(
      std::make_shared<myUserGroupRelationshipRepository>(repositoryFields::Build(
          p, "UserGroupRelationshipRepository", "repository_user_group_relationship")));
}

}  // namespace portix::infra
