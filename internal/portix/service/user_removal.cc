// User status, removal and organization moves.

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "internal/portix/entity/err_code.h"
#include "internal/portix/service/my_service.h"
#include "pkg/base/excerpt.h"

namespace portix::service {

namespace {

using entity::ErrCode;

// Builds the reply of EnableUsers and DisableUsers. Code is always 0 and Message the success text,
// so only Success tells the caller whether the update went through.
std::shared_ptr<entity::CommonThroughResponse> ThroughResponse(bool success) {
  auto r = std::make_shared<entity::CommonThroughResponse>();
  r->Code = 0;
  r->Message = std::string(ErrCode::kSuccess.Error());
  r->Success = success;
  return r;
}

// The texts that differ between the removal by outer id and by account.
struct RemovalTexts {
  // method fills the log's method field, and key_field names the log field that carries an excerpt
  // of the key.
  std::string_view method;
  std::string_view key_field;
  std::string_view start;
  // Logged after the tree is locked and skipped when empty, as it is for the removal by outer id.
  std::string_view body_start;
  // Logged both for an empty key and for a key that matches no user, since both end the removal
  // with false.
  std::string_view not_found;
  std::string_view lookup_failed;
  std::string_view found;
  std::string_view failed;
  std::string_view succeeded;
};

constexpr RemovalTexts kByOuterId{
    "RemoveUserByOuterId",
    "outerId",
    "start transaction remove user by outerId ...",
    "",
    "invoke userExtendSourceSyncService UserRepository GetByOuterId not found user, remove ignored",
    "invoke userExtendSourceSyncService UserRepository GetByOuterId failed",
    "invoke userExtendSourceSyncService UserRepository GetByOuterId success",
    "start transaction remove user by outerId failed",
    "start transaction remove user by outerId success",
};

constexpr RemovalTexts kByAccount{
    "RemoveUserByUserAccount",
    "account",
    "start transaction remove user by account ...",
    "invoke userExtendSourceSyncService UserRepository GetByAccount ...",
    "invoke userExtendSourceSyncService UserRepository GetByAccount not found user, remove ignored",
    "invoke userExtendSourceSyncService UserRepository GetByAccount failed",
    "invoke userExtendSourceSyncService UserRepository GetByAccount success",
    "start transaction remove user by account failed",
    "start transaction remove user by account success",
};

// Removals of one batch running at once. Every removal holds a database connection and they
// serialize on the organization tree, so more would only add waiting threads.
constexpr int64_t kMaxRemovalsInFlight = 32;

// Counts running tasks of one batch; wakes the batch when one ends.
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  int64_t pending = 0;  // guarded by mu

  // Waits until fewer than `limit` tasks run, then counts one more.
  void Start(int64_t limit) {
    // Start blocks the submitting thread, not a worker, so the batch loop stops handing out tasks
    // while the limit is reached.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return pending < limit; });
    ++pending;
  }
  // Done wakes all waiters because both a Start blocked on the limit and the final Wait share this
  // one condition variable.
  void Done() {
    std::lock_guard lock(mu);
    --pending;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    // Returns only once every counted task has called Done, including tasks that ran inline or
    // whose submission was refused.
    cv.wait(lock, [this] { return pending == 0; });
  }
};

}  // namespace

// Success is true only when UpdateUserStatus returns no error. That error is not passed on, so
// this method itself never fails.
Result<std::shared_ptr<entity::CommonThroughResponse>> myUserExtendSourceSyncService::EnableUsers(
    const Context& ctx, const entity::UserAccountsRequestDTO& request) {
  return ThroughResponse(!UserRepository()->UpdateUserStatus(ctx, request.UserAccounts, true));
}

// Same as EnableUsers, with the status set to false.
Result<std::shared_ptr<entity::CommonThroughResponse>> myUserExtendSourceSyncService::DisableUsers(
    const Context& ctx, const entity::UserAccountsRequestDTO& request) {
  return ThroughResponse(!UserRepository()->UpdateUserStatus(ctx, request.UserAccounts, false));
}

