// User creation and upserts: the default password, operating-system properties with a fresh uid
// number, the organization behind an area outer id, and the group and role-group links.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "internal/portix/entity/err_code.h"
#include "internal/portix/service/my_service.h"
#include "pkg/base/excerpt.h"

namespace portix::service {

namespace {

using entity::ErrCode;

// Takes the organization tree for the rest of the unit of work before its first read, so a user
// write serializes with organization changes and reads the rows they committed.
Error LockTree(const Context& ctx, UserExtendSourceSyncService& tx, const logger::Logger& log) {
  // The tree is named by the root organization id from the business config.
  if (Error err =
          tx.OrganizationRepository()->LockTree(ctx, tx.BusinessConfig().RootOrganization.ID)) {
    // The error is logged and returned unchanged, so the caller's unit of work returns it and
    // rolls back.
    log.Error("lock organization tree failed", logger::Err(err));
    return err;
  }
  return {};
}

}  // namespace

// Runs the whole creation in one Transaction, with tx as the service bound to it; any error the
// lambda returns rolls back every write. The steps are: lock the tree, take a fresh id, apply the
// default encryption and OS properties, map the area, insert the user, then add the dispatch-group
// link and the role-group links, and finally publish.
Error myUserExtendSourceSyncService::CreateUser(const Context& ctx, entity::User& user) {
  const logger::Logger log =
      logger::ParseContextForLogger(ctx, logger)
          .With(logger::String("method", "CreateUser"), logger::Object("user", user));
  log.Debug("start transaction create user ...");
  Error err = Transaction(ctx, [&](const Context& ctx, UserExtendSourceSyncService& tx) -> Error {
    NameWork(tx, {user.OuterID, user.UserAccount});
    PORTIX_RETURN_IF_ERROR(LockTree(ctx, tx, log));
    // The fresh id replaces any ID the record carried. A generator failure returns before anything
    // is written.
    Result<std::string> id = NewId(*tx.IdGenerator(), "user", log);
    if (!id) return id.error();
    user.ID = std::move(*id);
    // A record that carries its own encryption keeps it. Only an unset one receives the configured
    // default.
    if (!user.UserEncryption) user.UserEncryption = tx.CreateUserDefaultEncryption(ctx);
    // The default OS properties allocate a uid number inside this unit of work, so a later failure
    // also rolls the allocation back. Any OSProperty the record carried is replaced as a whole.
    Result<entity::OSUserProperty> os = tx.CreateUserDefaultOsProperty(ctx, user);
    if (!os) {
      log.Error("invoke userExtendSourceSyncService.CreateUserDefaultOsProperty failed",
                logger::Err(os.error()));
      return os.error();
    }
    // The home directory follows the account: "ann" gives "/home/ann", and an empty account gives
    // "/home/".
    os->HomeDir = "/home/" + user.UserAccount;
    user.OSProperty = std::move(*os);

    // The method's `user` is the record as given; this one has its id and OS properties.
    const logger::Logger blog =
        log.With(logger::Bool("inTransaction", true), logger::Object("preparedUser", user));
    // An empty result means the input was empty or matched no organization. In both cases AreaID
    // keeps the given value, so "outer-none" is stored as is.
    if (std::string area = SyncTerminslUserAreaIdToAreaId(ctx, user.AreaID); !area.empty()) {
      user.AreaID = std::move(area);
      blog.Debug("invoke SyncTerminslUserAreaIdToAreaId orgID success");
    }

    // A new user is inserted, never written over a stored one: an account or id that is stored
    // already fails the creation with ErrCode 9, and the unit of work rolls back.
    blog.Debug("invoke UserExtendSourceSyncService UserRepository Save in transaction ...");
    if (Error e = tx.UserRepository()->Create(ctx, user)) {
      blog.Error("invoke UserExtendSourceSyncService UserRepository Save in transaction failed",
                 logger::Err(e));
      return e;
    }
    blog.Debug("invoke UserExtendSourceSyncService UserRepository Save in transaction success");

    // The dispatch-group link is made only when the configuration names a group, and it uses that
    // group's ID.
    if (const std::optional<entity::UserGroup>& group =
            tx.BusinessConfig().DispatchUserToUserGroup) {
      entity::UserGroupRelationship link;
      Result<std::string> link_id = NewId(*tx.IdGenerator(), "user group relationship", blog);
      if (!link_id) return link_id.error();
      link.ID = std::move(*link_id);
      link.UserId = user.ID;
      link.GroupId = group->ID;
      const logger::Logger glog = blog.With(logger::Object("dispatchGroup", *group),
                                            logger::Object("userGroupRelation", link));
      glog.Debug("invoke UserExtendSourceSyncService UserGroupRelationshipRepository Save ...");
      // A failed link save fails the creation, which rolls back the user row and the uid
      // allocation made earlier.
      if (Error e = tx.UserGroupRelationshipRepository()->Save(ctx, link)) {
        glog.Error("invoke UserExtendSourceSyncService UserGroupRelationshipRepository Save failed",
                   logger::Err(e));
        return e;
      }
      glog.Debug("invoke UserExtendSourceSyncService UserGroupRelationshipRepository Save success");
    }

    // The helper skips role names it cannot resolve or link. Only its own errors, such as an empty
    // user id or a failed id, fail the creation here.
    if (Error e = tx.CreateUserRoleGroupRelationship(ctx, user.ID)) {
      blog.Error("invoke userExtendSourceSyncService.CreateUserRoleGroupRelationship failed",
                 logger::Err(e));
      return e;
    }
    blog.Debug("invoke userExtendSourceSyncService.CreateUserRoleGroupRelationship success");
    (void)PublishEvent(ctx, "event.publish.user", "create", user.GetPublishData());
    return {};
  });
  // By this point the Transaction has already rolled back. The error is logged once more and
  // passed on unchanged.
  if (err) {
    log.Error("start transaction create user failed", logger::Err(err));
    return err;
  }
  log.Debug("start transaction create user success");
  return {};
}

// Takes a uid number for the account and uses it for both uid and gid, with the configured groups
// and shell. With a start number of 200000, the first user gets "200000" for both. HomeDir is left
// for CreateUser to fill in.
Result<entity::OSUserProperty> myUserExtendSourceSyncService::CreateUserDefaultOsProperty(
    const Context& ctx, const entity::User& user) {
  Result<std::string> uid = GenerateUidNumber(ctx, user.UserAccount);
  if (!uid) return Fail(uid.error());
  entity::OSUserProperty os;
  // Gid is copied before Uid takes the string by move.
  os.Gid = *uid;
  os.Uid = std::move(*uid);
  os.Groups = cfg.UserDefaultOsGroups;
  os.Shell = cfg.UserDefaultOsShell;
  return os;
}

// Returns the configured default encryption; the context is not used.
entity::Encryption myUserExtendSourceSyncService::CreateUserDefaultEncryption(
    const Context& /*ctx*/) {
  return cfg.DefaultUserEncrypt;
}

// For each configured default OS group name, looks up the role group of that name and stores a
// link from the user to it. Names with no role group, and links that fail to store, are logged and
// skipped. With the names {admins, staff} and only admins having a role, one link is made and the
// call succeeds.
Error myUserExtendSourceSyncService::CreateUserRoleGroupRelationship(const Context& ctx,
                                                                     std::string_view user_id) {
  const logger::Logger log = logger::ParseContextForLogger(ctx, logger)
                                 .With(logger::String("method", "CreateUserRoleGroupRelationship"),
                                       logger::String("userId", Excerpt(user_id)));
  if (user_id.empty()) {
    log.Error("userId invalid");
    // Returns the bare code error, unwrapped, so its message is exactly the code's own text.
    return entity::ToError(ErrCode::kBadParameter);
  }
  // The joined list is built only when debug output is on, so the formatting costs nothing
  // otherwise.
  if (log.Enabled(logger::Level::kDebug)) {
    log.Debug(
        "add relationship between user and role groups",
        logger::String("roleGroups", fmt::format("{}", fmt::join(cfg.UserDefaultOsGroups, ","))));
  }
  for (const std::string& name : cfg.UserDefaultOsGroups) {
    log.Debug("invoke userRepository.GetRoleGroupByName...", logger::String("roleGroupName", name));
    Result<entity::RoleGroup> role = UserRepository()->GetRoleGroupByName(ctx, name);
    if (!role) {
      log.Error("invoke userRepository.GetRoleGroupByName failed", logger::Err(role.error()));
      // A missing role group does not fail the user's creation; the loop moves on to the next
      // name.
      continue;
    }
    log.Debug("invoke userRepository.GetRoleGroupByName success",
              logger::Object("roleGroupId", *role));
    entity::UserRoleGroupRelationship relation;
    // Without an id no link can be stored, nor can any other row of this user's creation: the
    // creation fails rather than leave the user without its role groups.
    Result<std::string> id = NewId(*idGenerator, "role group relationship", log);
    if (!id) return id.error();
    relation.Id = std::move(*id);
    relation.SubjectType = entity::kRoleGroupRelationSubjectUser;
    relation.SubjectId = std::string(user_id);
    // role is local to this iteration, so moving its Id out is not seen by any later lookup.
    relation.ObjectId = std::move(role->Id);
    log.Debug("invoke userRepository.CreateUserRoleGroupRelationship to create relation",
              logger::Object("relation", relation));
    if (Error err = UserRepository()->CreateUserRoleGroupRelationship(ctx, relation)) {
      log.Error("invoke userRepository.CreateUserRoleGroupRelationship to create relation failed",
                logger::Err(err));
      // A link that cannot be stored is skipped like a missing role group.
      continue;
    }
    log.Debug("invoke userRepository.CreateUserRoleGroupRelationship to create relation success");
  }
  // Succeeds even when no link was made at all.
  return {};
}

// Maps an area outer id to its organization's ID. It returns "" for empty input and for any failed
// lookup, not only for not-found. Errors are logged here and never passed on, so callers keep
// their own value when the result is empty.
std::string myUserExtendSourceSyncService::SyncTerminslUserAreaIdToAreaId(
    const Context& ctx, std::string_view area_outer_id) {
  const logger::Logger log =
      logger::ParseContextForLogger(ctx, logger)
          .With(logger::String("method", "SyncTerminslUserAreaIdToAreaIdByAreaOuterId"),
                logger::String("userAreaID", Excerpt(area_outer_id)));
  if (area_outer_id.empty()) {
    log.Debug("myUserExtendSourceSyncService userAreaID is '' ");
    return {};
  }
  log.Debug("invoke OrganizationRepository GetByOuterId ...");
  Result<entity::Organization> organization =
      OrganizationRepository()->GetByOuterId(ctx, area_outer_id);
  if (!organization) {
    log.Error("invoke OrganizationRepository GetByOuterId failed",
              logger::Err(organization.error()));
    return {};
  }
  log.Debug("invoke OrganizationRepository GetByOuterId success, organization.ID:",
            logger::String("ID", organization->ID));
  return std::move(organization->ID);
}

// An upsert keyed by outer id, run in one unit of work. With no readable stored user, the record
// is created as CreateUser does. Otherwise it overwrites the stored row under the stored id,
// unless the data sources differ.
Error myUserExtendSourceSyncService::CreateOrUpdateUser(const Context& ctx, entity::User& user) {
  const logger::Logger log =
      logger::ParseContextForLogger(ctx, logger)
          .With(logger::String("method", "CreateOrUpdateUser"), logger::Object("user", user));
  Error err = Transaction(ctx, [&](const Context& ctx, UserExtendSourceSyncService& tx) -> Error {
    NameWork(tx, {user.OuterID, user.UserAccount});
    PORTIX_RETURN_IF_ERROR(LockTree(ctx, tx, log));
    Result<entity::User> stored = tx.UserRepository()->GetByOuterId(ctx, user.OuterID);
    // Any read error, not only absence, leads to creation. The creation goes through the bound tx,
    // so it joins this unit of work.
    if (!stored) {
      log.Warn("get account by outerId failed, use createUser",
               logger::String("outerId", Excerpt(user.OuterID)), logger::Err(stored.error()));
      return tx.CreateUser(ctx, user);
    }
    const std::string& data_source = user.Authentication.DataSource;
    // The write is skipped, with success returned, only when the record names a data source that
    // differs from the stored one. With "ldap" stored, "ad" writes nothing, while "ldap" or ""
    // overwrites.
    if (!data_source.empty() && data_source != stored->Authentication.DataSource) {
      log.Warn("modify account but dsname not match", logger::String("name", Excerpt(user.Name)),
               logger::String("dsname", stored->Authentication.DataSource));
      return {};
    }
    // Keeping the stored id makes Save overwrite that row. The record is saved as given: no uid
    // number, home directory or shell defaults are added.
    user.ID = stored->ID;
    if (Error e = tx.UserRepository()->Save(ctx, user)) {
      // A save that fails with kUserExists is logged as a warning and reported as success. Every
      // other save error fails the upsert.
      if (Is(e, ErrCode::kUserExists)) {
        log.Warn("modify account already exists", logger::String("name", Excerpt(user.Name)));
        return {};
      }
      log.Error("modify account save failed", logger::String("name", Excerpt(user.Name)),
                logger::Err(e));
      return e;
    }
    return {};
  });
  if (err) {
    log.Error("start transaction to create or update user failed", logger::Err(err));
    return err;
  }
  log.Debug("start transaction to create or update user success");
  return {};
}

Error myUserExtendSourceSyncService::CreateOrUpdateUserByOuterId(
    const Context& ctx, std::string_view outer_id, const OnUserNotExistsHandler& on_not_exists,
    const OnUserExistsHandler& on_exists, const AfterUserCreateOrUpdateHandler& after_save) {
  // Fields the unit of work adds stay on this logger, so the last line carries them too.
  logger::Logger log = logger::ParseContextForLogger(ctx, logger)
                           .With(logger::String("method", "CreateOrUpdateUserByOuterId"),
                                 logger::String("outerId", Excerpt(outer_id)));
  // All three handlers are checked before the unit of work starts, so a missing one means no hook
  // runs and nothing is read.
  if (!on_not_exists || !on_exists || !after_save) {
    log.Error("create or update user by outerId needs all three handlers");
    return Errorf("{}: create or update user by outerId needs all three handlers",
                  entity::ToError(ErrCode::kBadParameter));
  }
  log.Debug("start transaction create or update user by outerId ...");
  Error err = Transaction(ctx, [&](const Context& ctx, UserExtendSourceSyncService& tx) -> Error {
    NameWork(tx, {outer_id});
    PORTIX_RETURN_IF_ERROR(LockTree(ctx, tx, log));
    Result<entity::User> stored = tx.UserRepository()->GetByOuterId(ctx, outer_id);
    // Only kUserNotExists counts as absence. Any other read error fails the upsert.
    if (!stored && !Is(stored.error(), ErrCode::kUserNotExists)) {
      log.Error("invoke UserExtendSourceSyncService UserRepository GetByOuterId failed",
                logger::Err(stored.error()));
      return stored.error();
    }

    entity::User user;
    bool created = false;
    bool save = true;
    if (!stored) {
      // The hook receives the bound service, so its writes join this unit of work. Returning
      // nullopt fails with kBadParameter and rolls everything back.
      std::optional<entity::User> built = on_not_exists(ctx, tx);
      if (!built) {
        log.Error("user not exists handler returned no user");
        return Errorf("{}: user not exists handler returned no user",
                      entity::ToError(ErrCode::kBadParameter));
      }
      user = std::move(*built);
      // A user built by the hook always gets a fresh id, whatever ID the hook set.
      Result<std::string> id = NewId(*tx.IdGenerator(), "user", log);
      if (!id) return id.error();
      user.ID = std::move(*id);
      created = true;
      log = log.With(logger::Bool("created", true), logger::Object("newUser", user));
    } else {
      user = std::move(*stored);
      log = log.With(logger::Object("currentUser", user));
      // on_exists may change the user in memory. When it returns false, nothing is saved, but the
      // after-save hook and the dispatch-group step below still run.
      if (!on_exists(ctx, user, tx)) {
        log.Info("user not changed, ignored save");
        save = false;
      }
    }

    if (save) {
      // The area outer id is mapped only for a user that will be saved. An id that matches nothing
      // is saved as given.
      if (std::string area = SyncTerminslUserAreaIdToAreaId(ctx, user.AreaID); !area.empty()) {
        user.AreaID = std::move(area);
        log.Debug("invoke SyncTerminslUserAreaIdToAreaId orgID success");
      }
      log.Debug("invoke UserExtendSourceSyncService UserRepository Save ...");
      // A user made by the hook gets a fresh id and is inserted; a stored one is updated.
      const std::shared_ptr<repository::UserRepository> users = tx.UserRepository();
      // Creating under an id or account that is already stored fails with kUserExists, and the
      // unit of work rolls back.
      if (Error e = created ? users->Create(ctx, user) : users->Save(ctx, user)) {
        log.Error("invoke UserExtendSourceSyncService UserRepository Save failed", logger::Err(e));
        return e;
      }
      log.Debug("invoke UserExtendSourceSyncService UserRepository Save success");
    }

    log.Debug("invoke afterSave handler ...");
    // Runs for created, saved and unsaved users alike; created tells it which path was taken. Its
    // error rolls back everything, including its own writes through tx.
    if (Error e = after_save(ctx, user, tx, created)) {
      log.Error("invoke afterSave handler failed", logger::Err(e));
      return e;
    }
    log.Debug("invoke afterSave handler success");

    if (const std::optional<entity::UserGroup>& group =
            tx.BusinessConfig().DispatchUserToUserGroup) {
      log.Debug("found dispatch user to group enabled");
      const std::shared_ptr<repository::UserGroupRelationshipRepository> links =
          tx.UserGroupRelationshipRepository();
      // A user already in the group keeps its one link: upserting the same user again must
      // neither add a second link nor fail on a unique key.
      entity::UserGroupRelationshipFilter filter;
      filter.UserIds = {user.ID};
      filter.UserGroupIds = {group->ID};
      Result<std::vector<entity::UserGroupRelationship>> existing =
          links->QueryRelationByFilter(ctx, filter);
      if (!existing) {
        log.Error(
            "invoke UserExtendSourceSyncService UserGroupRelationshipRepository "
            "QueryRelationByFilter failed",
            logger::Err(existing.error()));
        return existing.error();
      }
      // The early return is the last step of the unit of work, so skipping here only skips the
      // link.
      if (!existing->empty()) {
        log.Debug("user already in dispatch group, ignored");
        return {};
      }
      entity::UserGroupRelationship link;
      Result<std::string> link_id = NewId(*tx.IdGenerator(), "user group relationship", log);
      if (!link_id) return link_id.error();
      link.ID = std::move(*link_id);
      link.UserId = user.ID;
      link.GroupId = group->ID;
      // The log is reassigned so the following lines, and the final one outside the unit of work,
      // carry the link.
      log = log.With(logger::Object("userGroupRelation", link));
      log.Debug("invoke UserExtendSourceSyncService UserGroupRelationshipRepository Save ...");
      if (Error e = links->Save(ctx, link)) {
        log.Error("invoke UserExtendSourceSyncService UserGroupRelationshipRepository Save failed",
                  logger::Err(e));
        return e;
      }
      log.Debug("invoke UserExtendSourceSyncService UserGroupRelationshipRepository Save success");
    }
    return {};
  });
  // The error arrives after the Transaction has rolled back. It is logged with every field added
  // inside and returned unchanged.
  if (err) {
    log.Error("start transaction create or update user by outerId failed", logger::Err(err));
    return err;
  }
  log.Debug("start transaction create or update user by outerId success");
  return {};
}

}  // namespace portix::service
