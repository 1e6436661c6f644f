/*
 * Stores each terminal user's single organization link in the terminal_user_area_relationships
 * table, with the organization held in the area_id column. Reads scan one row into the three
 * entity fields in the order id, user, organization, which every SELECT here shares with
 * TuarEntry::Fields. A missing row becomes the kUserOrganizationRelationshipNotExists error. Save
 * updates the user's existing row before it considers an insert, so a user keeps one row and its
 * first id. UseTransaction builds a new repository over a transaction instead of changing this
 * one, and each method derives its logger from the context.
 */
#include "internal/portix/infra/repository_user_organization_relationship.h"

#include <fmt/format.h>

#include <iterator>
#include <utility>
#include <vector>

#include "core-framework/logger/logger.h"
#include "core-framework/middleware/database/scan.h"
#include "internal/portix/entity/err_code.h"
#include "internal/portix/infra/helper.h"
#include "pkg/base/excerpt.h"

namespace portix::infra {

namespace db = framework::database;
using entity::ErrCode;
using entity::UserOrganizationRelationship;

namespace {

// Ends in a space so that the WHERE text from WhereConditions can be appended directly in
// QueryRelationByFilter.
constexpr std::string_view kSelect =
    "SELECT tuar.id,tuar.terminal_user_id,tuar.area_id FROM terminal_user_area_relationships AS "
    "tuar ";
constexpr std::string_view kSelectLinkByUser =
    "SELECT tuar.id,tuar.terminal_user_id,tuar.area_id FROM terminal_user_area_relationships AS "
    "tuar WHERE tuar.terminal_user_id = ?";
constexpr std::string_view kSelectLinkById =
    "SELECT tuar.id,tuar.terminal_user_id,tuar.area_id FROM terminal_user_area_relationships AS "
    "tuar WHERE tuar.id = ?";
// Keys the update on the user, not the link id, so saving a user who already has a link moves that
// row to the new organization and the row keeps its stored id.
constexpr std::string_view kUpdate =
    "UPDATE terminal_user_area_relationships SET area_id = ? WHERE terminal_user_id = ?";

class myUserOrganizationRelationshipRepository final : public UserOrganizationRelationshipStore {
 public:
  explicit myUserOrganizationRelationshipRepository(repositoryFields f) : f_(std::move(f)) {}

  // Returns the not-exists error only for ErrNoRows, so callers can tell an absent link from a
  // failed query; any other failure is wrapped with the quoted user id.
  Result<UserOrganizationRelationship> GetByUserId(const Context& ctx,
                                                   std::string_view user_id) override {
    logger::Logger log = Log(ctx, "GetByUserId").With(logger::String("userId", Excerpt(user_id)));
    log.Debug("execute sql to terminal_user_area_relationships...");
    UserOrganizationRelationship r;
    // The destinations follow the SELECT's column order, and reordering either side would put
    // values into the wrong fields.
    db::Dest dest[] = {&r.ID, &r.UserId, &r.OrganizationId};
    db::Row row = f_.ext->QueryRowxContext(ctx, kSelectLinkByUser, {user_id});
    if (Error err = row.Scan(dest)) {
      if (Is(err, db::ErrNoRows)) {
        log.Warn("GetByUserId IsNotExistsRowError");
        return Fail(Errorf("GetByUserId not exist:{}",
                           entity::ToError(ErrCode::kUserOrganizationRelationshipNotExists)));
      }
      log.Error("query terminal_user_area_relationships by userId failed", logger::Err(err));
      return Fail(Errorf("query terminal_user_area_relationships by userId {} failed: {}",
                         framework::logger::Quote(user_id), err));
    }
    log.Debug("execute sql to terminal_user_area_relationships succeed");
    return r;
  }

  // Works like GetByUserId but is keyed on the link's own id; a missing row gives the same
  // not-exists code with a "GetById" prefix.
  Result<UserOrganizationRelationship> GetById(const Context& ctx, std::string_view id) override {
    logger::Logger log = Log(ctx, "GetById").With(logger::String("relationId", Excerpt(id)));
    log.Debug("execute sql to terminal_user_area_relationships...");
    UserOrganizationRelationship r;
    db::Dest dest[] = {&r.ID, &r.UserId, &r.OrganizationId};
    db::Row row = f_.ext->QueryRowxContext(ctx, kSelectLinkById, {id});
    if (Error err = row.Scan(dest)) {
      if (Is(err, db::ErrNoRows)) {
        log.Warn("GetById IsNotExistsRowError");
        return Fail(Errorf("GetById not exist:{}",
                           entity::ToError(ErrCode::kUserOrganizationRelationshipNotExists)));
      }
      log.Error("query terminal_user_area_relationships by relationId failed", logger::Err(err));
      return Fail(Errorf("query terminal_user_area_relationships by relationId {} failed: {}",
                         framework::logger::Quote(id), err));
    }
    log.Debug("execute sql to terminal_user_area_relationships succeed");
    return r;
  }

