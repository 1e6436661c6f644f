/*
 * Stores terminal users and their password, uid-number and role rows in MySQL through the handle
 * in f_, with role ids cached in Redis. Single-key reads splice one column into a shared select
 * and scan one row. Batch reads split their keys into IN-list chunks that run in one unit of work.
 * Filtered reads build their WHERE and paging text in userFilter2sql and add only the joins their
 * conditions name. Every scanned user row becomes a User through toTerminalUser, and writes stamp
 * their times from the injected clock.
 */
#include "internal/portix/infra/repository_user.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <iterator>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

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
using entity::User;

namespace {

// Eighteen columns in the order that the entry's Fields() destinations take them; GetBy and
// ReadUsersIn append their WHERE text to it.
constexpr std::string_view kSelectUser =
    "SELECT id, uid, uid_number,gid_number, display_name, is_enabled,xrt_ipa_unique_id, "
    "xrt_user_time, ds_name, home_dir, shell, `groups`, `gender`, birthday, id_card, "
    "update_time,principal,login_config FROM terminal_user";

// The same eighteen columns qualified with tu., plus the authorization's auth_source as a
// nineteenth, which FieldsWithAuthSource reads. It needs kJoinAuthorization, which Joins always
// adds.
constexpr std::string_view kFilterSelectList =
    "tu.id,tu.uid,tu.uid_number,tu.gid_number,tu.display_name,tu.is_enabled,"
    "tu.xrt_ipa_unique_id,tu.xrt_user_time,tu.ds_name,tu.home_dir,tu.shell,tu.groups,tu.gender,"
    "tu.birthday,tu.id_card,tu.update_time,tu.principal,tu.login_config,tua.auth_source";

constexpr std::string_view kJoinAuthorization =
    "LEFT JOIN terminal_user_authorization AS tua ON tu.uid = tua.uid";
// The organization and group joins are added only when the filter has ids for them, since the
// conditions on tuar and tugr need them.
constexpr std::string_view kJoinOrganization =
    "LEFT JOIN terminal_user_area_relationships AS tuar ON tu.id = tuar.terminal_user_id";
constexpr std::string_view kJoinGroup =
    "LEFT JOIN terminal_user_group_relationships AS tugr ON tu.id = tugr.terminal_user_id";

// Twenty-three insert placeholders come first, then fifteen for the update, thirty-eight arguments
// in all, bound from the values array in Write. The uid and login_name columns both take the
// account. On a duplicate key the row is updated and is_deleted is reset to 0, while id, uid, the
// numbers and principal keep their stored values.
constexpr std::string_view kSaveUser =
    "INSERT INTO terminal_user(id, uid, uid_number, gid_number, display_name, is_enabled, "
    "xrt_ipa_unique_id,login_name, xrt_user_time, ds_name, home_dir, shell, `groups`, gender, "
    "birthday, id_card, update_time,phone, job_id, area_id, email, fromid, principal) VALUES (?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE  "
    "display_name = ?, is_enabled = ?, ds_name = ?, home_dir = ?, shell = ?, `groups` = ?, "
    "gender = ?, birthday = ?, id_card = ?, update_time = ?, phone = ?, job_id = ?, area_id = ?, "
    "email = ?,fromid = ?, is_deleted = 0";

// The insert of kSaveUser without its update: a stored id or account fails it.
constexpr std::string_view kCreateUser =
    "INSERT INTO terminal_user(id, uid, uid_number, gid_number, display_name, is_enabled, "
    "xrt_ipa_unique_id,login_name, xrt_user_time, ds_name, home_dir, shell, `groups`, gender, "
    "birthday, id_card, update_time,phone, job_id, area_id, email, fromid, principal) VALUES (?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Four insert arguments, then passwd, encrypt_type and updated_at for an existing authorization
// row: seven arguments in all.
constexpr std::string_view kSaveAuthorization =
    "INSERT INTO terminal_user_authorization(uid, auth_source, passwd, encrypt_type) VALUES (?, "
    "?, ?, ?) ON DUPLICATE KEY UPDATE passwd = ?, encrypt_type = ?, updated_at = ?";

constexpr std::string_view kSelectUidNumberRecord =
    "SELECT uid_number ,next_uid_number FROM uid_number_recorder WHERE uid = ?";

// How long a role id looked up by name stays in Redis.
constexpr auto kRoleIdExpiry = std::chrono::seconds(30);

// Sums the part sizes first so that the result is allocated once.
std::string Concat(std::initializer_list<std::string_view> parts) {
  size_t n = 0;
  for (std::string_view p : parts) n += p.size();
  std::string s;
  s.reserve(n);
  for (std::string_view p : parts) s.append(p);
  return s;
}

std::string JoinGroups(const std::vector<std::string>& groups) {
  return fmt::format("{}", fmt::join(groups, ","));
}

// Splits on every comma and keeps empty parts. "a,b" gives two groups and "a,,b" keeps an empty
// middle group. An empty text gives one empty group, so an empty list saved through JoinGroups
// reads back as one empty name.
std::vector<std::string> SplitGroups(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

// A user's personal text property, absent when the user has no personal properties.
std::optional<std::string> Extended(const User& u,
                                    std::optional<std::string> entity::UserExtendsProperty::*m) {
  if (!u.ExtendsProperty) return std::nullopt;
  // Copies the member's value; an unset member stays unset.
  return (*u.ExtendsProperty).*m;
}

class myUserRepository final : public repository::UserRepository {
 public:
  myUserRepository(repositoryFields f, NowFunc now) : f_(std::move(f)), now_(std::move(now)) {}

  // ---- Reads by key ----

  Result<User> GetById(const Context& ctx, std::string_view id) override {
    // The four key reads differ only in the column they match: id, xrt_ipa_unique_id, principal
    // and uid. A missing row gives the user-not-exists error.
    return GetBy(ctx, "GetById", "userId", id, "id", "execute sql query user by id ...");
  }
  Result<User> GetByOuterId(const Context& ctx, std::string_view outer_id) override {
    return GetBy(ctx, "GetByOuterId", "outerId", outer_id, "xrt_ipa_unique_id",
                 "execute sql query user by outerId ...");
  }
  Result<User> GetByPrincipal(const Context& ctx, std::string_view principal) override {
    return GetBy(ctx, "GetByPrincipal", "principal", principal, "principal",
                 "execute sql query user by principal ...");
  }
  Result<User> GetByAccount(const Context& ctx, std::string_view account) override {
    return GetBy(ctx, "GetByAccount", "accountId", account, "uid",
                 "execute sql query user by accountId user ...");
  }

  // ---- Batch reads ----

  Result<std::vector<User>> BatchGetUserById(const Context& ctx,
                                             const std::vector<std::string>& ids) override {
    logger::Logger log =
        Log(ctx, "BatchGetUserById")
            .With(logger::Array("userIds", entity::internal::StringArrayView{ids}));
    log.Debug("execute sql query batch user by id ...");
    // An empty list returns no users without touching the database.
    if (ids.empty()) return std::vector<User>{};
    return ReadUsersIn(ctx, " WHERE id IN", ids, [&](const Error& err) {
      log.Error("execute sql query batch user by id failed", logger::Err(err),
                logger::Array("pathIds", entity::internal::StringArrayView{ids}));
      return Errorf("execute sql query batch user by id failed: {}", err);
    });
  }

  Result<std::unordered_map<std::string, User>> BatchGetUserByOuterId(
      const Context& ctx, const std::vector<std::string>& outer_ids) override {
    logger::Logger log =
        Log(ctx, "BatchGetUserByOuterId")
            .With(logger::Array("outerIds", entity::internal::StringArrayView{outer_ids}));
    log.Debug("execute sql query batch user by outerId ...");
    std::unordered_map<std::string, User> out;
    if (outer_ids.empty()) return out;
    Result<std::vector<User>> users =
        ReadUsersIn(ctx, " WHERE xrt_ipa_unique_id IN", outer_ids, [&](const Error& err) {
          log.Error("execute sql query batch user by outerId user failed", logger::Err(err),
                    logger::Array("pathIds", entity::internal::StringArrayView{outer_ids}));
          return Errorf("query batch user by outerId count failed: {}", err);
        });
    if (!users) return Fail(users.error());
    out.reserve(users->size());
    // Keyed by outer id; when users share one, the last one scanned is kept.
    for (User& u : *users) {
      std::string key = u.OuterID;
      out.insert_or_assign(std::move(key), std::move(u));
    }
    return out;
  }

  Result<std::unordered_map<std::string, User>> BatchGetUserByAccount(
      const Context& ctx, const std::vector<std::string>& accounts) override {
    logger::Logger log =
        Log(ctx, "BatchGetUserByAccount")
            .With(logger::Array("accountIds", entity::internal::StringArrayView{accounts}));
    // Unlike the other batch reads, an empty list is an error here.
    if (accounts.empty()) {
      return Fail(Errorf("{}: account list is empty", entity::ToError(ErrCode::kBadUserAccount)));
    }
    log.Debug("execute sql query batch user by accountId ...");
    Result<std::vector<User>> users =
        ReadUsersIn(ctx, " WHERE uid IN", accounts, [&](const Error& err) {
          // The accounts are the logger's own `accountIds` already.
          log.Error("execute sql query batch user by accountId failed", logger::Err(err));
          return Errorf("{}: execute sql query batch user by accountId failed: {}", DatabaseError(),
                        err);
        });
    if (!users) return Fail(users.error());
    // Keyed by the users' ids, not by the accounts asked for.
    std::unordered_map<std::string, User> out;
    out.reserve(users->size());
    for (User& u : *users) {
      std::string key = u.ID;
      out.insert_or_assign(std::move(key), std::move(u));
    }
    return out;
  }

  // ---- Filtered query and count ----

  Result<std::vector<User>> QueryUserByFilter(const Context& ctx, const entity::UserFilter& filter,
                                              const entity::Paging& paging) override {
    logger::Logger log = Log(ctx, "QueryUserByFilter").With(logger::Object("filter", filter));
    // Paging is passed, so the text ends with the page clause.
    auto [where, args] = userFilter2sql(filter, &paging);
    const std::string sql =
        Concat({"SELECT ", kFilterSelectList, " FROM terminal_user AS tu ", Joins(filter), where});
    log.Debug("execute query user sql...", logger::String("sql", sql));
    Result<std::unique_ptr<db::Rows>> rows = f_.ext->QueryxContext(ctx, sql, args);
    if (!rows) {
      log.Error("execute sql to query user by filter failed", logger::Err(rows.error()));
      return Fail(Errorf("{}: {}", DatabaseError(), rows.error()));
    }
    // True because the select list carries auth_source as its nineteenth column.
    return scanRowsToPointer(ctx, rows->get(), true);
  }

  Result<int64_t> CountUserByFilter(const Context& ctx, const entity::UserFilter& filter) override {
    logger::Logger log = Log(ctx, "CountUserByFilter").With(logger::Object("filter", filter));
    // No paging is passed, so the count covers all matching rows.
    auto [where, args] = userFilter2sql(filter, nullptr);
    const std::string sql =
        Concat({"SELECT COUNT(tu.id) FROM terminal_user AS tu ", Joins(filter), where});
    log.Debug("excute query CountUserByFilter sql", logger::String("sql", sql));
    db::Row row = f_.ext->QueryRowxContext(ctx, sql, args);
    std::optional<int64_t> count;
    db::Dest dest[] = {&count};
    if (Error err = row.Scan(dest)) {
      log.Error("query user count by filter failed", logger::Err(err));
      return Fail(Errorf("query user count by filter failed: {}", err));
    }
    log.Debug("query user count by filter succeed", logger::String("sql", sql));
    // A null count reads as 0.
    return count.value_or(0);
  }

  // ---- Writes ----

  Error Create(const Context& ctx, const User& u) override {
    // Create only inserts; Save inserts or updates through ON DUPLICATE KEY UPDATE.
    return Write(ctx, Log(ctx, "Create").With(logger::Object("user", u)), u, /*create=*/true);
  }

  Error Save(const Context& ctx, const User& u) override {
    return Write(ctx, Log(ctx, "Save").With(logger::Object("user", u)), u, /*create=*/false);
  }

  // The user row (an insert for `create`, else an insert that updates the row of a stored id or
  // account), then the stored password when the user carries one.
  Error Write(const Context& ctx, const logger::Logger& log, const User& u, bool create) {
    log.Debug("execute sql to save user ...");
    // One timestamp serves as the creation time, the update time and the authorization's
    // updated_at, so the three agree.
    const SystemTime now = now_();
    // The groups are stored as one comma-joined text, which SplitGroups reads back.
    const std::string groups = JoinGroups(u.OSProperty.Groups);
    std::optional<int64_t> gender;
    // Without extended properties, gender, birthday, identity, phone, email and fromid all bind as
    // null.
    if (u.ExtendsProperty) gender = u.ExtendsProperty->Gender.value();
    const auto birthday = Extended(u, &entity::UserExtendsProperty::Birthday);
    const auto identity = Extended(u, &entity::UserExtendsProperty::Identity);
    const auto phone = Extended(u, &entity::UserExtendsProperty::Phone);
    const auto email = Extended(u, &entity::UserExtendsProperty::Email);
    const auto fromid = Extended(u, &entity::UserExtendsProperty::Fromid);
    const int64_t status = u.Status.value();

    const db::Value values[] = {
        // insert
        u.ID, u.UserAccount, u.OSProperty.Uid, u.OSProperty.Gid, u.Name, status, u.OuterID,
        u.UserAccount, now, u.Authentication.DataSource, u.OSProperty.HomeDir, u.OSProperty.Shell,
        groups, gender, birthday, identity, now, phone, u.JobID, u.AreaID, email, fromid,
        u.PrincipalName,
        // update of an existing row
        u.Name, status, u.Authentication.DataSource, u.OSProperty.HomeDir, u.OSProperty.Shell,
        groups, gender, birthday, identity, now, phone, u.JobID, u.AreaID, email, fromid};
    // kCreateUser has only the twenty-three insert placeholders, so a create binds the leading
    // part of values; Save binds all thirty-eight.
    constexpr size_t kInsertValues = 23;
    const std::span<const db::Value> args = create
                                                ? std::span<const db::Value>(values, kInsertValues)
                                                : std::span<const db::Value>(values);
    Result<db::ExecResult> saved = f_.ext->ExecContext(ctx, create ? kCreateUser : kSaveUser, args);
    if (!saved) {
      log.Error("execute sql to insert user failed", logger::Err(saved.error()));
      // A new user whose id or account is stored already exists: never a database fault.
      const Error code = create && IsDuplicateKey(saved.error())
                             ? entity::ToError(ErrCode::kUserExists)
                             : DatabaseError();
      return Errorf("{} insert user '{}' failed {}", code, Excerpt(u.UserAccount), saved.error());
    }
    // Changed-row counts: a row that already held exactly these values reports 0.
    if (Error err = db::VerifySqlExecuteResultAffected(*saved)) {
      log.Error("execute sql to insert user succeed but no rows affected", logger::Err(err));
      return Errorf("{} insert user '{}' but no rows affected: {}",
                    entity::ToError(ErrCode::kUserExists), Excerpt(u.UserAccount), err);
    }
    log.Debug("execute sql to insert user succeed");
    // The user row is already written at this point; a failed authorization write below does not
    // undo it unless both run in one transaction.
    if (!u.UserEncryption) return {};

    // The digest and algorithm are bound twice, once for the insert and once for the update of an
    // existing row, with now as updated_at.
    const auto [digest, algorithm] = u.UserEncryption->EncryptType();
    log.Debug("execute sql to save user authorization...");
    Result<db::ExecResult> authorized = f_.ext->ExecContext(
        ctx, kSaveAuthorization,
        {u.UserAccount, u.Authentication.AuthSource, digest, algorithm, digest, algorithm, now});
    if (!authorized) {
      log.Error("excute sql to change user authorization failed");
      return Errorf("excute sql to change user {} authorization failed: {}",
                    framework::logger::Quote(u.ID), authorized.error());
    }
    log.Debug("excute sql to change user authorization succeed");
    return {};
  }

  Error Remove(const Context& ctx, const User& u) override {
    logger::Logger log = Log(ctx, "Remove").With(logger::Object("user", u));
    log.Debug("execute sql to remove user  ...");
    // The password rows go first: they are found through the user row deleted next.
    Result<db::ExecResult> r = f_.ext->ExecContext(
        ctx,
        "DELETE FROM terminal_user_authorization WHERE uid IN (SELECT uid FROM terminal_user "
        "WHERE id = ?)",
        {u.ID});
    if (!r) {
      log.Error("delete terminal user authorization failed", logger::Err(r.error()));
      return Errorf("{}: {}", DatabaseError(), r.error());
    }
    // A user without a stored password has no authorization row, so deleting nothing here only
    // draws a warning.
    if (db::VerifySqlExecuteResultAffected(*r)) {
      log.Warn("delete terminal user authorization succeed, but no rows affected");
    }
    r = f_.ext->ExecContext(ctx, "DELETE FROM terminal_user WHERE id = ?", {u.ID});
    if (!r) {
      log.Error("execute sql to remove user failed", logger::Err(r.error()));
      return Errorf("{}: {}", DatabaseError(), r.error());
    }
    // Removing an id that is not stored still succeeds.
    if (Error err = db::VerifySqlExecuteResultAffected(*r)) {
      log.Warn("execute sql to remove user succeed but no rows affected", logger::Err(err));
    }
    log.Debug("execute sql to remove user succeed");
    return {};
  }

  Error UpdateUserStatus(const Context& ctx, const std::vector<std::string>& accounts,
                         bool enabled) override {
    logger::Logger log = Log(ctx, "UpdateUserStatus");
    if (accounts.empty()) return {};
    // One statement per chunk of accounts, all in one unit of work: every listed account
    // changes, or none does.
    bool changed = false;
    Error err =
        InOneUnitOfWork(ctx, f_.ext, accounts.size() > kMaxInListValues, [&](db::ExtContext& ext) {
          return ForEachInListChunk(accounts, [&](const std::vector<std::string>& chunk) -> Error {
            auto [in, list_args] = db::BuildInArrayCondition(chunk);
            std::vector<db::Value> args;
            args.reserve(list_args.size() + 1);
            // The status argument goes first, matching is_enabled = ? before the IN list.
            args.emplace_back(int64_t{enabled ? 1 : 0});
            std::move(list_args.begin(), list_args.end(), std::back_inserter(args));
            Result<db::ExecResult> r = ext.ExecContext(
                ctx, Concat({"UPDATE terminal_user SET is_enabled = ? WHERE uid IN ", in}), args);
            if (!r) {
              // A write given up on after it was sent may have been done: it did not fail.
              log.Error(Is(r.error(), db::ErrOutcomeUnknown)
                            ? "update terminal_user is_enabled outcome unknown"
                            : "update terminal_user is_enabled failed",
                        logger::Err(r.error()));
              return Errorf("{}: {}", DatabaseError(), r.error());
            }
            // Set when any chunk changed a row; if none changed, the result is only a warning, not
            // an error.
            if (!db::VerifySqlExecuteResultAffected(*r)) changed = true;
            return Error();
          });
        });
    if (err) return err;
    if (!changed) log.Warn("update terminal_user is_enabled failed: no affected rows");
    log.Debug("execute sql to update user is_enabled succeed");
    return {};
  }

  Result<std::vector<int64_t>> GetDomainAdmin(const Context& ctx, const User& u) override {
    logger::Logger log = Log(ctx, "CheckDomainAdmin").With(logger::Object("user", u));
    log.Debug("execute sql to query user role ...");
    Result<std::unique_ptr<db::Rows>> rows = f_.ext->QueryxContext(
        ctx,
        "SELECT turr.object_id  FROM terminal_user_role_relations AS turr LEFT JOIN terminal_user "
        "AS tu on tu.id = turr.subject_id  WHERE tu.id = ?",
        {u.ID});
    if (!rows) {
      log.Error("execute sql query user role by id failed", logger::Err(rows.error()),
                logger::String("user.Id", Excerpt(u.ID)));
      return Fail(rows.error());
    }
    db::Rows& cursor = **rows;
    // Closes the cursor on every return below, including a scan failure; the close result is
    // ignored.
    struct CloseOnExit {
      db::Rows& r;
      ~CloseOnExit() { (void)r.Close(); }
    } close_on_exit{cursor};
    std::vector<int64_t> out;
    while (cursor.Next()) {
      int64_t id = 0;
      db::Dest dest[] = {&id};
      if (Error err = cursor.Scan(dest)) {
        log.Error("scan row in query user role failed", logger::Err(err));
        return Fail(err);
      }
      out.push_back(id);
    }
    // A cursor that broke off is a failure, never a shorter list.
    if (Error err = cursor.Err()) {
      log.Error("scan row in query user role failed", logger::Err(err));
      return Fail(err);
    }
    log.Debug("execute sql query user role success");
    return out;
  }

  // ---- Uid-number records ----

  std::pair<std::string, bool> NextOsUidNumber(const Context& ctx,
                                               int64_t default_number) override {
    logger::Logger log =
        Log(ctx, "NextOsUidNumber").With(logger::Int("defaultUidNumber", default_number));
    log.Debug("execute sql to query max uidnumber ...");
    db::Row row =
        f_.ext->QueryRowxContext(ctx, "SELECT max(uid_number+0) FROM terminal_user LIMIT 1");
    // Adding 0 makes the server compare the texts as numbers; it answers with a floating-point
    // value, exact for every uid number (they fit in 32 bits).
    std::optional<double> max;
    db::Dest dest[] = {&max};
    if (Error err = row.Scan(dest)) {
      log.Error("execute sql to query max uidnumber failed", logger::Err(err));
      // A failed query also falls back to the default with false, so the caller cannot tell it
      // apart from an empty table.
      return {std::to_string(default_number), false};
    }
    log.Debug("execute sql to query max uidnumber succeed");
    // An empty table gives null. Only values from 1 up to just below the int64 range count: a
    // stored maximum of 1005 gives "1006" and true. Anything else uses the default with false.
    if (max && *max >= 1 && *max < 9.2e18) {
      return {std::to_string(static_cast<int64_t>(std::floor(*max)) + 1), true};
    }
    log.Info("no rows in terminal user, so uidnumber should use default");
    return {std::to_string(default_number), false};
  }

  Error CreateUidNumberRecord(const Context& ctx, std::string_view uid,
                              std::string_view uid_number) override {
    logger::Logger log = LazyLog(ctx, "CreateUidNumberRecord", logger::String("uid", Excerpt(uid)),
                                 logger::String("uidnumber", uid_number));
    log.Debug("execute sql to create uidnumber record ...");
    Result<db::ExecResult> r = f_.ext->ExecContext(
        ctx, "INSERT INTO uid_number_recorder(uid, uid_number) VALUES (?, ?)", {uid, uid_number});
    if (!r) {
      log.Error("execute sql to create uidnumber record failed", logger::Err(r.error()));
      return Errorf("{} create uidnumber record failed {}", DatabaseError(), r.error());
    }
    // An insert that reports no row is treated as a failure of the record.
    if (Error err = db::VerifySqlExecuteResultAffected(*r)) {
      log.Error("execute sql to create uidnumber record succeed but no rows affected",
                logger::Err(err));
      return Errorf("{} create uidnumber record but no rows affected: {}", DatabaseError(), err);
    }
    log.Debug("execute sql to create uidnumber succeed");
    return {};
  }

  Error UpdateUidNumberRecord(const Context& ctx, std::string_view uid,
                              std::string_view next_uid_number) override {
    logger::Logger log = LazyLog(ctx, "UpdateUidNumberRecord", logger::String("uid", Excerpt(uid)),
                                 logger::String("nextuidnumber", next_uid_number));
    log.Debug("execute sql to update uidnumber record ...");
    Result<db::ExecResult> r =
        f_.ext->ExecContext(ctx, "UPDATE uid_number_recorder SET next_uid_number = ? WHERE uid = ?",
                            {next_uid_number, uid});
    if (!r) {
      log.Error("execute sql to update uidnumber record failed", logger::Err(r.error()));
      return Errorf("{} update uidnumber record failed {}", DatabaseError(), r.error());
    }
    // An update that touches no row fails, and that includes a uid without a record.
    if (Error err = db::VerifySqlExecuteResultAffected(*r)) {
      log.Error("execute sql to update uidnumber record succeed but no rows affected",
                logger::Err(err));
      return Errorf("{} update uidnumber record but no rows affected: {}", DatabaseError(), err);
    }
    log.Debug("execute sql to update uidnumber succeed");
    return {};
  }

  Result<repository::UidNumberRecord> GetUidNumberRecord(const Context& ctx,
                                                         std::string_view uid) override {
    return ReadUidNumberRecord(ctx, "GetUidNumberRecord", uid, kSelectUidNumberRecord);
  }

  Result<repository::UidNumberRecord> GetUidNumberRecordForUpdate(const Context& ctx,
                                                                  std::string_view uid) override {
    // Built once on first use. FOR UPDATE locks the read row until the surrounding transaction
    // ends.
    static const std::string kForUpdate = Concat({kSelectUidNumberRecord, " FOR UPDATE"});
    return ReadUidNumberRecord(ctx, "GetUidNumberRecordForUpdate", uid, kForUpdate);
  }

  // ---- Role groups ----

  Result<entity::RoleGroup> GetRoleGroupByName(const Context& ctx, std::string_view name) override {
    logger::Logger log = Log(ctx, "GetRoleGroupByName").With(logger::String("name", Excerpt(name)));
    log.Debug("query user role group by name from cache  ...");
    // The cache key is the name followed by "RoleId": the name "admin" gives "adminRoleId".
    const std::string key = Concat({name, "RoleId"});
    if (f_.redisClient != nullptr) {
      Result<std::string> cached = f_.redisClient->Get(ctx, key);
      // A hit returns the cached id together with the name asked for. An empty value or a read
      // error falls through to the table, and a missing Redis client skips the cache entirely.
      if (cached && !cached->empty()) {
        log.Debug("query user role group by name from cache success");
        return entity::RoleGroup{.Id = std::move(*cached), .Name = std::string(name)};
      }
      if (!cached) {
        log.Error("query user role group by name from cache failed", logger::Err(cached.error()));
      }
    }
    log.Debug("execute sql to query user role ...");
    db::Row row = f_.ext->QueryRowxContext(
        ctx, "select id,name from terminal_user_role WHERE name = ?", {name});
    entity::RoleGroup role;
    db::Dest dest[] = {&role.Id, &role.Name};
    if (Error err = row.Scan(dest)) {
      if (Is(err, db::ErrNoRows)) {
        log.Warn("query user role group by name not existed", logger::Err(err));
        // A missing role is reported as not existing rather than as a query failure.
        return Fail(Errorf("not exist:{}", DatabaseError()));
      }
      log.Error("query user role group by name failed", logger::Err(err));
      return Fail(Errorf("query user role group by name failed: {}", err));
    }
    // The id read from the table replaces any empty cached value for thirty seconds.
    if (f_.redisClient != nullptr) {
      // The cache is only a shortcut: a failed SET leaves the next read to the table.
      (void)f_.redisClient->Set(ctx, key, role.Id, kRoleIdExpiry);
    }
    log.Debug("query user role group by name succeed");
    return role;
  }

  Error CreateUserRoleGroupRelationship(
      const Context& ctx, const entity::UserRoleGroupRelationship& relation) override {
    logger::Logger log =
        Log(ctx, "CreateUserRoleGroupRelationship").With(logger::Object("relation", relation));
    log.Debug("execute sql to query user role group relationship  ...");
    Result<db::ExecResult> r = f_.ext->ExecContext(
        ctx,
        "INSERT INTO terminal_user_role_relations( subject_type, subject_id, object_id) VALUES "
        "(?, ?, ?)",
        {relation.SubjectType, relation.SubjectId, relation.ObjectId});
    if (!r) {
      log.Error("query user role group relationship failed", logger::Err(r.error()));
      return Errorf("{}: {}", DatabaseError(), r.error());
    }
    // Zero rows inserted only draws a warning.
    if (db::VerifySqlExecuteResultAffected(*r)) {
      log.Warn("query user role group relationship succeed, but no rows affected");
    }
    log.Debug("execute sql to query user role group relationship success");
    return {};
  }

  std::shared_ptr<repository::UserRepository> UseTransaction(
      std::shared_ptr<db::ExtContext> ext) const override {
    // The fields are rebound to the transaction handle and share this repository's clock.
    return std::make_shared<myUserRepository>(f_.Bind(std::move(ext)), now_);
  }

 private:
  logger::Logger Log(const Context& ctx, std::string_view method) const {
    return logger::ParseContextForLogger(ctx, f_.logger).With(logger::String("method", method));
  }
  // Log(ctx, method) with `fields` added, all encoded only for a line written: for the
  // uid-number records, whose calls that succeed write only debug lines.
  template <class... F>
  logger::Logger LazyLog(const Context& ctx, std::string_view method, const F&... fields) const {
    return logger::ParseContextForLogger(ctx, f_.logger)
        .WithLazy(logger::String("method", method), fields...);
  }

  Result<User> GetBy(const Context& ctx, std::string_view method, std::string_view field,
                     std::string_view key, std::string_view column, std::string_view message) {
    logger::Logger log = Log(ctx, method).With(logger::String(field, Excerpt(key)));
    // The column is spliced into the statement text, while the key is bound as an argument.
    const std::string sql = Concat({kSelectUser, " WHERE ", column, " = ?"});
    log.Debug(message, logger::String("sql", sql));
    db::Row row = f_.ext->QueryRowxContext(ctx, sql, {key});
    return scanRowToPointer(ctx, row);
  }

  // The users of the rows that `where_in` (" WHERE <column> IN") selects for `keys`: one statement
  // per chunk of keys, all in one unit of work, the rows in chunk order. `failed` turns the
  // error of a statement that could not run into the operation's own.
  template <class Failed>
  Result<std::vector<User>> ReadUsersIn(const Context& ctx, std::string_view where_in,
                                        const std::vector<std::string>& keys, Failed&& failed) {
    std::vector<User> users;
    Error err =
        InOneUnitOfWork(ctx, f_.ext, keys.size() > kMaxInListValues, [&](db::ExtContext& ext) {
          return ForEachInListChunk(keys, [&](const std::vector<std::string>& chunk) -> Error {
            auto [in, args] = db::BuildInArrayCondition(chunk);
            Result<std::unique_ptr<db::Rows>> rows =
                ext.QueryxContext(ctx, Concat({kSelectUser, where_in, in}), args);
            // Only a statement that could not run goes through failed; a scan error is returned as
            // it was scanned. Either one ends the unit of work.
            if (!rows) return failed(rows.error());
            Result<std::vector<User>> part = scanRowsToPointer(ctx, rows->get(), false);
            if (!part) return part.error();
            AppendRows(users, std::move(*part));
            return Error();
          });
        });
    if (err) return Fail(err);
    return users;
  }

  Result<repository::UidNumberRecord> ReadUidNumberRecord(const Context& ctx,
                                                          std::string_view method,
                                                          std::string_view uid,
                                                          std::string_view sql) {
    logger::Logger log = LazyLog(ctx, method, logger::String("uid", Excerpt(uid)));
    log.Debug("execute sql to get uidnumber record...");
    db::Row row = f_.ext->QueryRowxContext(ctx, sql, {uid});
    std::optional<std::string> uid_number;
    std::optional<std::string> next_uid_number;
    db::Dest dest[] = {&uid_number, &next_uid_number};
    if (Error err = row.Scan(dest)) {
      log.Error("execute sql to get uidnumber record failed", logger::Err(err));
      return Fail(err);
    }
    log.Debug("execute sql to get uidnumber record succeed");
    // A null in either column fails like a missing record. CreateUidNumberRecord binds no
    // next_uid_number, so such a record reads back here only once UpdateUidNumberRecord or a
    // column default has filled it.
    if (uid_number && next_uid_number) {
      return repository::UidNumberRecord{.UidNumber = std::move(*uid_number),
                                         .NextUidNumber = std::move(*next_uid_number)};
    }
    log.Info("no rows in uidnumber record");
    return Fail(Error::New(fmt::format("no rows in uidnumber record {}", Excerpt(uid))));
  }

  // The condition and paging text of a filter (" WHERE ... " then the page) and its arguments.
  // `paging` is null for the count.
  static std::pair<std::string, std::vector<db::Value>> userFilter2sql(
      const entity::UserFilter& f, const entity::Paging* paging) {
    WhereConditions where;
    auto add_time = [&](std::string cond, const std::optional<SystemTime>& t) {
      // Only bounds that are set add a condition; starts are inclusive and ends exclusive.
      if (t) where.Add(std::move(cond), *t);
    };
    if (f.OgranizationIds) where.AddIn("tuar.area_id IN", *f.OgranizationIds);
    if (f.UserGroupIds) where.AddIn("tugr.group_id IN", *f.UserGroupIds);
    where.AddIn("tu.ds_name IN", f.SourceFilter);
    if (f.FileterUid) where.AddIn("tu.xrt_ipa_unique_id IN", *f.FileterUid);
    if (!f.Status.empty()) {
      std::vector<int64_t> states;
      states.reserve(f.Status.size());
      // Statuses are compared as their integer codes.
      for (entity::UserStatus s : f.Status) states.push_back(s.value());
      where.AddIn("tu.is_enabled IN", states);
    }
    add_time("xrt_user_time >= ?", f.FilterStartCreatedAt);
    add_time("xrt_user_time < ?", f.FilterEndCreateAt);
    add_time("update_time >= ?", f.FilterStartUpdateAt);
    add_time("update_time < ?", f.FilterEndUpdateAt);
    std::string text = where.Text();
    // The count passes no paging, so its text has no page clause.
    if (paging != nullptr) text += PagingClause("xrt_user_time", *paging);
    return {std::move(text), std::move(where.args())};
  }

  static std::string Joins(const entity::UserFilter& f) {
    std::string joins(kJoinAuthorization);
    // Joined only for a non-empty id list; the authorization join, which is always present,
    // supplies auth_source.
    if (f.OgranizationIds && !f.OgranizationIds->empty()) {
      joins.append(" ").append(kJoinOrganization);
    }
    if (f.UserGroupIds && !f.UserGroupIds->empty()) joins.append(" ").append(kJoinGroup);
    return joins;
  }

  Result<User> scanRowToPointer(const Context& ctx, db::Row& row) {
    logger::Logger log = Log(ctx, "scanRowToPointer");
    Result<std::optional<terminalUserEntry>> entry = db::ScanRowToPointer<terminalUserEntry>(
        &row, [] { return terminalUserEntry{}; }, [](terminalUserEntry& e) { return e.Fields(); });
    if (!entry) {
      log.Error("query users failed", logger::Err(entry.error()));
      return Fail(Errorf("{}: {}", DatabaseError(), entry.error()));
    }
    // No row reads as user-not-exists and is logged as a warning.
    if (!entry->has_value()) {
      log.Warn("query users failed");
      return Fail(Errorf("not exist:{}", entity::ToError(ErrCode::kUserNotExists)));
    }
    User user = toTerminalUser(std::move(**entry));
    log.Debug("scanRowsToPointer success...", logger::Object("result", user));
    return user;
  }

  Result<std::vector<User>> scanRowsToPointer(const Context& ctx, db::Rows* rows,
                                              bool with_auth_source) {
    logger::Logger log = Log(ctx, "scanRowsToPointer");
    // The destination set must match the select list: nineteen columns with auth_source for
    // filtered queries, eighteen for kSelectUser.
    db::ScannedRows<terminalUserEntry> scanned =
        with_auth_source ? db::ScanRowsToPointer<terminalUserEntry>(
                               rows, [] { return terminalUserEntry{}; },
                               [](terminalUserEntry& e) { return e.FieldsWithAuthSource(); })
                         : db::ScanRowsToPointer<terminalUserEntry>(
                               rows, [] { return terminalUserEntry{}; },
                               [](terminalUserEntry& e) { return e.Fields(); });
    if (scanned.err) {
      log.Error("query users failed", logger::Err(scanned.err));
      return Fail(Errorf("{}: {}", DatabaseError(), scanned.err));
    }
    std::vector<User> users;
    users.reserve(scanned.rows.size());
    for (terminalUserEntry& e : scanned.rows) users.push_back(toTerminalUser(std::move(e)));
    log.Debug("scanRowsToPointer success...",
              logger::Array("results", entity::internal::ObjectArrayView<User>{users}));
    return users;
  }

  const repositoryFields f_;
  const NowFunc now_;
};

}  // namespace

// Null text columns leave the User's defaults in place. Extended properties are created only when
// birthday, gender or id card is present, and a null gender reads as 0. Phone, email and fromid
// are not selected and stay unset. The groups text is split on commas.
User toTerminalUser(terminalUserEntry&& e) {
  User u;
  u.ID = std::move(e.UserId);
  if (e.UserAccount) u.UserAccount = std::move(*e.UserAccount);
  if (e.Username) u.Name = std::move(*e.Username);
  if (e.OuterId) u.OuterID = std::move(*e.OuterId);
  u.Status = entity::UserStatus(e.IsEnable);
  u.Authentication.DataSource = std::move(e.DataSource);
  if (e.AuthSource) u.Authentication.AuthSource = std::move(*e.AuthSource);
  if (e.CreatedTime) u.CreateAt = *e.CreatedTime;
  if (e.UpdatedTime) u.UpdateAt = *e.UpdatedTime;
  if (e.OSUserId) u.OSProperty.Uid = std::move(*e.OSUserId);
  if (e.OSGroupId) u.OSProperty.Gid = std::move(*e.OSGroupId);
  if (e.OSHomeDir) u.OSProperty.HomeDir = std::move(*e.OSHomeDir);
  if (e.OSShell) u.OSProperty.Shell = std::move(*e.OSShell);
  if (e.OSGroups) u.OSProperty.Groups = SplitGroups(*e.OSGroups);
  if (e.Birthday || e.Gender || e.IdCard) {
    entity::UserExtendsProperty& ext = u.ExtendsProperty.emplace();
    ext.Birthday = std::move(e.Birthday);
    ext.Identity = std::move(e.IdCard);
    ext.Gender = entity::UserGender(e.Gender.value_or(0));
  }
  if (e.PrincipalName) u.PrincipalName = std::move(*e.PrincipalName);
  if (e.LoginConfig) u.LoginConfig = std::move(*e.LoginConfig);
  return u;
}

// Builds the repository with the clock that stamps the user, update and authorization times.
std::shared_ptr<repository::UserRepository> NewUserRepositoryWithClock(
    const RepositoryBuildParameter& p, NowFunc now) {
  return std::make_shared<myUserRepository>(
      repositoryFields::Build(p, "UserRepository", "repository_user"), std::move(now));
}

Result<std::shared_ptr<repository::UserRepository>> NewUserRepository(
    const RepositoryBuildParameter& p) {
  // Uses the system clock; this path always returns a repository.
  return NewUserRepositoryWithClock(p, [] { return std::chrono::system_clock::now(); });
}

}  // namespace portix::infra