// Removes each outer id through RemoveUserByOuterId, on the worker pool when there is one, with at
// most kMaxRemovalsInFlight running at once. Each id's outcome, success included, is added to the
// result under that id, and a failed removal does not stop the others.
Result<std::shared_ptr<entity::MultiError>>
myUserExtendSourceSyncService::BatchRemoveUsersByOuterId(
    const Context& ctx, const entity::OuterIdsRequestDTO& request) {
  auto result = std::make_shared<entity::MultiError>();
  auto completion = std::make_shared<Completion>();
  const BatchItemLines lines(ctx, logger, "BatchRemoveUsersByOuterId");
  for (size_t i = 0; i < request.OuterIds.size(); ++i) {
    const std::string& outer_id = request.OuterIds[i];
    // Each task owns its outer id, the result and the completion; the batch waits for every task
    // it handed out, so the service outlives them.
    auto task = [this, ctx = lines.ItemContext(i), outer_id, result, completion] {
      // Finish calls Done however the task ends, so the batch's Wait cannot hang on a task that
      // left early.
      struct Finish {
        Completion& c;
        ~Finish() { c.Done(); }
      } finish{*completion};
      Result<bool> removed = RemoveUserByOuterId(ctx, outer_id);
      result->AddResult(outer_id, removed ? Error{} : removed.error());
    };
    // Counted before the task can run, so a task that ends at once cannot bring pending below zero
    // or wake Wait early.
    completion->Start(kMaxRemovalsInFlight);
    // Without a pool the task runs on the calling thread, so removals run one after another and
    // pending never exceeds 1.
    if (workerPool == nullptr) {
      task();
      continue;
    }
    // A refused submission never runs the task, so its Done would never come. The error is
    // recorded under the outer id and the count taken by Start is given back here.
    if (Error err = workerPool->Submit(task)) {
      result->AddResult(outer_id, err);
      completion->Done();
    }
  }
  // Every task writes into result, so it is read only after the last one is done.
  completion->Wait();
  lines.Finish(request.OuterIds.size());
  // An empty pointer, not an empty MultiError, tells the caller that every id was either removed
  // or matched no user.
  if (!result->HasError()) return std::shared_ptr<entity::MultiError>();
  return result;
}

Result<bool> myUserExtendSourceSyncService::RemoveUserByOuterId(const Context& ctx,
                                                                std::string_view outer_id) {
  return removeUserBy(ctx, outer_id, true);
}

Result<bool> myUserExtendSourceSyncService::RemoveUserByUserAccount(const Context& ctx,
                                                                    std::string_view account) {
  return removeUserBy(ctx, account, false);
}

// Returns true when a user was removed and false when the key is empty or matches no user. It
// fails when locking the tree, a lookup other than not-found, the removal or the transaction
// fails.
Result<bool> myUserExtendSourceSyncService::removeUserBy(const Context& ctx, std::string_view key,
                                                         bool by_outer_id) {
  const RemovalTexts& t = by_outer_id ? kByOuterId : kByAccount;
  const logger::Logger log =
      logger::ParseContextForLogger(ctx, logger)
          .With(logger::String("method", t.method), logger::String(t.key_field, Excerpt(key)));
  // Set only inside the callback after removeUser succeeds; if Transaction then reports an error,
  // that error is returned instead of this flag.
  bool removed = false;
  log.Debug(t.start);
  if (key.empty()) {
    // An empty outer id or account names no user: looking it up would pick any user stored
    // without one.
    log.Debug(t.not_found);
    return false;
  }
  // Any step's error ends the callback and comes back as err. Returning {} on not-found lets the
  // transaction finish with nothing removed.
  Error err = Transaction(ctx, [&](const Context& ctx, UserExtendSourceSyncService& tx) -> Error {
    NameWork(tx, {key});
    // Removals lower counters along a path: they serialize with every other writer of the tree
    // and read the user only after taking the tree, so two removals of one user never both find
    // it.
    if (Error e =
            tx.OrganizationRepository()->LockTree(ctx, tx.BusinessConfig().RootOrganization.ID)) {
      log.Error("lock organization tree failed", logger::Err(e));
      return e;
    }
    if (!t.body_start.empty()) log.Debug(t.body_start);
    Result<entity::User> user = by_outer_id ? tx.UserRepository()->GetByOuterId(ctx, key)
                                            : tx.UserRepository()->GetByAccount(ctx, key);
    if (!user) {
      // Only the not-found code counts as nothing to remove; any other lookup error fails the
      // removal.
      if (Is(user.error(), ErrCode::kUserNotExists)) {
        log.Debug(t.not_found);
        return {};
      }
      log.Error(t.lookup_failed, logger::Err(user.error()));
      return user.error();
    }
    log.Debug(t.found, logger::Object("user", *user));
    log.Debug("invode removeUser... ", logger::Object("user", *user));
    if (Error e = removeUser(ctx, tx, *user)) {
      log.Error("invoke removeUser failed", logger::Err(e), logger::Object("user", *user));
      return e;
    }
    log.Debug("invoke removeUser success");
    // The delete event is sent from inside the callback after the removal, and its result is
    // discarded, so a failed publish leaves the removal standing.
    removed = true;
    (void)PublishEvent(ctx, "event.publish.user", "delete", {{"userID", user->ID}});
    return {};
  });
  if (err) {
    log.Error(t.failed, logger::Err(err));
    return Fail(err);
  }
  log.Debug(t.succeeded);
  return removed;
}

