// Uid numbers: the choice of strategy, the three strategies and the batch operation.

#include <charconv>
#include <chrono>
#include <string>
#include <utility>

#include "internal/portix/entity/err_code.h"
#include "internal/portix/service/my_service.h"
#include "internal/portix/service/uidnumber_hash.h"
#include "pkg/base/excerpt.h"

namespace portix::service {

namespace {

using entity::ErrCode;

// Every process that generates its lock with this name contends for one lock, so a process using
// another name would not be held back by it.
constexpr std::string_view kSelfIncrementLockName = "portix-svc-calculateUidNumberBySelfIncrument";

// The low 32 bits, as they stand.
constexpr uint32_t Low32(int64_t v) noexcept { return static_cast<uint32_t>(v); }

// Releases a held lock when the scope ends, however it ends.
class LockRelease {
 public:
  explicit LockRelease(std::shared_ptr<locker::Lock> lock) : lock_(std::move(lock)) {}
  // The result of the release is ignored, and a null lock is skipped.
  ~LockRelease() {
    if (lock_ != nullptr) (void)lock_->Release();
  }
  // Copying is deleted so a lock can be released only once, by the one owner.
  LockRelease(const LockRelease&) = delete;
  LockRelease& operator=(const LockRelease&) = delete;

 private:
  std::shared_ptr<locker::Lock> lock_;
};

}  // namespace

// A null factory gives a null manager. The self-increment strategy turns that into a "lock factory
// is nil" error at allocation time, not at construction. The lock is generated with a 5 second
// timeout and a 5 ms retry interval while blocked.
std::shared_ptr<locker::LockManager> NewSelfIncrementLock(
    const std::shared_ptr<locker::LockManagerFactory>& factory) {
  if (factory == nullptr) return nullptr;
  return factory->Generate(kSelfIncrementLockName,
                           {locker::WithTimeout(std::chrono::seconds(5)),
                            locker::WithBlockRetryInterval(std::chrono::milliseconds(5))});
}

// A zero offset or max takes the low 32 bits of the setting; for example, a DefaultStartUidNumber
// of 4294968296 (2^32 + 1000) becomes 1000. Type 1 asks the remote service, type 2 hashes, and any
// other value, 0 included, uses the database counter. Only the hash strategy reads offset and max.
Result<std::string> myUserExtendSourceSyncService::CalculateHashVal32(const Context& ctx,
                                                                      std::string_view key,
                                                                      uint32_t offset,
                                                                      uint32_t max) {
  if (offset == 0) offset = Low32(cfg.DefaultStartUidNumber);
  if (max == 0) max = Low32(cfg.DefaultMaxUidNumber);
  if (logger.Enabled(logger::Level::kDebug)) {
    logger::ParseContextForLogger(ctx, logger)
        .With(logger::String("method", "CalculateHashVal32"), logger::String("key", Excerpt(key)))
        .Debug("do CalculateHashVal32...",
               logger::Int("calcylate_type", cfg.UidNumberCalculateType));
  }
  switch (cfg.UidNumberCalculateType) {
    case 1:
      return calculateUidNumberBy3rd(ctx, key, offset, max);
    case 2:
      return calculateUidNumberByHashVal32(ctx, key, offset, max);
    default:
      return calculateUidNumberBySelfIncrument(ctx, key, offset, max);
  }
}

Result<std::string> myUserExtendSourceSyncService::calculateUidNumberByHashVal32(
    const Context& ctx, std::string_view key, uint32_t offset, uint32_t max) {
  // The debug check is made once, so both debug lines skip building their fields when debug is
  // off.
  const bool debug = logger.Enabled(logger::Level::kDebug);
  if (debug) {
    logger::ParseContextForLogger(ctx, logger)
        .With(logger::String("method", "calculateUidNumberByHashVal32"),
              logger::String("key", Excerpt(key)))
        .Debug("do calculateUidNumberByHashVal32...");
  }
  // No lock and no database are involved here. A failure is logged at error level and returned
  // unchanged; a success is returned as decimal text.
  Result<uint32_t> v = HashUidNumber(key, offset, max);
  if (!v) {
    logger::ParseContextForLogger(ctx, logger)
        .With(logger::String("method", "calculateUidNumberByHashVal32"),
              logger::String("key", Excerpt(key)))
        .Error("do calculateUidNumberByHashVal32 failed", logger::Err(v.error()));
    return Fail(v.error());
  }
  std::string result = std::to_string(*v);
  if (debug) {
    logger::ParseContextForLogger(ctx, logger)
        .With(logger::String("method", "calculateUidNumberByHashVal32"),
              logger::String("key", Excerpt(key)))
        .Debug("do calculateUidNumberByHashVal32 success", logger::String("result", result));
  }
  return result;
}

// Steps: refuse the counter's key, take the Redis lock, return the key's existing record if there
// is one, and otherwise allocate inside a transaction. For example, with a counter holding next
// "1005", the key is stored as "1005" and the counter becomes "1006".
Result<std::string> myUserExtendSourceSyncService::calculateUidNumberBySelfIncrument(
    const Context& ctx, std::string_view key, uint32_t /*offset*/, uint32_t /*max*/) {
  // A served allocation writes only debug lines: the fields are encoded for a line written.
  const logger::Logger log =
      logger::ParseContextForLogger(ctx, logger)
          .WithLazy(logger::String("method", "calculateUidNumberBySelfIncrument"),
                    logger::String("key", Excerpt(key)));
  log.Debug("do calculateUidNumberBySelfIncrument...");

  // The counter row's key is not an account: its own row would answer the counter's uid_number
  // (0, root's uid, in the usual fixture), and an allocation would write over the counter. It is
  // refused before the lock, so no number is taken and nothing is written.
  if (key == cfg.GetNextUidNumberIndex) {
    const Error refused = Errorf("uid-number key {:?} is the counter row's key: {}", Excerpt(key),
                                 entity::ToError(ErrCode::kBadParameter));
    log.Error("refuse the key of the uid-number counter row", logger::Err(refused));
    return Fail(refused);
  }

  // One lock for every allocation of every process that shares the Redis server.
  Result<std::shared_ptr<locker::Lock>> lock =
      selfIncrementLock == nullptr
          ? Result<std::shared_ptr<locker::Lock>>(Fail(Error::New("lock factory is nil")))
          : selfIncrementLock->GetLockBlocked(ctx);
  if (!lock) {
    log.Error("get distributed lock failed", logger::Err(lock.error()));
    return Fail(Errorf("get distributed lock failed: {} {}", lock.error(),
                       entity::ToError(ErrCode::kServerInternalError)));
  }
  // The Redis lock is released when this function returns, whichever return is taken.
  const LockRelease release(*lock);

  // Checked under the lock, so two calls for the same new key cannot both allocate. The lookup
  // goes through the start-up repository, outside any transaction, and any failed lookup, not only
  // a missing record, leads on to allocation.
  if (Result<repository::UidNumberRecord> own = UserRepository()->GetUidNumberRecord(ctx, key)) {
    log.Debug("uid already exist, just return uidnumber...",
              logger::String("uidnumber", own->UidNumber));
    return std::move(own->UidNumber);
  }

  std::string number;
  const std::string& index = cfg.GetNextUidNumberIndex;
  // Called on *this: when this value is already bound, the allocation joins the caller's
  // transaction, and the counter row stays locked until that caller commits.
  Error err = Transaction(ctx, [&](const Context& ctx, UserExtendSourceSyncService& tx) -> Error {
    NameWork(tx, {key});
    const std::shared_ptr<repository::UserRepository> users = tx.UserRepository();
    // The counter row stays locked until the transaction ends, so two allocations never read the
    // same next number, even when the Redis lock has expired or was released before the commit.
    Result<repository::UidNumberRecord> counter = users->GetUidNumberRecordForUpdate(ctx, index);
    if (!counter) {
      // The line's `key` is the request's; the counter row's own key is named apart.
      log.Error("invoke UserRepository().GetUidNumberRecord failed",
                logger::String("counterKey", index), logger::Err(counter.error()));
      return counter.error();
    }
    number = std::move(counter->NextUidNumber);
    // The key's record is written before the counter is parsed, so a parse failure below rolls
    // this insert back with the rest of the transaction.
    if (Error e = users->CreateUidNumberRecord(ctx, key, number)) {
      log.Error("invoke UserRepository().CreateUidNumberRecord failed",
                logger::String("uidnumber", number), logger::Err(e));
      return e;
    }
    int64_t n = 0;
    const char* end = number.data() + number.size();
    auto [ptr, ec] = std::from_chars(number.data(), end, n);
    // Only a whole decimal integer is accepted; for example, "12a" or "" fails.
    if (ec != std::errc() || ptr != end || number.empty()) {
      const Error parse = Errorf("parsing \"{}\": not a decimal integer", number);
      log.Error("parse nextUidNumber as int64 failed", logger::String("nextUidNumber", number),
                logger::Err(parse));
      // The caller gets only the generic internal-error code; the parse detail goes to the log
      // alone.
      return entity::ToError(ErrCode::kServerInternalError);
    }
    const std::string next = std::to_string(n + 1);
    if (Error e = users->UpdateUidNumberRecord(ctx, index, next)) {
      log.Error("invoke UserRepository().UpdateUidNumberRecord failed",
                logger::String("nextUidNumber", next), logger::Err(e));
      return e;
    }
    return {};
  });
  // Begin and commit failures arrive wrapped in kDatabaseOperatorError, while the handler's own
  // errors arrive as they were returned.
  if (err) {
    log.Error("use transaction do calculateUidNumberBySelfIncrument failed ", logger::Err(err));
    return Fail(err);
  }
  log.Debug("use transaction do calculateUidNumberBySelfIncrument success ",
            logger::String("uidnumber", number));
  return number;
}

// Sends a batch of one key to the remote service. A missing client, a failed call and an answer
// without the key all give kServerInternalError, and only the first two are logged.
Result<std::string> myUserExtendSourceSyncService::calculateUidNumberBy3rd(const Context& ctx,
                                                                           std::string_view key,
                                                                           uint32_t /*offset*/,
                                                                           uint32_t /*max*/) {
  const logger::Logger log = logger::ParseContextForLogger(ctx, logger)
                                 .With(logger::String("method", "calculateUidNumberBy3rd"),
                                       logger::String("key", Excerpt(key)));
  log.Debug("do calculateHashVal32...");
  if (portixSDK == nullptr) {
    log.Error("invoke portixSDK.BatchGetUidnumber failed",
              logger::Err(Error::New("uid-number client is nil")));
    return Fail(entity::ToError(ErrCode::kServerInternalError));
  }
  auto answer = portixSDK->BatchGetUidnumber(ctx, {std::string(key)});
  if (!answer) {
    log.Error("invoke portixSDK.BatchGetUidnumber failed", logger::Err(answer.error()));
    return Fail(entity::ToError(ErrCode::kServerInternalError));
  }
  auto it = answer->find(std::string(key));
  if (it == answer->end()) return Fail(entity::ToError(ErrCode::kServerInternalError));
  log.Debug("invoke portixSDK.BatchGetUidnumber success...", logger::String("val", it->second));
  return std::move(it->second);
}

// Offset and max are cut to 32 bits once for all keys. Each key runs in its own unit of work, so
// under the counter strategy the allocations before a failing key stay committed even though the
// batch returns only the error. For a duplicate key the later value is kept, and under the counter
// strategy it finds the first call's record and returns the same number.
Result<std::shared_ptr<entity::BatchCalcuteHashVal32ResponseDTO>>
myUserExtendSourceSyncService::BatchCalcuteHashVal32(
    const Context& ctx, const entity::BatchCalcuteHashVal32RequestDTO& request) {
  auto answer = std::make_shared<entity::BatchCalcuteHashVal32ResponseDTO>();
  const uint32_t offset = Low32(request.Offset);
  const uint32_t max = Low32(request.Max);
  for (const std::string& key : request.Keys) {
    Result<std::string> v = CalculateHashVal32(ctx, key, offset, max);
    if (!v) return Fail(v.error());
    answer->Results.insert_or_assign(key, std::move(*v));
  }
  return answer;
}

// Passes the settings' bounds directly instead of relying on CalculateHashVal32 to replace zeros.
Result<std::string> myUserExtendSourceSyncService::GenerateUidNumber(const Context& ctx,
                                                                     std::string_view key) {
  return CalculateHashVal32(ctx, key, Low32(cfg.DefaultStartUidNumber),
                            Low32(cfg.DefaultMaxUidNumber));
}

}  // namespace portix::service
