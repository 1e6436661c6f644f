/*
 * Builds the sync service from its build parameters and runs units of work inside database
 * transactions. The value built at start-up holds the shared dependencies. Transaction begins a
 * transaction and copies that value into one bound to it, hands the copy to the handler, then
 * commits or rolls back; a value already bound joins the open transaction instead. NameWork tags
 * an open transaction with keys. BatchItemLines gives a batch one shared line budget through its
 * context and reports how many lines were left out. FormatEventData and PublishEvent turn event
 * data into a single debug line.
 */
#include <fmt/format.h>

#include <string>
#include <utility>

#include "internal/portix/entity/err_code.h"
#include "internal/portix/service/my_service.h"

namespace portix::service {

// The config is moved into a shared const object and cfg refers into it, so bound copies can share
// the same settings. selfIncrementLock is built from the member lockFactory, because
// p.LockManagerFactory has already been moved from by then; this relies on lockFactory being
// declared before selfIncrementLock.
myUserExtendSourceSyncService::myUserExtendSourceSyncService(BuildParameter p)
    : sharedCfg(std::make_shared<const config::BusinessConfig>(std::move(p.Config))),
      cfg(*sharedCfg),
      idGenerator(std::move(p.IdGenerator)),
      logger(p.Logger.With(logger::String("service", "UserExtendSourceSyncService"))),
      databaseClient(std::move(p.DatabaseClient)),
      redisCache(std::move(p.RedisCache)),
      scope(p.Scope.SubScope("service_user_extend_source_sync")),
      organizationRepository(std::move(p.OrganizationRepository)),
      userRepository(std::move(p.UserRepository)),
      terminalHostRepository(std::move(p.TerminalHostRepository)),
      userGroupRepository(std::move(p.UserGroupRepository)),
      userGroupRelationshipRepository(std::move(p.UserGroupRelationshipRepository)),
      userOrganizationRelationshipRepository(std::move(p.UserOrganizationRelationshipRepository)),
      organizationSumRelationshipRepository(std::move(p.OrganizationSumRelationshipRepository)),
      portixSDK(std::move(p.PortixSDK)),
      lockFactory(std::move(p.LockManagerFactory)),
      selfIncrementLock(NewSelfIncrementLock(lockFactory)),
      workerPool(std::move(p.WorkerPool)) {}

// Makes the copy that Transaction hands to a handler: every dependency pointer is shared with
// base. cfg is pointed at the shared sharedCfg rather than at base's reference, so it stays valid
// for as long as this copy holds sharedCfg. A non-null boundTx is what marks the value as inside a
// transaction.
myUserExtendSourceSyncService::myUserExtendSourceSyncService(
    const myUserExtendSourceSyncService& base, std::shared_ptr<framework::database::ExtContext> tx)
    : sharedCfg(base.sharedCfg),
      cfg(*sharedCfg),
      idGenerator(base.idGenerator),
      logger(base.logger),
      databaseClient(base.databaseClient),
      redisCache(base.redisCache),
      syncTaskMgr(base.syncTaskMgr),
      scope(base.scope),
      organizationRepository(base.organizationRepository),
      userRepository(base.userRepository),
      terminalHostRepository(base.terminalHostRepository),
      userGroupRepository(base.userGroupRepository),
      userGroupRelationshipRepository(base.userGroupRelationshipRepository),
      userOrganizationRelationshipRepository(base.userOrganizationRelationshipRepository),
      organizationSumRelationshipRepository(base.organizationSumRelationshipRepository),
      portixSDK(base.portixSDK),
      lockFactory(base.lockFactory),
      selfIncrementLock(base.selfIncrementLock),
      workerPool(base.workerPool),
      boundTx(std::move(tx)) {}

// The concrete service is returned only through its interface type.
std::shared_ptr<UserExtendSourceSyncService> NewUserExtendSourceSyncService(BuildParameter p) {
  return std::make_shared<myUserExtendSourceSyncService>(std::move(p));
}

Error myUserExtendSourceSyncService::Transaction(const Context& ctx,
                                                 const TransactionHandler& handler) {
  // A transaction that commits writes only debug lines: the field is encoded for a line written.
  const logger::Logger log =
      logger::ParseContextForLogger(ctx, logger).WithLazy(logger::String("method", "Transaction"));
  // Nested unit: the handler runs on this same bound value with no BEGIN or COMMIT. Its error goes
  // back to the outer handler, and the outer Transaction then rolls the whole transaction back.
  if (boundTx != nullptr) {
    log.Debug("now is in transaction");
    return handler(ctx, *this);
  }
  log.Debug("start begin database transaction ...");
  // Begun under the request's context like every statement of the unit: a stop, the request's
  // time-out or its client going away ends a BEGIN that hangs as it ends any other statement. The
  // transaction itself does not end with the context: it ends by commit or rollback below on
  // every path (and rolls back, never commits, once its request has ended).
  Result<std::shared_ptr<framework::database::Tx>> tx =
      databaseClient ? databaseClient->BeginTxx(ctx)
                     : Result<std::shared_ptr<framework::database::Tx>>(
                           Fail(Error::New("database client is nil")));
  // When BEGIN fails, the handler never runs and the error carries the kDatabaseOperatorError
  // prefix.
  if (!tx) {
    log.Error("start begin database transaction failed", logger::Err(tx.error()));
    return Errorf("{} start database transaction failed: {}",
                  entity::ToError(entity::ErrCode::kDatabaseOperatorError), tx.error());
  }
  log.Debug("start begin database transaction succeed");
  // The bound copy is a local of this call, so the handler must not keep it once the call returns.
  myUserExtendSourceSyncService bound(*this, *tx);

  log.Debug("execute handler ...");
  // The handler's error is returned as it came, not wrapped, and the result of the rollback is
  // ignored.
  if (Error err = handler(ctx, bound)) {
    log.Error("execute handler failed, rollback ...", logger::Err(err));
    (void)(*tx)->Rollback();
    return err;
  }
  log.Debug("execute handler succeed, start commit transaction ...");
  // A failed commit still gets a rollback attempt, whose result is ignored. An unknown outcome is
  // reported with its own message, so callers can tell it apart from a plain failure.
  if (Error err = (*tx)->Commit()) {
    (void)(*tx)->Rollback();
    // A commit given up on after it was sent may have been done: it did not fail.
    if (Is(err, framework::database::ErrOutcomeUnknown)) {
      log.Error("commit transaction outcome unknown", logger::Err(err));
      return Errorf("{} commit transaction outcome unknown: {}",
                    entity::ToError(entity::ErrCode::kDatabaseOperatorError), err);
    }
    log.Error("commit transaction failed", logger::Err(err));
    return Errorf("{} commit transaction failed: {}",
                  entity::ToError(entity::ErrCode::kDatabaseOperatorError), err);
  }
  log.Debug("commit transaction succeed");
  return {};
}

// Does nothing unless tx is this concrete service bound to a framework Tx; on the start-up value
// boundTx is null, so the call is a no-op. Empty keys are dropped. For example, {"", "alice"}
// names the transaction ["alice"], and all-empty keys skip NameBy entirely.
void myUserExtendSourceSyncService::NameWork(UserExtendSourceSyncService& tx,
                                             std::initializer_list<std::string_view> keys) {
  auto* bound = dynamic_cast<myUserExtendSourceSyncService*>(&tx);
  if (bound == nullptr) return;
  auto* open = dynamic_cast<framework::database::Tx*>(bound->boundTx.get());
  if (open == nullptr) return;
  std::vector<framework::database::Value> named;
  for (std::string_view key : keys) {
    if (!key.empty()) named.emplace_back(key);
  }
  if (!named.empty()) open->NameBy(named);
}

namespace {

// Text is appended raw without quotes, null becomes "<nil>", and anything else is its JSON dump.
// For example, "x" gives x, 5 gives 5 and true gives true.
void AppendValue(std::string& out, const nlohmann::json& v) {
  if (v.is_string()) {
    out.append(v.get_ref<const std::string&>());
  } else if (v.is_null()) {
    out.append("<nil>");
  } else {
    out.append(v.dump());
  }
}

}  // namespace

// Each batch gets a fresh budget of kLines. It is stored in item_ctx_ under kLineBudgetKey, so
// every item run with item_ctx_ draws on the same budget, while ctx_ keeps the caller's context
// unchanged.
BatchItemLines::BatchItemLines(const Context& ctx, const logger::Logger& log,
                               std::string_view method)
    : ctx_(ctx),
      budget_(std::make_shared<logger::LineBudget>(kLines)),
      item_ctx_(ctx.WithValue(std::string(logger::kLineBudgetKey), budget_)),
      log_(logger::ParseContextForLogger(ctx, log).With(logger::String("method", method))) {}

// Writes nothing when no line was dropped. Otherwise it writes one line at the highest level among
// the dropped lines; for example, 3 dropped over 10 items gives leftOut=3, items=10.
void BatchItemLines::Finish(size_t items) const {
  const int64_t left_out = budget_->LeftOut();
  if (left_out == 0) return;
  log_.Log(budget_->HighestLeftOut(), "lines about the batch's items left out",
           logger::Int("leftOut", left_out), logger::Int("items", static_cast<int64_t>(items)));
}

// On a generator failure, the log and the error both name `what`, for example "generate user id
// failed: …". On success the UUID is returned in its string form.
Result<std::string> NewId(uuid::IDGenerator& ids, std::string_view what,
                          const logger::Logger& log) {
  Result<uuid::UUID> id = ids.NextID();
  if (!id) {
    log.Error(fmt::format("generate {} id failed", what), logger::Err(id.error()));
    return Fail(Errorf("generate {} id failed: {}", what, id.error()));
  }
  return id->String();
}

// For example, {"b":1,"a":"x"} gives "map[a:x b:1]", and an empty map gives "map[]".
std::string FormatEventData(const entity::AnyMap& data) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : data) {  // std::map: ascending keys
    if (!first) out.push_back(' ');
    first = false;
    out.append(key);
    out.push_back(':');
    AppendValue(out, value);
  }
  out.push_back(']');
  return out;
}

Error myUserExtendSourceSyncService::PublishEvent(const Context& ctx, std::string_view topic,
                                                  std::string_view /*action*/,
                                                  const entity::AnyMap& data) {
  // Returning before the logger is built skips the cost of formatting the data when debug is off.
  // The action argument is never used.
  if (!logger.Enabled(logger::Level::kDebug)) return {};
  const logger::Logger log =
      logger::ParseContextForLogger(ctx, logger).With(logger::String("method", "PublishEvent"));
  log.Debugf("topic:{} data:{}", topic, FormatEventData(data));
  return {};
}

}  // namespace portix::service
