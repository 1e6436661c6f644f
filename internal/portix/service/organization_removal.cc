// Removal of an organization without users, children or hosts, and the upsert of a chain of
// organizations in one unit of work.

#include <string>
#include <utility>

#include "internal/portix/entity/err_code.h"
#include "internal/portix/entity/log_arrays.h"
#include "internal/portix/service/my_service.h"
#include "pkg/base/excerpt.h"

namespace portix::service {

namespace {

using entity::ErrCode;
using entity::internal::StringArrayView;

}  // namespace

// Removes one organization found by outer id, and upserts a chain of organizations; each runs
// inside one Transaction, so a failing step undoes the rows written before it. The removal locks
// the tree from the root. It refuses an organization whose counter row still shows users, child
// organizations or terminal hosts. Otherwise it deletes the counter row, the IP settings and the
// organization, then lowers the child count along the parent's path by one. The chain sync upserts
// each name in order and makes the stored id of each organization the parent of the next.
Result<bool> myUserExtendSourceSyncService::RemoveOrganizationByOuterId(const Context& ctx,
                                                                        std::string_view outer_id) {
  // The unit of work adds its fields to this logger; the lines after it carry them too.
  logger::Logger log = logger::ParseContextForLogger(ctx, logger)
                           .With(logger::String("method", "RemoveOrganizationByOuterId"),
                                 logger::String("outerId", Excerpt(outer_id)));
  // Set only once the organization row is deleted, and returned only when the unit of work
  // succeeds, so a later failure that rolls back never reports true; an unknown outer id leaves it
  // false.
  bool removed = false;
  log.Debug("use transaction remove organization by outerId");
  Error err = Transaction(ctx, [&](const Context& ctx, UserExtendSourceSyncService& tx) -> Error {
    NameWork(tx, {outer_id});
    const std::shared_ptr<repository::OrganizationRepository> orgs = tx.OrganizationRepository();
    const std::shared_ptr<repository::OrganizationSumRelationshipRepository> sums =
        tx.OrganizationSumRelationshipRepository();
    // The counts decide whether the organization may go: read them only once the tree is ours,
    // so no concurrent upsert or move can add a child or a user between the check and the delete.
    if (Error e = orgs->LockTree(ctx, tx.BusinessConfig().RootOrganization.ID)) {
      log.Error("lock organization tree failed", logger::Err(e));
      return e;
    }

    log.Debug("invoke userExtendSourceSyncService.OrganizationRepository().GetByOuterId");
    Result<entity::Organization> organization = orgs->GetByOuterId(ctx, outer_id);
    if (!organization) {
      // An unknown outer id is not a failure: returning no error commits an empty unit of work,
      // and the method yields false.
      if (Is(organization.error(), ErrCode::kOrganizationNotExists)) {
        log.Error(
            "invoke userExtendSourceSyncService.OrganizationRepository().GetByOuterId, "
            "organization not exist,ignore remove");
        return {};
      }
      log.Error(
          "invoke userExtendSourceSyncService.OrganizationRepository().GetByOuterId, get "
          "organization by outerId failed",
          logger::Err(organization.error()));
      return organization.error();
    }
    // Rebinds the outer logger, which the lambda captures by reference, so every later line
    // carries the organization id, including the failure line after the unit of work.
    log = log.With(logger::String("organizationId", organization->ID));

    Result<entity::OrganizationSumRelationship> sum =
        sums->GetByOrganizationId(ctx, organization->ID);
    if (!sum) {
      log.Error(
          "invoke userExtendSourceSyncService.OrganizationSumRelationshipRepository()."
          "GetByOrganizationId failed",
          logger::Err(sum.error()));
      return sum.error();
    }
    log.Debug("OrganizationSumRelationshipRepository().GetByOrganizationId success",
              logger::Object("sumRelationship", *sum));

    // Checked in a fixed order (users, then child organizations, then terminal hosts), so only the
    // first nonzero count is reported; users 2, children 3, hosts 1 yields the users message with
    // count 2. Each message wraps kDeleteOrganizationWithRelationship, so callers can test for
    // that code.
    Error refused;
    if (sum->CountOfTerminalUser > 0) {
      refused = Errorf("can not delete organization(id:{}), it has associated users(count:{}), {}",
                       organization->ID, sum->CountOfTerminalUser,
                       entity::ToError(ErrCode::kDeleteOrganizationWithRelationship));
    } else if (sum->CountOfChildOrganization > 0) {
      refused = Errorf(
          "can not delete organization(id:{}), it has associated organizations(count:{}), {}",
          organization->ID, sum->CountOfChildOrganization,
          entity::ToError(ErrCode::kDeleteOrganizationWithRelationship));
    } else if (sum->CountOfTerminalHost > 0) {
      refused = Errorf(
          "can not delete organization(id:{}), it has associated terminal hosts(count:{}), {}",
          organization->ID, sum->CountOfTerminalHost,
          entity::ToError(ErrCode::kDeleteOrganizationWithRelationship));
    }
    if (refused) {
      log.Error("delete organization failed", logger::Err(refused));
      return refused;
    }

    log.Debug("invole userExtendSourceSyncService.OrganizationSumRelationshipRepository().Remove");
    // The counter row goes first, then the IP settings, then the organization itself; any later
    // failure rolls all three back together.
    if (Error e = sums->Remove(ctx, sum->OrganizationId)) {
      log.Error(
          "invoke userExtendSourceSyncService.OrganizationSumRelationshipRepository().Remove "
          "failed",
          logger::Err(e));
      return e;
    }
    log.Debug(
        "invole userExtendSourceSyncService.OrganizationSumRelationshipRepository().Remove "
        "success");

    log.Debug(
        "invole userExtendSourceSyncService.OrganizationRepository()."
        "RemoveOrganizationIpSettingById");
    if (Error e = orgs->RemoveOrganizationIpSettingById(ctx, organization->ID)) {
      log.Error(
          "invoke userExtendSourceSyncService.OrganizationRepository()."
          "RemoveOrganizationIpSettingById failed",
          logger::Err(e));
      return e;
    }
    log.Debug(
        "invole userExtendSourceSyncService.OrganizationRepository()."
        "RemoveOrganizationIpSettingById success");

    if (Error e = orgs->Remove(ctx, organization->ID)) {
      log.Error("invoke userExtendSourceSyncService.OrganizationRepository().Remove failed",
                logger::Err(e), logger::Object("organization", *organization));
      return e;
    }
    removed = true;
    log.Debug(
        "invoke userExtendSourceSyncService.OrganizationRepository().Remove, remove organization "
        "success",
        logger::Object("orgaEntity", *organization));

    const std::string& parent_id = organization->ParentId;
    log.Debug("invoke userExtendSourceSyncService.OrganizationRepository().GetById",
              logger::String("orgaEntity.ParentId", parent_id));
    // A parent that cannot be read fails the unit of work, which restores the organization just
    // deleted.
    Result<entity::Organization> parent = orgs->GetById(ctx, parent_id);
    if (!parent) {
      log.Error("invoke userExtendSourceSyncService.OrganizationRepository().GetById",
                logger::Err(parent.error()), logger::String("orgaEntity.ParentId", parent_id));
      return parent.error();
    }
    log.Debug("invoke userExtendSourceSyncService.OrganizationRepository().GetById success",
              logger::String("orgaEntity.ParentId", parent_id));

    log.Debug("invoke UpdateChildCountOfOrganizationByPath",
              logger::String("path", parent->Path.str()));
    // Lowers the child count of the parent and of every ancestor on its path by one. Removing C
    // from root > A > B > C moves the counts of root, A and B from 3, 2, 1 to 2, 1, 0.
    if (Error e = updateChildCountOfOrganizationByPath(ctx, tx, parent->Path, -1)) {
      log.Error("invoke UpdateChildCountOfOrganizationByPath failed", logger::Err(e));
      return e;
    }
    // The event is published inside the unit of work after every write, and its result is dropped,
    // so a publishing failure cannot roll the removal back.
    log.Debug("invoke UpdateChildCountOfOrganizationByPath success");
    (void)PublishEvent(ctx, "event.publish.organization", "delete",
                       entity::AnyMap{{"organizationId", organization->ID}});
    return {};
  });
  if (err) {
    log.Error("use transaction remove organization by outerId failed", logger::Err(err));
    // Rolled back: nothing was removed, whatever step the unit of work had reached.
    return Fail(err);
  }
  log.Debug("use transaction remove organization by outerId success");
  // True only when this call deleted the organization; false when the outer id matched nothing.
  return removed;
}

// Upserts names as a chain: the first goes directly under the root and each later one under the
// one before it. outer_ids[i] goes with names[i], and outer ids beyond the number of names are
// ignored.
Error myUserExtendSourceSyncService::SyncOrganizationByPath(
    const Context& ctx, const std::vector<std::string>& outer_ids,
    const std::vector<std::string>& names) {
  logger::Logger log = logger::ParseContextForLogger(ctx, logger)
                           .With(logger::String("method", "SyncOrganizationByPath"),
                                 logger::Array("pathNames", StringArrayView{names}));
  // With no names the call returns before the outer id check and opens no transaction.
  if (names.empty()) return {};
  log = log.With(logger::Array("outerIds", StringArrayView{outer_ids}));
  if (outer_ids.size() < names.size()) {
    // Each name needs the outer id of its position.
    Error err = Errorf("{}: sync organization by path got {} outer ids for {} names",
                       entity::ToError(ErrCode::kBadParameter), outer_ids.size(), names.size());
    log.Error("outer ids fewer than path names", logger::Err(err));
    return err;
  }
  log.Debug("start transaction to sync organization by pathName ...");
  Error err = Transaction(ctx, [&](const Context& ctx, UserExtendSourceSyncService& tx) -> Error {
    for (size_t i = 0; i < names.size(); ++i) NameWork(tx, {outer_ids[i]});
    const logger::Logger blog = log.With(logger::Bool("inTransaction", true));
    blog.Debug("loop all organization by pathNames ...");
    // Holds the stored id of the last upserted organization. For names A, B, C, A is stored under
    // the root, B gets A's id as parent and C gets B's.
    std::string previous_id;
    for (size_t i = 0; i < names.size(); ++i) {
      entity::Organization organization;
      organization.OuterID = outer_ids[i];
      organization.Name = names[i];
      organization.ParentId = previous_id;  // empty for the first: it hangs under the root
      blog.Debug("invoke UserExtendSourceSyncService CreateOrUpdateOrganization ...",
                 logger::Object("organization", organization));
      // The upsert fills organization.ID with the stored id, whether kept or new, and the next
      // name takes it as its parent; an error here rolls back every earlier organization of the
      // chain.
      if (Error e = tx.CreateOrUpdateOrganization(ctx, organization)) {
        blog.Debug("invoke UserExtendSourceSyncService CreateOrUpdateOrganization failed",
                   logger::Err(e), logger::Object("organization", organization));
        // Callers see this prefix before the upsert's own error, which still carries its code.
        return Errorf("create or update organization failed: {}", e);
      }
      blog.Debug("invoke UserExtendSourceSyncService CreateOrUpdateOrganization success",
                 logger::Object("organization", organization));
      blog.Debugf("parent id changed {} => {}", previous_id, organization.ID);
      // Moved rather than copied, since organization is rebuilt on the next pass.
      previous_id = std::move(organization.ID);
    }
    blog.Debug("loop all organization by pathNames finish");
    return {};
  });
  if (err) {
    log.Error("start transaction to sync organization by pathName failed", logger::Err(err));
    return err;
  }
  log.Debug("start transaction to sync organization by pathName success");
  return {};
}

}  // namespace portix::service