  // Counts the links whose area_id equals the argument. COUNT always yields one row, so there is
  // no no-rows branch, and an organization without links returns 0 rather than an error.
  Result<int64_t> CountTerminalUserById(const Context& ctx, std::string_view area_id) override {
    logger::Logger log =
        Log(ctx, "CountTerminalUserById").With(logger::String("areaId", Excerpt(area_id)));
    log.Debug("execute sql to terminal_user_area_relationships...");
    db::Row row = f_.ext->QueryRowxContext(
        ctx,
        "SELECT COUNT(id) FROM terminal_user_area_relationships AS tuar WHERE tuar.area_id = ?",
        {area_id});
    int64_t count = 0;
    db::Dest dest[] = {&count};
    if (Error err = row.Scan(dest)) {
      log.Error("query terminal_user_area_relationships by areaId failed", logger::Err(err));
      return Fail(Errorf("query terminal_user_area_relationships by areaId {} failed: {}",
                         framework::logger::Quote(area_id), err));
    }
    log.Debug("execute sql to terminal_user_area_relationships succeed");
    return count;
  }

  // Upserts by user in up to three statements: update, count, insert. Example from the tests:
  // saving (l1,u1,o1) on an empty table updates 0 rows, counts 0 and inserts l1. Saving (l2,u1,o1)
  // updates 0 rows, counts 1 and returns without inserting. Saving (l3,u1,o2) updates one row and
  // returns at once, so the stored link stays l1 with organization o2. r.ID is used only when a
  // row is inserted.
  Error Save(const Context& ctx, const UserOrganizationRelationship& r) override {
    const logger::Logger& log = f_.logger;
    log.Debug("do create organization relationship ...");
    Result<db::ExecResult> updated =
        f_.ext->ExecContext(ctx, kUpdate, {r.OrganizationId, r.UserId});
    if (!updated) {
      log.Error("execute update organizationRelationship failed", logger::String("sql", kUpdate),
                logger::Err(updated.error()));
      return Errorf("create organizationRelationship {} failed: {}", framework::logger::Quote(r.ID),
                    updated.error());
    }
    // The "mysql" driver counts changed rows: a link that already names this organization
    // reports 0, so the link's existence is asked for before inserting a second one.
    Result<int64_t> affected = updated->RowsAffected();
    // A failed RowsAffected is treated like zero changed rows and falls through to the existence
    // check rather than returning an error.
    if (affected && *affected > 0) return {};
    db::Row row = f_.ext->QueryRowxContext(
        ctx, "SELECT count(1) FROM terminal_user_area_relationships WHERE terminal_user_id = ?",
        {r.UserId});
    int64_t links = 0;
    db::Dest dest[] = {&links};
    if (Error err = row.Scan(dest)) {
      log.Error("execute update organizationRelationship failed", logger::String("sql", kUpdate),
                logger::Err(err));
      return Errorf("create organizationRelationship {} failed: {}", framework::logger::Quote(r.ID),
                    err);
    }
    // A row exists but the update left it unchanged, so it already names this organization;
    // inserting here would give the user a second link.
    if (links > 0) return {};
    Result<db::ExecResult> inserted = f_.ext->ExecContext(
        ctx,
        "INSERT INTO terminal_user_area_relationships(id, terminal_user_id,area_id) VALUES (?, ?, "
        "?)",
        {r.ID, r.UserId, r.OrganizationId});
    if (!inserted) {
      log.Error("insert organizationRelationship failed", logger::Err(inserted.error()));
      return Errorf("execute update organizationRelationship failed: {}", inserted.error());
    }
    return {};
  }