// Deletes the user row, then its group links, then its organization link, and lowers the terminal
// user count by one along that organization's path. The first error stops the remaining steps. A
// user without an organization link, or whose linked organization is gone, counts as removed with
// no counter change.
Error myUserExtendSourceSyncService::removeUser(const Context& ctx, UserExtendSourceSyncService& tx,
                                                const entity::User& user) {
  const logger::Logger log =
      logger::ParseContextForLogger(ctx, logger)
          .With(logger::String("method", "RemoveUser"), logger::Object("user", user));

  log.Debug("invoke userExtendSourceSyncService UserRepository Remove ...");
  if (Error err = tx.UserRepository()->Remove(ctx, user)) {
    log.Debug("invoke userExtendSourceSyncService UserRepository Remove failed", logger::Err(err));
    return err;
  }
  log.Debug("invoke userExtendSourceSyncService UserRepository Remove success");

  log.Debug("invoke userExtendSourceSyncService.UserGroupRelationshipRepository().Remove",
            logger::String("userid", user.ID));
  entity::UserGroupRelationship groups;
  groups.UserId = user.ID;
  if (Error err = tx.UserGroupRelationshipRepository()->Remove(ctx, groups)) {
    log.Error("invoke userExtendSourceSyncService.UserGroupRelationshipRepository().Remove failed",
              logger::Err(err), logger::String("userid", user.ID));
    return err;
  }
  log.Debug("invoke userExtendSourceSyncService.UserGroupRelationshipRepository().Remove success",
            logger::String("userid", user.ID));

  log.Debug(
      "invoke userExtendSourceSyncService.UserOrganizationRelationshipRepository().GetByUserId",
      logger::String("userId", user.ID));
  Result<entity::UserOrganizationRelationship> link =
      tx.UserOrganizationRelationshipRepository()->GetByUserId(ctx, user.ID);
  // A missing link returns success before any counter is touched, since there is no organization
  // path to lower.
  if (!link) {
    if (Is(link.error(), ErrCode::kUserOrganizationRelationshipNotExists)) {
      log.Warn(
          "invoke userExtendSourceSyncService.UserOrganizationRelationshipRepository()."
          "GetByUserId, no relationship, ignore delete relationship&increaseUserCOunt",
          logger::Err(link.error()), logger::String("userId", user.ID));
      return {};
    }
    log.Error("get UserAndOrganizationRelationship by userId failed", logger::Err(link.error()),
              logger::String("userId", user.ID));
    return link.error();
  }
  log.Debug(
      "invoke userExtendSourceSyncService.UserOrganizationRelationshipRepository().GetByUserId "
      "success",
      logger::String("userId", user.ID));

  log.Debug("invoke userExtendSourceSyncService.UserOrganizationRelationshipRepository().Remove",
            logger::Object("relationship", *link));
  if (Error err = tx.UserOrganizationRelationshipRepository()->Remove(ctx, *link)) {
    log.Error(
        "invoke userExtendSourceSyncService.UserOrganizationRelationshipRepository().Remove failed",
        logger::Err(err), logger::Object("relationship", *link));
    return err;
  }
  log.Debug(
      "invoke userExtendSourceSyncService.UserOrganizationRelationshipRepository().Remove success");

  log.Debug("invoke userExtendSourceSyncService.OrganizationRepository().GetById");
  Result<entity::Organization> org =
      tx.OrganizationRepository()->GetById(ctx, link->OrganizationId);
  if (!org) {
    if (Is(org.error(), ErrCode::kOrganizationNotExists)) {
      // The link pointed at an organization that is gone: there is no path left to lower.
      log.Warn(
          "invoke userExtendSourceSyncService.OrganizationRepository().GetById, organization not "
          "exists, ignore increaseUserCount",
          logger::Err(org.error()), logger::String("organizationId", link->OrganizationId));
      return {};
    }
    log.Error("invoke userExtendSourceSyncService.OrganizationRepository().GetById failed",
              logger::Err(org.error()), logger::String("organizationId", link->OrganizationId));
    return org.error();
  }
  log.Debug("invoke userExtendSourceSyncService.OrganizationRepository().GetById success",
            logger::String("organizationId", link->OrganizationId));

  log.Debug("invoke updateTerminalUserCountOfOrganizationByOrganizationPath",
            logger::Int("delta", -1));
  // Path is the linked organization's path, and the delta of -1 mirrors the +1 that
  // SyncUserOrganizationRelationByOrganizationOuterId applies to a target path.
  if (Error err = updateTerminalUserCountOfOrganizationByOrganizationPath(ctx, tx, org->Path, -1)) {
    log.Error("invoke updateTerminalUserCountOfOrganizationByOrganizationPath failed",
              logger::Err(err));
    return err;
  }
  log.Debug("invoke updateTerminalUserCountOfOrganizationByOrganizationPath success");
  return {};
}

