/*
 * Upserts organizations sent by an outer system into a tree whose rows carry a path of path ids,
 * and keeps each organization's counter row (descendants, terminal users, terminal hosts) in step.
 * BatchUpdateOrganizations turns each outer item into an Organization and hands it to
 * CreateOrUpdateOrganization. That method runs createOrUpdateOrganizationInTx inside one
 * Transaction per item and records each item's result, so one failed item does not stop the rest.
 * Inside the unit the tree lock is taken, the parent and the organization are looked up, and the
 * item is created, revived, or renamed and moved. Every counter change goes through
 * updateCountOfOrganizationByPath, which turns a path into organization ids and updates their
 * counter rows in ascending id order.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "internal/portix/entity/err_code.h"
#include "internal/portix/service/my_service.h"

namespace portix::service {
namespace {

using entity::ErrCode;
using entity::Organization;
using entity::OrganizationPath;
using entity::OrganizationPathId;

// Wall-clock time written to UpdateAt when a new organization's path is saved.
SystemTime Now() { return std::chrono::system_clock::now(); }

// "[1 5 17]"
std::string FormatIds(const std::vector<OrganizationPathId>& ids) {
  // Used only for the debug line of a child-count shift; fmt::join puts one space between ids, so
  // an empty list gives "[]".
  return fmt::format("[{}]", fmt::join(ids, " "));
}

// The texts of one counter's shift along a path.
struct CounterTexts {
  // method goes into the logger's method field; before, failed and succeeded are the messages
  // logged around the batch update of the chosen counter.
  std::string_view method;
  std::string_view before;
  std::string_view failed;
  std::string_view succeeded;
};

}  // namespace

// Never fails as a whole here: each item's error, or its empty Error, is added to the MultiError
// under the item's outer id, and the loop always runs to the end.
Result<std::shared_ptr<entity::MultiError>> myUserExtendSourceSyncService::BatchUpdateOrganizations(
    const Context& ctx, const entity::SyncOrganizationsRequestDTO& request) {
  auto result = std::make_shared<entity::MultiError>();
  const BatchItemLines lines(ctx, logger, "BatchUpdateOrganizations");
  for (size_t i = 0; i < request.Organizations.size(); ++i) {
    const entity::OuterOrganization& item = request.Organizations[i];
    Organization organization;
    organization.Name = item.Name;
    organization.OuterID = item.OuterId;
    organization.ParentId = item.ParentOuterId;  // an outer id until it is resolved
    // Each item gets its own item context and its own unit of work, so a failed item leaves the
    // items before and after it in place.
    result->AddResult(item.OuterId, CreateOrUpdateOrganization(lines.ItemContext(i), organization));
  }
  lines.Finish(request.Organizations.size());
  return result;
}

// Takes organization by reference. After a creation or an update it holds the stored record; after
// a revive only its ID is set. On failure it may be partly changed, with the parent resolved or
// the ID set.
Error myUserExtendSourceSyncService::CreateOrUpdateOrganization(const Context& ctx,
                                                                Organization& organization) {
  const logger::Logger log = logger::ParseContextForLogger(ctx, logger)
                                 .With(logger::String("method", "CreateOrUpdateOrganization"),
                                       logger::Object("organization", organization));
  // An item without a parent is placed under the configured root organization.
  if (organization.ParentId.empty()) organization.ParentId = cfg.RootOrganization.ID;

  log.Debug("start transaction to create or update organization ...");
  // Lines written inside the unit carry inTransaction=true, so they can be told apart from this
  // method's own lines.
  const logger::Logger tx_log = log.With(logger::Bool("inTransaction", true));
  // When called on a bound value inside an open unit, as the dbtest does through tx, this joins
  // that unit rather than opening its own. An error from the lambda is logged and returned.
  Error err = Transaction(ctx, [&](const Context& c, UserExtendSourceSyncService& tx) {
    return createOrUpdateOrganizationInTx(c, tx, organization, tx_log);
  });
  if (err) {
    log.Error("start transaction to create or update organization failed", logger::Err(err));
    return err;
  }
  log.Debug("start transaction to create or update organization success");
  return {};
}

// Does all reads and writes through tx's repositories, so they belong to the caller's unit of
// work. The first error returns at once and leaves rollback to that unit.
Error myUserExtendSourceSyncService::createOrUpdateOrganizationInTx(
    const Context& ctx, UserExtendSourceSyncService& tx, Organization& organization,
    const logger::Logger& method_log) {
  NameWork(tx, {organization.OuterID, organization.ID});
  logger::Logger log = method_log;
  const std::shared_ptr<repository::OrganizationRepository> orgs = tx.OrganizationRepository();
  const std::shared_ptr<repository::OrganizationSumRelationshipRepository> sums =
      tx.OrganizationSumRelationshipRepository();
  const config::BusinessConfig& settings = tx.BusinessConfig();

  // Every unit of work that changes the tree takes the tree lock first, so concurrent upserts,
  // moves and counter shifts serialize and each one reads rows the others have committed.
  if (Error err = orgs->LockTree(ctx, settings.RootOrganization.ID)) {
    log.Error("lock organization tree failed", logger::Err(err));
    return Errorf("lock organization tree failed: {}", err);
  }

  // Parent: by outer id first, then by id.
  log.Debug("invoke OrganizationRepository to get parentOrganization ...");
  // ParentId may be an outer id or an id. A successful outer-id lookup replaces it with that
  // organization's id, and any failed lookup leaves it as given, to be read as an id below.
  // Example: ParentId "a", naming an organization stored with ID X, becomes X.
  if (Result<Organization> by_outer = orgs->GetByOuterId(ctx, organization.ParentId)) {
    organization.ParentId = by_outer->ID;
  }
  // The parent must exist under the resolved id; otherwise the item fails before anything is
  // written.
  Result<Organization> parent = orgs->GetById(ctx, organization.ParentId);
  if (!parent) {
    log.Error("invoke OrganizationRepository GetById to get parentOrganization failed",
              logger::Err(parent.error()));
    return Errorf("query organization parent failed: {}", parent.error());
  }
  log.Debug("invoke OrganizationRepository GetById to get parentOrganization success");
  log.Debug("get parent organization path ids ...");
  // The parent's path ids are the prefix of the path that a created or moved organization gets; a
  // path that does not parse fails the item.
  auto [parent_ids, parse_err] = parent->Path.PathIds();
  if (parse_err) {
    log.Error("get parent organization path ids failed", logger::Err(parse_err));
    return Errorf("parse parent organization {} path failed: {}", parent->Path.str(), parse_err);
  }
  log.Debug("get parent organization path ids success");

  // The organization itself: by id when one is given, else by outer id.
  Result<Organization> current = Fail(Error());
  // A given ID wins: the outer id is then not used for the lookup.
  if (!organization.ID.empty()) {
    log.Debug("invoke OrganizationRepository GetById to get currentOrganization ...");
    current = orgs->GetById(ctx, organization.ID);
  } else if (organization.OuterID.empty()) {
    log.Debug("organization outer id and id is empty");
    return Errorf("{}: query current organization must give id or outerId",
                  entity::ToError(ErrCode::kBadOrganizationOuterId));
  } else {
    log.Debug("invoke OrganizationRepository GetByOuterId to get currentOrganization ...");
    current = orgs->GetByOuterId(ctx, organization.OuterID);
  }

  if (!current) {
    // Only a not-found result leads to creation; any other lookup error fails the item.
    if (!Is(current.error(), ErrCode::kOrganizationNotExists)) {
      log.Error("invoke OrganizationRepository to currentOrganization failed",
                logger::Err(current.error()));
      return Errorf("get current organization failed: {}", current.error());
    }
    // Create. Rows written under freshly generated ids are inserted, never updated: an id that
    // is stored already (another instance handed it out too) fails this item instead of taking
    // over the stored organization.
    log.Debug("start create organization ...");
    Result<std::string> id = NewId(*tx.IdGenerator(), "organization", log);
    if (!id) return id.error();
    organization.ID = std::move(*id);
    // Fills the creation fields with the configured default creator before the insert.
    organization.Init(settings.DefaultOrganizationCreateByUserId,
                      settings.DefaultOrganizationCreateByUsername, log);
    log.Debug("invoke OrganizationRepository Save ...");
    if (Error err = orgs->Create(ctx, organization)) {
      log.Error("invoke OrganizationRepository Save failed", logger::Err(err));
      return Errorf("create organization failed: {}", err);
    }
    log.Debug("invoke OrganizationRepository Save success");
    // The path is built from the PathId of the stored row, so the row is read back after the
    // insert and saved a second time with its path.
    Result<Organization> created = orgs->GetById(ctx, organization.ID);
    if (!created) {
      log.Error("invoke UserExtendSourceSyncService OrganizationRepository GetById failed",
                logger::Err(created.error()));
      return Errorf("query organization failed: {}", created.error());
    }
    log.Debugf("invoke OrganizationRepository GetById success,{}", organization.ID);
    log = log.With(logger::Object("createdOrganization", *created));
    Organization& stored = *created;
    // The new path is the parent's ids plus the new row's own PathId: parent ids [1, 2] and PathId
    // 7 give [1, 2, 7].
    std::vector<OrganizationPathId> ids = parent_ids;
    ids.push_back(stored.PathId);
    stored.Path = entity::OrganizationPathIdsToPath(ids);
    log.Debug("update organization new path", logger::String("path", stored.Path.str()));
    stored.UpdateAt = Now();
    log.Debug("invoke UserExtendSourceSyncService OrganizationRepository Save ...");
    if (Error err = orgs->Save(ctx, stored)) {
      log.Error("invoke UserExtendSourceSyncService OrganizationRepository Save failed",
                logger::Err(err));
      return Errorf("save organization to update path failed: {}", err);
    }
    log.Debug("invoke UserExtendSourceSyncService OrganizationRepository Save success, all done");
    // From here the caller's organization is the stored record with its path.
    organization = std::move(stored);

    // Each new organization gets its own counter row, created with only its id and organization id
    // set.
    entity::OrganizationSumRelationship relation;
    Result<std::string> relation_id = NewId(*tx.IdGenerator(), "organization counter", log);
    if (!relation_id) return relation_id.error();
    relation.ID = std::move(*relation_id);
    relation.OrganizationId = organization.ID;
    log.Debug("invoke OrganizationRepository().SaveOrganizationRelationship");
    if (Error err = sums->Create(ctx, relation)) {
      log.Error("invoke OrganizationRepository().SaveOrganizationRelationship failed",
                logger::Err(err));
      return err;
    }
    log.Debug("invoke UpdateChildCountOfOrganizationByPath",
              logger::String("path", parent->Path.str()));
    // Raises the descendant count of every organization on the parent's path, the parent and the
    // root included, by one. The dbtest's creation below b changes rows 1, b, m and z.
    if (Error err = updateChildCountOfOrganizationByPath(ctx, tx, parent->Path, 1)) {
      log.Error("invoke UpdateChildCountOfOrganizationByPath failed", logger::Err(err));
      return err;
    }
    log.Debug("invoke UpdateChildCountOfOrganizationByPath success");
    return {};
  }

  Organization& found = *current;
  // Set before any branch returns, so even an unchanged item reports the stored id to the caller.
  organization.ID = found.ID;

  if (found.IsDelete == entity::OrganizationStatus::kDeleted.value()) {
    // Revive: only the state changes; name and parent follow with the next upsert.
    found.IsDelete = entity::OrganizationStatus::kNormal.value();
    log.Debug("invoke OrganizationRepository Save ...");
    if (Error err = orgs->Save(ctx, found)) {
      log.Error("invoke UserExtendSourceSyncService OrganizationRepository Save failed",
                logger::Err(err));
      return Errorf("save organization to update path failed: {}", err);
    }
    log.Debug("invoke OrganizationRepository Save success");
    Result<entity::OrganizationSumRelationship> existing = sums->GetByOrganizationId(ctx, found.ID);
    // A counter row that is still there means the organization is not counted again along its
    // path, and the revive ends here.
    if (existing) return {};
    // Any error other than not-found fails the item; not-found leads to a fresh counter row and a
    // count along the stored path.
    if (!Is(existing.error(), ErrCode::kOrganizationNotExists)) {
      log.Error("invoke OrganizationRepository.GetByOrganizationId failed",
                logger::Err(existing.error()));
      return existing.error();
    }
    entity::OrganizationSumRelationship relation;
    Result<std::string> relation_id = NewId(*tx.IdGenerator(), "organization counter", log);
    if (!relation_id) return relation_id.error();
    relation.ID = std::move(*relation_id);
    relation.OrganizationId = found.ID;
    log.Debug("invoke OrganizationRepository().SaveOrganizationRelationship");
    if (Error err = sums->Create(ctx, relation)) {
      log.Error("invoke OrganizationRepository().SaveOrganizationRelationship failed",
                logger::Err(err));
      return err;
    }
    // The organization still sits where its stored path says: count it along that path.
    auto [own_ids, own_err] = found.Path.PathIds();
    if (own_err) {
      log.Error("get organization path ids failed", logger::Err(own_err));
      return Errorf("parse organization {} path failed: {}", found.Path.str(), own_err);
    }
    // Dropping its own path id leaves the stored parent's ids: [1, 2, 7] gives the path of [1, 2].
    // A path with no ids gives an empty path, which the counter update ignores.
    if (!own_ids.empty()) own_ids.pop_back();
    const OrganizationPath stored_parent_path = entity::OrganizationPathIdsToPath(own_ids);
    log.Debug("invoke UpdateChildCountOfOrganizationByPath",
              logger::String("path", stored_parent_path.str()));
    if (Error err = updateChildCountOfOrganizationByPath(ctx, tx, stored_parent_path, 1)) {
      log.Error("invoke UpdateChildCountOfOrganizationByPath failed", logger::Err(err));
      return err;
    }
    log.Debug("invoke UpdateChildCountOfOrganizationByPath success");
    return {};
  }

  // Update: rename and/or move.
  // Debug lines that carry whole records are built only when debug lines are written.
  const bool debug = log.Enabled(logger::Level::kDebug);
  if (debug) {
    log.Debug("get organization success", logger::Object("currentOrganization", found));
    // The method's `organization` is the record as requested; this one has its parent resolved.
    log.Debug("compare organization whether has changed ...",
              logger::Object("currentOrganization", found),
              logger::Object("resolvedOrganization", organization));
  }
  // Collects only what changed, under "name" and "parentId"; it becomes the data of the
  // organization update event.
  entity::AnyMap changes;
  const bool renamed = found.Name != organization.Name;
  if (renamed) {
    found.Name = organization.Name;
    changes["name"] = organization.Name;
  }
  std::vector<Organization> descendants;
  OrganizationPath old_path;
  OrganizationPath new_path;
  // organization.ParentId is the resolved id here. With the same parent and the same name, nothing
  // is saved and no event is published.
  if (found.ParentId == organization.ParentId) {
    if (!renamed) {
      log.Debug("nothing changed, ignored");
      return {};
    }
  } else {
    // A move under the organization itself or one of its descendants would cut the subtree
    // off the tree: refuse it.
    if (parent->ID == found.ID || parent->Path.HasPrefix(found.Path)) {
      log.Error("new parent organization is the organization itself or one of its descendants",
                logger::String("parentId", parent->ID));
      return Errorf("{}: organization {} cannot move under itself or its descendant {}",
                    entity::ToError(ErrCode::kBadOrganizationParentId), found.ID, parent->ID);
    }
    // Its descendants are found by its path: a path that does not parse would select the wrong
    // rows, so such an organization is not moved.
    if (Error err = found.Path.PathIds().second) {
      log.Error("get organization path ids failed", logger::Err(err));
      return Errorf("parse organization {} path failed: {}", found.Path.str(), err);
    }
    // The event carries the resolved parent id, not the outer id the item sent.
    changes["parentId"] = organization.ParentId;

    log.Debug("invoke OrganizationRepository().GetById ,get parent organization",
              logger::String("id", found.ParentId));
    // The subtree's counts are taken off along the old parent's path, so a missing old parent
    // fails the move.
    Result<Organization> old_parent = orgs->GetById(ctx, found.ParentId);
    if (!old_parent) {
      log.Error("invoke OrganizationRepository().GetById ,get parent organization failed",
                logger::String("id", found.ParentId), logger::Err(old_parent.error()));
      return old_parent.error();
    }
    log.Debug("invoke OrganizationRepository().GetById ,get parent organization success",
              logger::String("id", found.ParentId));

    // Default Paging. The rows found by the organization's path are both counted here and
    // rewritten after the save.
    Result<std::vector<Organization>> below =
        orgs->GetOrganizationByPathPrefix(ctx, found.Path, entity::Paging{});
    if (!below) {
      log.Error("invoke OrganizationRepository().GetOrganizationByPathPrefix failed",
                logger::Err(below.error()));
      return below.error();
    }
    descendants = std::move(*below);
    const auto n = static_cast<int64_t>(descendants.size());

    // The moved subtree's user and host totals leave the old ancestors and reach the new ones.
    Result<entity::OrganizationSumRelationship> totals = sums->GetByOrganizationId(ctx, found.ID);
    if (!totals) {
      log.Error("invoke OrganizationSumRelationshipRepository GetByOrganizationId failed",
                logger::Err(totals.error()));
      return totals.error();
    }

    log.Debug(
        "invoke UpdateChildCountOfOrganizationByPath, update child count of old parent "
        "organization",
        logger::String("path", old_parent->Path.str()), logger::Int("countOfChild", n));
    // Old path first, then new. The moved organization plus the n rows found count -(n + 1) along
    // the old parent's path and +(n + 1) along the new one, so ancestors on both paths, such as
    // the root, end unchanged. With n = 1: -2, then +2.
    if (Error err = updateChildCountOfOrganizationByPath(ctx, tx, old_parent->Path, -(n + 1))) {
      log.Error(
          "invoke UpdateChildCountOfOrganizationByPath, update child count of old parent "
          "organization failed",
          logger::Err(err));
      return err;
    }
    log.Debug(
        "invoke UpdateChildCountOfOrganizationByPath, update child count of old parent "
        "organization success");
    log.Debug(
        "invoke UpdateChildCountOfOrganizationByPath, update child count of new parent "
        "organization",
        logger::String("path", parent->Path.str()));
    if (Error err = updateChildCountOfOrganizationByPath(ctx, tx, parent->Path, n + 1)) {
      log.Error(
          "invoke UpdateChildCountOfOrganizationByPath, update child count of new parent "
          "organization failed",
          logger::Err(err));
      return err;
    }
    log.Debug(
        "invoke UpdateChildCountOfOrganizationByPath, update child count of new parent "
        "organization success");
    // User and host totals move only when non-zero, which saves two batch updates each. In the
    // dbtest, b holds 5 users and 3 hosts, so z and m lose them while the root loses and regains
    // them.
    if (const int64_t users = totals->CountOfTerminalUser; users != 0) {
      if (Error err = updateTerminalUserCountOfOrganizationByOrganizationPath(
              ctx, tx, old_parent->Path, -users)) {
        return err;
      }
      if (Error err = updateTerminalUserCountOfOrganizationByOrganizationPath(ctx, tx, parent->Path,
                                                                              users)) {
        return err;
      }
    }
    if (const int64_t hosts = totals->CountOfTerminalHost; hosts != 0) {
      if (Error err = updateTerminalHostCountOfOrganizationByOrganizationPath(
              ctx, tx, old_parent->Path, -hosts)) {
        return err;
      }
      if (Error err = updateTerminalHostCountOfOrganizationByOrganizationPath(ctx, tx, parent->Path,
                                                                              hosts)) {
        return err;
      }
    }

    // The new path is the new parent's ids plus the organization's own PathId; the old path is
    // kept to rewrite the descendants.
    found.ParentId = organization.ParentId;
    old_path = found.Path;
    std::vector<OrganizationPathId> ids = parent_ids;
    ids.push_back(found.PathId);
    new_path = entity::OrganizationPathIdsToPath(ids);
    found.Path = new_path;
  }

  log.Debug("invoke UserExtendSourceSyncService Save to update organization ...");
  if (Error err = orgs->Save(ctx, found)) {
    log.Error("invoke UserExtendSourceSyncService Save to update organization failed",
              logger::Err(err));
    return Errorf("update organization failed: {}", err);
  }
  (void)PublishEvent(ctx, "event.publish.organization", "update", changes);
  log.Debug("invoke UserExtendSourceSyncService Save to update organization success");

  if (!descendants.empty()) {
    log.Debug("organization has children organization should change path ...");
    // A descendant's path is the old path followed by a comma and its own ids below it.
    const std::string old_prefix = old_path.str() + ",";
    for (Organization& child : descendants) {
      if (debug) {
        log.Debug("replace child organization path ...", logger::Object("childOrganization", child),
                  logger::String("prefix", old_path.str()),
                  logger::String("newPrefix", new_path.str()));
      }
      // Replaces the old prefix with the new path: old ",1,2,3,4", new ",1,4" and child
      // ",1,2,3,4,9" give ",1,4" + ",9". A row without the prefix is saved unchanged.
      if (child.Path.str().starts_with(old_prefix)) {
        child.Path = new_path.str() + child.Path.str().substr(old_path.str().size());
      }
      if (debug) {
        log.Debug("invoke UserExtendSourceSyncService Save to update child organization ...",
                  logger::Object("childOrganization", child));
      }
      // Each descendant is saved on its own, then a user update event with its id and new path is
      // published. The first failed save stops the loop and leaves rollback to the unit.
      if (Error err = orgs->Save(ctx, child)) {
        log.Error("invoke UserExtendSourceSyncService Save to update child organization failed",
                  logger::Object("childOrganization", child));
        return Errorf("save child organization failed: {}", err);
      }
      if (debug) {
        log.Debug("invoke UserExtendSourceSyncService Save to update child organization success",
                  logger::Object("childOrganization", child));
      }
      (void)PublishEvent(
          ctx, "event.publish.user", "update",
          entity::AnyMap{{"organizationId", child.ID}, {"organizationPath", child.Path.str()}});
    }
  }
  // The caller's organization becomes the saved record with its new name, parent and path.
  organization = std::move(found);
  return {};
}

// Shifts one counter by delta on every organization named by the path's ids. counter picks the log
// texts and which batch update runs.
Error myUserExtendSourceSyncService::updateCountOfOrganizationByPath(
    const Context& ctx, UserExtendSourceSyncService& tx, const OrganizationPath& path,
    int64_t delta, Counter counter) {
  static constexpr CounterTexts kChild{
      "updateChildCountOfOrganizationByPath",
      "invoke BatchUpdateChildCountOfOrganizationByOrganizationId",
      " invoke BatchUpdateChildCountOfOrganizationByOrganizationId failed",
      "invoke BatchUpdateChildCountOfOrganizationByOrganizationId success"};
  static constexpr CounterTexts kUser{
      "updateTerminalUserCountOfOrganizationByPath",
      "invoke BatchUpdateTerminalUserCountOfOrganizationByOrganizationId",
      " invoke BatchUpdateTerminalUserCountOfOrganizationByOrganizationId failed",
      "invoke BatchUpdateTerminalUserCountOfOrganizationByOrganizationId success"};
  static constexpr CounterTexts kHost{
      "updateTerminalHostCountOfOrganizationByPath",
      "invoke BatchUpdateTerminalHostCountOfOrganizationByOrganizationId",
      " invoke BatchUpdateTerminalHostCountOfOrganizationByOrganizationId failed",
      "invoke BatchUpdateTerminalHostCountOfOrganizationByOrganizationId success"};
  // Any counter that is neither child nor user takes the host texts.
  const CounterTexts& texts = counter == Counter::kChildOrganization ? kChild
                              : counter == Counter::kTerminalUser    ? kUser
                                                                     : kHost;
  const logger::Logger log =
      logger::ParseContextForLogger(ctx, logger)
          .With(logger::String("method", texts.method), logger::String("path", path.str()),
                logger::Int("delta", delta));
  if (counter != Counter::kChildOrganization) log.Debugf("path:{}", path.str());
  // An empty path changes nothing and counts as success, as for the stored parent path of an
  // organization whose own path holds one id.
  if (path.empty()) {
    log.Warn("path is empty,ignore");
    return {};
  }
  auto [path_ids, parse_err] = path.PathIds();
  if (parse_err) {
    log.Error("invoke path.PathIds failed", logger::Err(parse_err));
    return Errorf("invoke path.PathIds failed:{}", parse_err);
  }
  if (counter == Counter::kChildOrganization && log.Enabled(logger::Level::kDebug)) {
    log.Debugf("get pathIds from path success,pathIds:{}", FormatIds(path_ids));
  }
  log.Debug("invoke BatchGetOrganizationByPathId");
  // Returns organizations keyed by path id; a path id with no organization is skipped below
  // without error.
  auto found = tx.OrganizationRepository()->BatchGetOrganizationByPathId(ctx, path_ids);
  if (!found) {
    log.Error("invoke BatchGetOrganizationByPathId failed", logger::Err(found.error()));
    return found.error();
  }
  log.Debug("invoke BatchGetOrganizationByPathId success");
  std::vector<std::string> ids;
  ids.reserve(path_ids.size());
  // Collects ids in path order, root first. For the dbtest path 1, z, m, b, the sort that follows
  // yields 1, b, m, z.
  for (OrganizationPathId path_id : path_ids) {
    auto it = found->find(path_id);
    if (it == found->end()) continue;
    log.Debug("organizations:", logger::Int("pathId", path_id),
              logger::String("organizationId", it->second.ID));
    ids.push_back(it->second.ID);
  }
  // Rows are always changed in one order, so two units of work never wait on each other crosswise.
  std::sort(ids.begin(), ids.end());

  const std::shared_ptr<repository::OrganizationSumRelationshipRepository> sums =
      tx.OrganizationSumRelationshipRepository();
  log.Debug(texts.before);
  Error err;
  // The chosen repository call receives the sorted ids and delta.
  switch (counter) {
    case Counter::kChildOrganization:
      err = sums->BatchUpdateChildCountOfOrganizationByOrganizationId(ctx, ids, delta);
      break;
    case Counter::kTerminalUser:
      err = sums->BatchUpdateTerminalUserCountOfOrganizationByOrganizationId(ctx, ids, delta);
      break;
    case Counter::kTerminalHost:
      err = sums->BatchUpdateTerminalHostCountOfOrganizationByOrganizationId(ctx, ids, delta);
      break;
  }
  if (err) {
    log.Error(texts.failed, logger::Err(err));
    return err;
  }
  log.Debug(texts.succeeded);
  return {};
}

}  // namespace portix::service