  // Deletes by every non-empty field of r, so the id, user and organization each narrow the delete
  // when given. The tests show a record whose organization no longer matches deleting nothing, and
  // an organization-only record deleting all of that organization's links. A record with all three
  // fields empty is refused before any SQL runs, so the statement is never built with an empty
  // WHERE.
  Error Remove(const Context& ctx, const UserOrganizationRelationship& r) override {
    logger::Logger log = Log(ctx, "Remove").With(logger::Object("relationship", r));
    log.Debug("execute sql to organization relationship ...");
    std::vector<db::Value> values;
    std::vector<std::string> columns;
    if (!r.ID.empty()) {
      values.emplace_back(r.ID);
      columns.emplace_back("id");
    }
    if (!r.UserId.empty()) {
      values.emplace_back(r.UserId);
      columns.emplace_back("terminal_user_id");
    }
    if (!r.OrganizationId.empty()) {
      values.emplace_back(r.OrganizationId);
      columns.emplace_back("area_id");
    }
    if (values.empty()) return Error::New("incorrect organization relationship: Nil");
    // buildWhereArrayCondition receives values and column names in matching positions, which the
    // three blocks above keep by pushing each pair together.
    auto [where, args] = buildWhereArrayCondition(std::move(values), columns);
    log.Debug("execute sql to remove user organization relationship ...");
    Result<db::ExecResult> deleted = f_.ext->ExecContext(
        ctx, fmt::format("{} WHERE {}", "DELETE FROM terminal_user_area_relationships ", where),
        args);
    if (!deleted) {
      log.Error("del organization relationship failed", logger::Err(deleted.error()));
      return Errorf("{}: {}", DatabaseError(), deleted.error());
    }
    // Deleting nothing is only logged as a warning and Remove still succeeds, so removing a link
    // that is already gone is not an error.
    if (Error err = db::VerifySqlExecuteResultAffected(*deleted)) {
      log.Warn("del organization relationship failed: no affected rows", logger::Err(err));
    }
    log.Debug("execute sql to organization relationship succeed");
    return {};
  }

  // Each non-empty id list adds an IN condition. As the tests use it, an empty filter returns
  // every link, and a users list plus an organization list returns only the links matching both.
  Result<std::vector<UserOrganizationRelationship>> QueryRelationByFilter(
      const Context& ctx, const entity::UserOrgaqnizationRelationshipFilter& filter) override {
    logger::Logger log = Log(ctx, "QueryRelationByFilter");
    log.Debug("execute sql to query user organization relationship by filter...");
    WhereConditions where;
    where.AddIn("tuar.terminal_user_id IN", filter.UserIds);
    where.AddIn("tuar.area_id IN", filter.OrganizationIds);
    const std::string sql = std::string(kSelect) + where.Text();
    Result<std::unique_ptr<db::Rows>> rows = f_.ext->QueryxContext(ctx, sql, where.args());
    if (!rows) {
      log.Error("execute query user organization relationship by filter sql failed",
                logger::String("sql", sql), logger::Err(rows.error()));
      return Fail(
          Errorf("query user organization relationship by filter failed: {}", rows.error()));
    }
    // Scans every row into a fresh TuarEntry through its Fields array, then moves the strings into
    // entities. On a scan error nothing is copied and the error is returned with the database
    // error prefix.
    db::ScannedRows<TuarEntry> scanned = db::ScanRowsToPointer<TuarEntry>(
        rows->get(), [] { return TuarEntry{}; }, [](TuarEntry& e) { return e.Fields(); });
    std::vector<UserOrganizationRelationship> out;
    if (!scanned.err) {
      Log(ctx, "scanRowsToPointer").Debug("scan rows user organization relationships succeed");
      out.reserve(scanned.rows.size());
      for (TuarEntry& e : scanned.rows) {
        out.push_back(UserOrganizationRelationship{.ID = std::move(e.ID),
                                                   .UserId = std::move(e.TerminalUserId),
                                                   .OrganizationId = std::move(e.OrganizationId)});
      }
    }
    log.Debug("execute sql to query user organization relationship by filter succeed");
    if (scanned.err) {
      return Fail(Errorf("{}: scan query user organization relationships rows failed: {}",
                         DatabaseError(), scanned.err));
    }
    return out;
  }

  // Returns a new repository whose fields are bound to ext and leaves this one on its original
  // handle. Callers sharing a transaction take one copy per repository from the same ext.
  std::shared_ptr<repository::UserOrganizationRelationshipRepository> UseTransaction(
      std::shared_ptr<db::ExtContext> ext) const override {
    return std::make_shared<myUserOrganizationRelationshipRepository>(f_.Bind(std::move(ext)));
  }

 private:
  // Tags each log line with the method name on top of what ParseContextForLogger derives from ctx
  // and the base logger.
  logger::Logger Log(const Context& ctx, std::string_view method) const {
    return logger::ParseContextForLogger(ctx, f_.logger).With(logger::String("method", method));
  }

  const repositoryFields f_;
};

}  // namespace

// Builds the repository from the shared build parameters, with its own names for logging; in the
// code shown it returns a value every time and never an error.
Result<std::shared_ptr<repository::UserOrganizationRelationshipRepository>>
NewUserOrganizationRelationshipRepository(const RepositoryBuildParameter& p) {
  return std::shared_ptr<repository::UserOrganizationRelationshipRepository>(
      std::make_shared<myUserOrganizationRelationshipRepository>(
          repositoryFields::Build(p, "UserOrganizationRelationshipRepository",
                                  "repository_user_organization_relationship")));
}

}  // namespace portix::infra