// Links the user to the organization with the given outer id, replacing any current link. The old
// organization's path is lowered by one and the target's raised by one, inside one transaction,
// after locking the tree. A user already in the target changes nothing, and a target that cannot
// be read fails with its error wrapped in text.
Error myUserExtendSourceSyncService::SyncUserOrganizationRelationByOrganizationOuterId(
    const Context& ctx, std::string_view user_id, std::string_view organization_outer_id) {
  const logger::Logger log =
      logger::ParseContextForLogger(ctx, logger)
          .With(logger::String("method", "SyncUserOrganizationRelationByOuterId"),
                logger::String("userId", Excerpt(user_id)),
                logger::String("targetOrganizationOuterId", Excerpt(organization_outer_id)));
  log.Debug("start transaction to sync user organization by outerId ...");
  Error err = Transaction(ctx, [&](const Context& ctx, UserExtendSourceSyncService& tx) -> Error {
    NameWork(tx, {user_id, organization_outer_id});
    // blog gathers the target, the current link and the new link as fields while the steps run,
    // while log is used outside the transaction.
    logger::Logger blog = log.With(logger::Bool("inTransaction", true));
    // A move shifts counters along two paths: it serializes with every other writer of the tree.
    if (Error e =
            tx.OrganizationRepository()->LockTree(ctx, tx.BusinessConfig().RootOrganization.ID)) {
      blog.Error("lock organization tree failed", logger::Err(e));
      return e;
    }

    blog.Debug("invoke OrganizationRepository GetByOuterId ...");
    Result<entity::Organization> target =
        tx.OrganizationRepository()->GetByOuterId(ctx, organization_outer_id);
    if (!target) {
      blog.Debug("invoke OrganizationRepository GetByOuterId failed", logger::Err(target.error()));
      return Errorf("get target organization failed: {}", target.error());
    }
    blog = blog.With(logger::Object("targetOrganization", *target));
    blog.Debug("invoke OrganizationRepository GetByOuterId success");

    blog.Debug("invoke UserOrganizationRelationshipRepository GetByUserId ...");
    Result<entity::UserOrganizationRelationship> current =
        tx.UserOrganizationRelationshipRepository()->GetByUserId(ctx, user_id);
    // Having no current link is not an error: the user only gets the new link and the +1 on the
    // target path.
    if (!current) {
      if (!Is(current.error(), ErrCode::kUserOrganizationRelationshipNotExists)) {
        blog.Error("invoke UserOrganizationRelationshipRepository GetByUserId failed",
                   logger::Err(current.error()));
        return Errorf("query user organization relationship failed: {}", current.error());
      }
      blog.Debug(
          "invoke UserOrganizationRelationshipRepository GetByUserId not found user organization "
          "relationship");
    } else {
      blog = blog.With(logger::Object("currentUserOrganizationRelationship", *current));
      blog.Debug("invoke UserOrganizationRelationshipRepository GetByUserId success");
      // Comparing ids makes a repeated sync to the same organization change nothing: no link is
      // rewritten and no counter moves.
      if (current->OrganizationId == target->ID) {
        blog.Debug("user organization nothing changed, ignored");
        return {};
      }
      blog.Debug("user organization changed");
      blog.Debug("invoke UserOrganizationRelationshipRepository Remove ...");
      if (Error e = tx.UserOrganizationRelationshipRepository()->Remove(ctx, *current)) {
        blog.Error("invoke UserOrganizationRelationshipRepository Remove failed", logger::Err(e));
        return Errorf("remove user organization relationship failed: {}", e);
      }
      blog.Debug("invoke UserOrganizationRelationshipRepository Remove success");
      // Read after the link is removed. If the old organization cannot be read, the error is only
      // logged and the move goes on without lowering any path.
      Result<entity::Organization> old =
          tx.OrganizationRepository()->GetById(ctx, current->OrganizationId);
      if (old) {
        blog.Debug(
            "invoke updateTerminalUserCountOfOrganizationByOrganizationPath, old organization "
            "count -1",
            logger::Int("delta", -1));
        if (Error e =
                updateTerminalUserCountOfOrganizationByOrganizationPath(ctx, tx, old->Path, -1)) {
          blog.Error("invoke updateTerminalUserCountOfOrganizationByOrganizationPath failed",
                     logger::Err(e));
          return e;
        }
      } else {
        blog.Error("get organization by id failed", logger::Err(old.error()),
                   logger::String("organizationId", current->OrganizationId));
      }
      blog.Debug("invoke updateTerminalUserCountOfOrganizationByOrganizationPath success");
    }

    entity::UserOrganizationRelationship link;
    // NewId takes a fresh id from the transaction's generator, and its failure ends the callback
    // with that error.
    Result<std::string> link_id = NewId(*tx.IdGenerator(), "user organization relationship", blog);
    if (!link_id) return link_id.error();
    link.ID = std::move(*link_id);
    link.UserId = std::string(user_id);
    link.OrganizationId = target->ID;
    blog = blog.With(logger::Object("newUserOrganizationRelationship", link));
    blog.Debug("invoke UserOrganizationRelationshipRepository Save ...");
    if (Error e = tx.UserOrganizationRelationshipRepository()->Save(ctx, link)) {
      blog.Error("invoke UserOrganizationRelationshipRepository Save failed", logger::Err(e));
      return Errorf("save user organization new relationship failed: {}", e);
    }
    blog.Debug("invoke UserOrganizationRelationshipRepository Save success");

    blog.Debug(
        "invoke updateTerminalUserCountOfOrganizationByOrganizationPath, target organization "
        "count +1",
        logger::Int("delta", 1));
    // The target's path is raised last, only after the new link has been saved.
    if (Error e =
            updateTerminalUserCountOfOrganizationByOrganizationPath(ctx, tx, target->Path, 1)) {
      blog.Error("invoke updateTerminalUserCountOfOrganizationByOrganizationPath failed",
                 logger::Err(e));
      return e;
    }
    blog.Debug("invoke updateTerminalUserCountOfOrganizationByOrganizationPath success");
    return {};
  });
  // The callback's error is returned as it is, wrapped only where the callback added text. Success
  // means the user's link now points at the target.
  if (err) {
    log.Error("start transaction to sync user organization by outerId failed", logger::Err(err));
    return err;
  }
  log.Debug("start transaction to sync user organization by outerId success");
  return {};
}

}  // namespace portix::service
