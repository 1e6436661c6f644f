/*
 * Stores three per-organization counters (child organizations, terminal users, terminal hosts) in
 * `area_sum_relationships`, one row per `area_id`. Reads fetch the whole row. `Save` overwrites
 * the counters and inserts the row when none exists, while `Create` only inserts. The batch
 * methods pass one counter's column and statement to `Apply`, which adds a signed delta row by
 * row. Every statement runs through `f_.ext`, so a copy made by `UseTransaction` sends all of its
 * work through the executor it was given.
 */
#include "internal/portix/infra/repository_organization_sum_relationship.h"

#include <fmt/format.h>

#include <algorithm>

#include "core-framework/logger/logger.h"
#include "core-framework/middleware/database/scan.h"
#include "internal/portix/entity/err_code.h"
#include "internal/portix/infra/helper.h"
#include "pkg/base/excerpt.h"

namespace portix::infra {

namespace db = framework::database;
using entity::ErrCode;
using entity::OrganizationSumRelationship;

namespace {

// The texts of one counter shift: the column and the statement that adds a delta to it.
struct Shift {
  std::string_view column;
  std::string_view sql;
};

// The three shifts differ only in their column. Each statement binds the delta first and the area
// id second, which is the order `Apply` passes them.
constexpr Shift kChildShift{
    "children_exists",
    "UPDATE area_sum_relationships SET children_exists = children_exists + ? WHERE area_id = ?"};
constexpr Shift kUserShift{"terminal_user_sum",
                           "UPDATE area_sum_relationships SET terminal_user_sum = "
                           "terminal_user_sum + ? WHERE area_id = ?"};
constexpr Shift kHostShift{"terminal_host_sum",
                           "UPDATE area_sum_relationships SET terminal_host_sum = "
                           "terminal_host_sum + ? WHERE area_id = ?"};

// Holds no state besides `f_`. Each method is one or two round trips through `f_.ext` and keeps
// nothing between calls.
class myOrganizationSumRelationshipRepository final
    : public repository::OrganizationSumRelationshipRepository {
 public:
  explicit myOrganizationSumRelationshipRepository(repositoryFields f) : f_(std::move(f)) {}

  // Reads the single counter row of an organization. A missing row becomes
  // `kOrganizationNotExists`, logged only as a warning. Any other scan error is returned with the
  // quoted id.
  Result<OrganizationSumRelationship> GetByOrganizationId(const Context& ctx,
                                                          std::string_view id) override {
    logger::Logger log =
        Log(ctx, "GetByOrganizationId").With(logger::String("organizationId", Excerpt(id)));
    log.Debug("execute sql to area_sum_relationships  ...");
    constexpr std::string_view kSql =
        "SELECT id, area_id, children_exists,terminal_user_sum,terminal_host_sum FROM "
        "area_sum_relationships AS asr WHERE asr.area_id = ?";
    db::Row row = f_.ext->QueryRowxContext(ctx, kSql, {id});
    OrganizationSumRelationship r;
    // Destinations follow the SELECT column order: id, area_id, then the child, user and host
    // counters.
    db::Dest dest[] = {&r.ID, &r.OrganizationId, &r.CountOfChildOrganization,
                       &r.CountOfTerminalUser, &r.CountOfTerminalHost};
    if (Error err = row.Scan(dest)) {
      if (Is(err, db::ErrNoRows)) {
        log.Warn("GetByOrganizationId IsNotExistsRowError", logger::Err(err));
        return Fail(entity::ToError(ErrCode::kOrganizationNotExists));
      }
      log.Error("query area_sum_relationships by id failed", logger::Err(err),
                logger::String("sql", kSql));
      return Fail(Errorf("query area_sum_relationships by id {} failed: {}",
                         framework::logger::Quote(id), err));
    }
    log.Debug("execute sql to area_sum_relationships succeed");
    return r;
  }

  // Writes the three counters of the organization's row, or inserts a new row when none exists.
  // `r.ID` is only used by the insert path; an existing row keeps its own id.
  Error Save(const Context& ctx, const OrganizationSumRelationship& r) override {
    logger::Logger log = Log(ctx, "Save").With(logger::Object("Organization", r));
    constexpr std::string_view kUpdate =
        "UPDATE area_sum_relationships SET children_exists = ?, terminal_user_sum = ?, "
        "terminal_host_sum = ? WHERE area_id = ?";
    Result<db::ExecResult> updated =
        f_.ext->ExecContext(ctx, kUpdate,
                            {r.CountOfChildOrganization, r.CountOfTerminalUser,
                             r.CountOfTerminalHost, r.OrganizationId});
    if (!updated) {
      log.Error("update area_sum_relationships failed", logger::Err(updated.error()),
                logger::String("sql", kUpdate));
      return Errorf("update area_sum_relationships {} failed: {}",
                    framework::logger::Quote(r.OrganizationId), updated.error());
    }
    // Changed-row counts report 0 for an update that left the row as it was: ask for the row.
    Result<int64_t> affected = updated->RowsAffected();
    // A failed `RowsAffected` is treated like zero and falls through to the existence check.
    if (affected && *affected > 0) return {};
    db::Row row = f_.ext->QueryRowxContext(
        ctx, "SELECT count(1) FROM area_sum_relationships WHERE area_id = ?", {r.OrganizationId});
    int64_t n = 0;
    db::Dest dest[] = {&n};
    if (Error err = row.Scan(dest)) {
      log.Error("update area_sum_relationships failed", logger::Err(err),
                logger::String("sql", kUpdate));
      return Errorf("update area_sum_relationships {} failed: {}",
                    framework::logger::Quote(r.OrganizationId), err);
    }
    if (n > 0) return {};
    // No row for this organization was found, so one is inserted with `r.ID` as its key.
    return Insert(log, ctx, r);
  }

  // Never updates, unlike `Save`: the row must not exist yet.
  Error Create(const Context& ctx, const OrganizationSumRelationship& r) override {
    return Insert(Log(ctx, "Create").With(logger::Object("Organization", r)), ctx, r);
  }

  // Each batch method only picks the counter's column and statement; `Apply` does the work, so all
  // three share its ordering and failure rules.
  Error BatchUpdateChildCountOfOrganizationByOrganizationId(const Context& ctx,
                                                            const std::vector<std::string>& ids,
                                                            int64_t delta) override {
    return Apply(ctx, "BatchUpdateChildCountOfOrganizationByOrganizationId", kChildShift, ids,
                 delta);
  }
  Error BatchUpdateTerminalUserCountOfOrganizationByOrganizationId(
      const Context& ctx, const std::vector<std::string>& ids, int64_t delta) override {
    return Apply(ctx, "BatchUpdateTerminalUserCountOfOrganizationByOrganizationId", kUserShift, ids,
                 delta);
  }
  Error BatchUpdateTerminalHostCountOfOrganizationByOrganizationId(
      const Context& ctx, const std::vector<std::string>& ids, int64_t delta) override {
    return Apply(ctx, "BatchUpdateTerminalHostCountOfOrganizationByOrganizationId", kHostShift, ids,
                 delta);
  }

  // Deleting an organization that has no counter row still succeeds. A zero affected count is only
  // logged as a warning.
  Error Remove(const Context& ctx, std::string_view id) override {
    logger::Logger log = Log(ctx, "Remove").With(logger::String("organizationId", Excerpt(id)));
    log.Debug("execute sql to remove area_sum_relationships ...");
    constexpr std::string_view kSql = "DELETE FROM area_sum_relationships WHERE area_id = ? ";
    Result<db::ExecResult> r = f_.ext->ExecContext(ctx, kSql, {id});
    if (!r) {
      log.Error("remove area_sum_relationships failed", logger::Err(r.error()),
                logger::String("sql", kSql));
      return Errorf("remove area_sum_relationships failed: {}", r.error());
    }
    if (Error err = db::VerifySqlExecuteResultAffected(*r)) {
      log.Warn("remove area_sum_relationships  failed: no affected rows", logger::Err(err));
    }
    log.Debug("execute sql to remove area_sum_relationships  succeed");
    return {};
  }

  // Returns a new repository whose fields are rebound to `ext`, so its statements join the
  // caller's transaction. This instance keeps its original executor.
  std::shared_ptr<repository::OrganizationSumRelationshipRepository> UseTransaction(
      std::shared_ptr<db::ExtContext> ext) const override {
    return std::make_shared<myOrganizationSumRelationshipRepository>(f_.Bind(std::move(ext)));
  }

 private:
  // Builds the per-call logger from the context and the stored logger, tagged with the method
  // name.
  logger::Logger Log(const Context& ctx, std::string_view method) const {
    return logger::ParseContextForLogger(ctx, f_.logger).With(logger::String("method", method));
  }

  // Inserts the counter row; a stored row with its id or its organization fails the insert.
  Error Insert(const logger::Logger& log, const Context& ctx,
               const OrganizationSumRelationship& r) {
    // Placeholders bind in order: id, area_id, child count, user count, host count.
    constexpr std::string_view kInsert =
        "INSERT INTO area_sum_relationships(id, area_id, children_exists,terminal_user_sum,"
        "terminal_host_sum) VALUES (?, ?, ?, ?, ?)";
    Result<db::ExecResult> inserted =
        f_.ext->ExecContext(ctx, kInsert,
                            {r.ID, r.OrganizationId, r.CountOfChildOrganization,
                             r.CountOfTerminalUser, r.CountOfTerminalHost});
    if (!inserted) {
      log.Error("insert area_sum_relationships failed", logger::Err(inserted.error()),
                logger::String("sql", kInsert));
      return Errorf("create area_sum_relationships {} failed: {}",
                    framework::logger::Quote(r.OrganizationId), inserted.error());
    }
    return {};
  }

  // Adds `delta` to one counter of each listed organization, in ascending id order so that
  // concurrent shifts lock rows in the same order. The first failure ends the shift; the
  // updates before it stay for the caller's transaction to commit or roll back.
  Error Apply(const Context& ctx, std::string_view method, const Shift& shift,
              const std::vector<std::string>& ids, int64_t delta) {
    logger::Logger log = Log(ctx, method);
    log.Debugf("execute sql to update area_sum_relationships {} ...", shift.column);
    // Sorts views into `ids`, leaving the caller's vector untouched. Duplicates are kept, so an id
    // listed twice gets the delta twice. Example: ids {"b","a","b"} with delta -1 run as a, b, b
    // and lower b by 2.
    std::vector<std::string_view> ordered(ids.begin(), ids.end());
    std::sort(ordered.begin(), ordered.end());
    for (std::string_view id : ordered) {
      // The delta may be negative, which lowers the counter.
      Result<db::ExecResult> r = f_.ext->ExecContext(ctx, shift.sql, {delta, id});
      if (!r) {
        log.Error(fmt::format("update area_sum_relationships {} failed", shift.column),
                  logger::Err(r.error()), logger::String("sql", shift.sql));
        return Errorf("update area_sum_relationships {} {} failed: {}", shift.column,
                      framework::logger::Quote(id), r.error());
      }
      // An id with no counter row fails the whole call, unlike `Remove`, which only warns.
      if (Error err = db::VerifySqlExecuteResultAffected(*r)) {
        log.Error(
            fmt::format("update area_sum_relationships {} failed: no affected rows", shift.column),
            logger::Err(err));
        return Errorf("update area_sum_relationships {} by id {} failed: {}", shift.column,
                      framework::logger::Quote(id), err);
      }
    }
    log.Debugf("execute sql to update area_sum_relationships {} succeed", shift.column);
    return {};
  }

  // Fixed after construction; `UseTransaction` builds a rebound copy instead of changing it.
  const repositoryFields f_;
};

}  // namespace

// Has no failure path: it always wraps a freshly built repository in the `Result`.
Result<std::shared_ptr<repository::OrganizationSumRelationshipRepository>>
NewOrganizationSumRelationshipRepository(const RepositoryBuildParameter& p) {
  return std::shared_ptr<repository::OrganizationSumRelationshipRepository>(
      std::make_shared<myOrganizationSumRelationshipRepository>(repositoryFields::Build(
          p, "OrganizationSumRelationshipRepository", "repository_organization sum_relationship")));
}

}  // namespace portix::infra
