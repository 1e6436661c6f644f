/*
 * Runs the user repository against a real test database and checks the rows it writes and the
 * users it reads. Each UserStoreTest case resets the schema and opens a pool through the driver
 * its parameter names. It builds the repository with a clock that reads the fixture's now_, so a
 * test moves time forward by changing now_ between saves. Writes go through the repository and are
 * checked with raw counting queries. Failures are checked by error code, by message and by the
 * JSON lines the test logger collects. Transaction cases bind the repository to a Tx with
 * UseTransaction, and the commit or rollback of that Tx decides what stays; two further suites
 * cover outcome-unknown commits through a relay and the Redis role-id cache.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core-framework/middleware/database/database.h"
#include "internal/portix/entity/err_code.h"
#include "internal/portix/infra/repository_user.h"
#include "pkg/cache/redis_cache.h"
#include "test/support/database_drivers.h"
#include "test/support/mysql80_relay.h"
#include "test/support/services.h"
#include "test/support/test_database.h"

namespace portix::infra {
namespace {

namespace db = framework::database;
using entity::ErrCode;
using entity::User;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// Whole seconds: the user table keeps creation and update times to the second.
SystemTime At(int64_t seconds) { return SystemTime(std::chrono::seconds(seconds)); }

// The message text of a code's error. Tests build expected messages from it, such as "not exist:"
// followed by this text, so the wording of a code is written in one place only.
std::string CodeText(ErrCode code) { return std::string(entity::ToError(code).message()); }

// A password record made of an algorithm name and a digest. PasswordDigests shows that the name is
// matched exactly and stored as an encrypt_type number.
entity::Encryption Enc(std::string algorithm, std::string digest) {
  entity::Encryption e;
  e.Algorithm = std::move(algorithm);
  e.Encrypted = std::move(digest);
  return e;
}

// A user that carries only an id. Remove and GetDomainAdmin are called with this, which shows
// those methods need nothing but the id.
User UserWithId(std::string id) {
  User u;
  u.ID = std::move(id);
  return u;
}

User FullUser(std::string id, std::string account) {
  User u;
  u.ID = std::move(id);
  u.UserAccount = account;
  u.OuterID = "outer-" + account;
  u.Name = "Name " + account;
  u.Status = entity::UserStatus::kEnabled;
  u.OSProperty.Uid = "200001";
  u.OSProperty.Gid = "100";
  u.OSProperty.Groups = {"wheel", "dev"};
  u.OSProperty.HomeDir = "/home/" + account;
  u.OSProperty.Shell = "/bin/bash";
  // emplace creates the personal properties first, so the assignments below have an object to
  // write into instead of going through an empty optional.
  u.ExtendsProperty.emplace();
  u.ExtendsProperty->Birthday = "05-01";
  u.ExtendsProperty->Gender = entity::UserGender::kFemale;
  u.ExtendsProperty->Identity = "110101199005010028";
  u.ExtendsProperty->Phone = "13800000000";
  u.ExtendsProperty->Email = account + "@example.com";
  u.ExtendsProperty->Fromid = "src-1";
  // DataSource is stored with the user. AuthSource is written only to the password row when one is
  // saved, as PasswordDigests checks with auth_source = 'ldap'.
  u.Authentication.DataSource = "ldap-main";
  u.Authentication.AuthSource = "ldap";
  u.PrincipalName = account + "@EXAMPLE.COM";
  u.JobID = "job-7";
  u.AreaID = "1";
  // Set only to show that saves do not write it: the first test reads LoginConfig back as empty.
  u.LoginConfig = "ignored on write";
  return u;
}

// The user repository's suites run through the "mysql" driver (changed-row counts) and through
// the ODBC layer (matched-row counts).
class UserStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Reset returns the named database to its fixtures, including the uid counter row "0", so each
  // case starts from the same rows whatever earlier cases wrote.
  void SetUp() override {
    tdb_ = test::TestDatabase::Get("portix_dbtest_user");
    ASSERT_NE(tdb_, nullptr);
    ASSERT_TRUE(tdb_->Reset().ok());
    // GetParam is the driver name, so the same test body runs once for each driver that
    // DatabaseDrivers lists.
    Result<std::shared_ptr<db::DB>> opened = tdb_->Open(GetParam());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    db_ = *opened;
    // A debug-level test logger keeps every line in logs_.sink. Logged and the other log checks
    // search those lines as JSON text.
    logs_ = logger::NewTestLogger(logger::Level::kDebug);
    p_.DatabaseClient = db_;
    p_.Logger = logs_.logger;
    // The lambda captures this, so the repository reads now_ at each save. users_ is declared last
    // and is therefore destroyed first, which means the captured fixture outlives the repository.
    users_ = NewUserRepositoryWithClock(p_, [this] { return now_; });
  }

  // Only "mysql" reports changed rows; the ODBC layer reports matched rows. An update that writes
  // identical values therefore counts 0 rows under the first driver and 1 under the second.
  bool CountsChangedRows() const { return GetParam() == "mysql"; }

  // Scans the first column of one row into n. n starts at -1, so a failed scan shows up as an
  // impossible count as well as an EXPECT failure. Count also serves plain one-value selects, such
  // as reading encrypt_type.
  int64_t Count(std::string_view sql, std::initializer_list<db::Value> args = {}) {
    int64_t n = -1;
    db::Dest d[] = {&n};
    db::Row row = db_->QueryRowxContext(ctx_, sql, args);
    Error err = row.Scan(d);
    EXPECT_TRUE(err.ok()) << err.message();
    return n;
  }

  // The ASSERT returns only from this helper, so the caller keeps running after a failed
  // statement; the failure is still recorded on the test.
  void Exec(std::string_view sql, std::initializer_list<db::Value> args = {}) {
    Result<db::ExecResult> r = db_->ExecContext(ctx_, sql, args);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }

  // Matches level and message as JSON fragments on the same line. For level "warn" and message
  // "query users failed" it looks for "level":"warn" and "msg":"query users failed". The closing
  // quote makes the message match only in full, so a longer message that begins with the same text
  // does not count.
  bool Logged(std::string_view level, std::string_view message) const {
    const std::string want_level = "\"level\":\"" + std::string(level) + "\"";
    const std::string want_msg = "\"msg\":\"" + std::string(message) + "\"";
    for (const std::string& line : logs_.sink->Lines()) {
      if (line.find(want_level) != std::string::npos && line.find(want_msg) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // A repository like users_ whose pool is closed: no statement reaches the server.
  std::shared_ptr<repository::UserRepository> Offline() {
    // A second pool on the same database, closed before the repository is built. Its statements
    // fail before reaching the server, while the schema stays the one that users_ sees.
    Result<std::shared_ptr<db::DB>> closed = tdb_->Open(GetParam());
    EXPECT_TRUE(closed.has_value()) << closed.error().message();
    // Returning null lets callers use ASSERT_NE on the result instead of building on a pool that
    // did not open.
    if (!closed) return nullptr;
    (*closed)->Close();
    // Copying p_ keeps the logger, so the lines of the offline repository land in the same sink
    // the tests inspect.
    RepositoryBuildParameter cp = p_;
    cp.DatabaseClient = *closed;
    return NewUserRepository(cp).value();
  }

  // As with Exec, a failed ASSERT here stops only the helper. The calling test goes on, but its
  // failure is reported with the repository's message.
  void MustSave(const User& u) {
    Error err = users_->Save(ctx_, u);
    ASSERT_TRUE(err.ok()) << err.message();
  }

  // Keeps the order of the list. ElementsAre can therefore check paging order, while
  // UnorderedElementsAre ignores order.
  static std::vector<std::string> Ids(const std::vector<User>& list) {
    std::vector<std::string> ids;
    for (const User& u : list) ids.push_back(u.ID);
    return ids;
  }

  Context ctx_;
  // The clock's start, a whole second. FilteredQueryAndCount rebuilds the same instant as its
  // start, so the two values must stay equal.
  SystemTime now_ = At(1714523400);
  test::TestDatabase* tdb_ = nullptr;
  std::shared_ptr<db::DB> db_;
  logger::TestLogger logs_;
  RepositoryBuildParameter p_;
  std::shared_ptr<repository::UserRepository> users_;
};

TEST_P(UserStoreTest, SaveInsertsThenUpdatesTheStoredRow) {
  const User u = FullUser("u1", "alice");
  MustSave(u);

  // Reads by key select the 18 columns of Fields(). AuthSource, the password, job, area, phone,
  // email and fromid are not among them, as the checks below confirm.
  Result<User> got = users_->GetById(ctx_, "u1");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->UserAccount, "alice");
  EXPECT_EQ(got->OuterID, "outer-alice");
  EXPECT_EQ(got->Name, "Name alice");
  EXPECT_EQ(got->Status, entity::UserStatus::kEnabled);
  EXPECT_EQ(got->OSProperty, u.OSProperty);
  EXPECT_EQ(got->Authentication.DataSource, "ldap-main");
  EXPECT_EQ(got->Authentication.AuthSource, "");  // selected by the filtered query only
  // Both times equal now_ because the first save writes the clock value as both creation and
  // update time, and now_ is a whole second, so storing it loses nothing.
  EXPECT_EQ(got->CreateAt, now_);
  EXPECT_EQ(got->UpdateAt, now_);
  EXPECT_EQ(got->PrincipalName, "alice@EXAMPLE.COM");
  EXPECT_EQ(got->LoginConfig, "");  // never written
  ASSERT_TRUE(got->ExtendsProperty.has_value());
  EXPECT_EQ(got->ExtendsProperty->Birthday, "05-01");
  EXPECT_EQ(got->ExtendsProperty->Gender, entity::UserGender::kFemale);
  EXPECT_EQ(got->ExtendsProperty->Identity, "110101199005010028");
  // Written but never read back.
  EXPECT_FALSE(got->ExtendsProperty->Phone || got->ExtendsProperty->Email ||
               got->ExtendsProperty->Fromid);
  EXPECT_EQ(got->JobID, "");
  EXPECT_EQ(got->AreaID, "");
  EXPECT_FALSE(got->UserEncryption.has_value());
  // Values the read does not return are checked on the raw row: phone, email, fromid, job and area
  // are stored, and is_deleted is 0.
  EXPECT_EQ(Count("SELECT count(1) FROM terminal_user WHERE id = 'u1' AND login_name = 'alice' "
                  "AND phone = '13800000000' AND email = 'alice@example.com' AND fromid = "
                  "'src-1' AND job_id = 'job-7' AND area_id = '1' AND is_deleted = 0"),
            1);

  // A later save of the same id: account, outer id, uid and gid numbers, principal, login name
  // and creation time stay; the rest is replaced, and a deleted mark is cleared.
  Exec("UPDATE terminal_user SET is_deleted = 1 WHERE id = 'u1'");
  // Kept before the clock moves, so the second read can show that the creation time did not
  // change.
  const SystemTime created = now_;
  // Five seconds later, so the new update time differs from both the stored update time and the
  // creation time.
  now_ += 5s;
  // Changes some fields that the update keeps (account, outer id, uid, gid, principal) and some
  // that it replaces. The read below shows which group each field belongs to.
  User changed = FullUser("u1", "alice");
  changed.UserAccount = "alice2";
  changed.OuterID = "outer-other";
  changed.OSProperty.Uid = "300000";
  changed.OSProperty.Gid = "300";
  changed.PrincipalName = "other@EXAMPLE.COM";
  changed.Name = "Alice Renamed";
  changed.Status = entity::UserStatus::kDisabled;
  // An empty group list is stored as an empty string. The read splits at every comma, so that
  // string comes back as one empty group.
  changed.OSProperty.Groups = {};
  changed.OSProperty.Shell = "/bin/zsh";
  changed.Authentication.DataSource = "ldap-2";
  changed.ExtendsProperty->Gender = entity::UserGender::kMale;
  // Cleared so the raw check below can show that an absent optional value overwrites the stored
  // one with NULL.
  changed.ExtendsProperty->Phone.reset();
  changed.JobID = "job-8";
  MustSave(changed);

  got = users_->GetById(ctx_, "u1");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->UserAccount, "alice");
  EXPECT_EQ(got->OuterID, "outer-alice");
  EXPECT_EQ(got->OSProperty.Uid, "200001");
  EXPECT_EQ(got->OSProperty.Gid, "100");
  EXPECT_EQ(got->PrincipalName, "alice@EXAMPLE.COM");
  EXPECT_EQ(got->CreateAt, created);
  EXPECT_EQ(got->UpdateAt, now_);
  EXPECT_EQ(got->Name, "Alice Renamed");
  EXPECT_EQ(got->Status, entity::UserStatus::kDisabled);
  EXPECT_EQ(got->OSProperty.Shell, "/bin/zsh");
  EXPECT_THAT(got->OSProperty.Groups, ElementsAre(""));  // an empty list is stored as ""
  EXPECT_EQ(got->Authentication.DataSource, "ldap-2");
  EXPECT_EQ(got->ExtendsProperty->Gender, entity::UserGender::kMale);
  // login_name still holds the first account, while job and phone take the new values. The row
  // count of 1 shows the second save updated the row rather than adding another.
  EXPECT_EQ(Count("SELECT count(1) FROM terminal_user WHERE id = 'u1' AND login_name = 'alice' "
                  "AND phone IS NULL AND job_id = 'job-8' AND is_deleted = 0"),
            1);
  EXPECT_EQ(Count("SELECT count(1) FROM terminal_user"), 1);
}

// The second save writes exactly the values already stored, because the update time, cut to the
// second, has not changed.
TEST_P(UserStoreTest, IdenticalSaveWithinOneSecond) {
  const User u = FullUser("u1", "alice");
  MustSave(u);
  // For example 1714523400.4 s is stored as 1714523400, the same as the first save, so the row
  // would be written unchanged.
  now_ += 400ms;  // the stored times keep whole seconds
  Error again = users_->Save(ctx_, u);
  // Under "mysql" no row changes, and the repository turns that into kUserExists with a logged
  // error. Under ODBC the matched row counts as 1 and the save succeeds.
  if (CountsChangedRows()) {
    // Nothing changed: reported as an existing, unchanged user.
    EXPECT_TRUE(Is(again, ErrCode::kUserExists));
    EXPECT_EQ(again.message(),
              "bad parameter: user is exist, can not add insert user 'alice' but "
              "no rows affected: sql execute but no rows affected");
    EXPECT_TRUE(Logged("error", "execute sql to insert user succeed but no rows affected"));
  } else {
    EXPECT_TRUE(again.ok()) << again.message();
  }
  // A second later the update time differs and the save succeeds.
  now_ += 1s;
  EXPECT_TRUE(users_->Save(ctx_, u).ok());
}

TEST_P(UserStoreTest, UsersWithoutPersonalPropertiesStoreNulls) {
  User u = FullUser("u1", "alice");
  // Without personal properties, all six columns they feed must be NULL, both when the row is
  // inserted and when it is updated.
  u.ExtendsProperty.reset();
  MustSave(u);
  const std::string_view all_null =
      "SELECT count(1) FROM terminal_user WHERE id = 'u1' AND gender IS NULL AND birthday IS NULL "
      "AND id_card IS NULL AND phone IS NULL AND email IS NULL AND fromid IS NULL";
  EXPECT_EQ(Count(all_null), 1);
  // No gender, birthday or id card is stored, so the read yields no personal properties.
  Result<User> got = users_->GetByAccount(ctx_, "alice");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->ExtendsProperty.has_value());

  // The update part writes NULLs too.
  Exec("UPDATE terminal_user SET gender = 2, birthday = 'x', phone = 'y' WHERE id = 'u1'");
  now_ += 1s;
  MustSave(u);
  EXPECT_EQ(Count(all_null), 1);
}

// Save is the update path: a user whose account is stored already (a unique-key conflict, here
// under another id) updates that row and its password instead of adding a second user.
TEST_P(UserStoreTest, SaveOfAKnownAccountUnderANewIdUpdatesTheStoredUser) {
  User alice = FullUser("u1", "alice");
  // This password creates the account's one authorization row, which the second save must replace
  // rather than join.
  alice.UserEncryption = Enc("md5", "alice-digest");
  MustSave(alice);
  now_ += 1s;
  // Same account under a new id: the conflict on the account turns the save into an update of the
  // row stored under u1.
  User again = FullUser("u2", "alice");
  again.Name = "second";
  again.UserEncryption = Enc("sm3", "other-digest");
  MustSave(again);
  EXPECT_EQ(Count("SELECT count(1) FROM terminal_user"), 1);
  Result<User> got = users_->GetByAccount(ctx_, "alice");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->ID, "u1");
  EXPECT_EQ(got->Name, "second");
  EXPECT_EQ(got->UpdateAt, now_);
  // Still one password row, now holding the second digest with sm3 stored as 3. The row is
  // replaced for the same account and source, not added.
  EXPECT_EQ(Count("SELECT count(1) FROM terminal_user_authorization"), 1);
  EXPECT_EQ(Count("SELECT count(1) FROM terminal_user_authorization WHERE uid = 'alice' AND "
                  "passwd = 'other-digest' AND encrypt_type = 3"),
            1);
}

TEST_P(UserStoreTest, CreateRefusesAKnownAccountOrId) {
  User alice = FullUser("u1", "alice");
  alice.UserEncryption = Enc("md5", "alice-digest");
  // Create writes the user and its password row, as the count below confirms.
  ASSERT_TRUE(users_->Create(ctx_, alice).ok());
  EXPECT_EQ(Count("SELECT count(1) FROM terminal_user_authorization WHERE uid = 'alice' AND "
                  "passwd = 'alice-digest'"),
            1);
  now_ += 1s;
  struct Case {
    std::string name;
    User user;
  };
  User same_account = FullUser("u2", "alice");
  User same_id = FullUser("u1", "bob");
  // Conflicts on the account and on the id must both come back as kUserExists, not as a database
  // fault.
  const Case cases[] = {{"a known account under a new id", same_account},
                        {"a new account under a known id", same_id}};
  // c is a copy, so the changes below leave the cases array as it was.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    // These values differ from the stored row, so an unintended update would show in the reads
    // below.
    c.user.Name = "second";
    c.user.Status = entity::UserStatus::kDisabled;
    c.user.UserEncryption = Enc("sm3", "other-digest");
    Error err = users_->Create(ctx_, c.user);
    EXPECT_TRUE(Is(err, ErrCode::kUserExists)) << err.message();
    EXPECT_FALSE(Is(err, ErrCode::kDatabaseOperatorError)) << err.message();
    // The message is the code's text followed by " insert user '" and the account, so callers can
    // tell the conflict apart by its text as well as by its code.
    EXPECT_THAT(err.message(),
                ::testing::StartsWith(CodeText(ErrCode::kUserExists) + " insert user '"));
    // The stored user and its password stay as they were.
    EXPECT_EQ(Count("SELECT count(1) FROM terminal_user"), 1);
    Result<User> got = users_->GetByAccount(ctx_, "alice");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->ID, "u1");
    EXPECT_EQ(got->Name, "Name alice");
    EXPECT_EQ(got->Status, entity::UserStatus::kEnabled);
    EXPECT_EQ(Count("SELECT count(1) FROM terminal_user_authorization WHERE passwd = "
                    "'alice-digest'"),
              1);
    EXPECT_EQ(Count("SELECT count(1) FROM terminal_user_authorization"), 1);
  }
  // Any other failure of the insert is a database fault.
  Exec("RENAME TABLE terminal_user TO terminal_user_away");
  Error err = users_->Create(ctx_, FullUser("u3", "carol"));
  Exec("RENAME TABLE terminal_user_away TO terminal_user");
  EXPECT_TRUE(Is(err, ErrCode::kDatabaseOperatorError)) << err.message();
  EXPECT_FALSE(Is(err, ErrCode::kUserExists)) << err.message();
}

TEST_P(UserStoreTest, PasswordDigests) {
  struct Case {
    std::string algorithm;
    int64_t number;
  };
  // Each algorithm name with the encrypt_type number that the store writes. "sha256" and "MD5"
  // both store 0, which shows names are matched exactly, letter case included.
  const std::vector<Case> cases = {{"md5", 1},        {"md52", 2},   {"sm3", 3},
                                   {"api.ru_tam", 4}, {"sha256", 0}, {"MD5", 0}};
  int i = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.algorithm);
    // Each case uses its own account, so each gets its own password row to check.
    const std::string account = "acc" + std::to_string(i++);
    User u = FullUser("id-" + account, account);
    u.UserEncryption = Enc(tc.algorithm, "digest-1");
    MustSave(u);
    // A first write leaves updated_at NULL; a replacing write sets it to the clock, as the check
    // further down shows.
    EXPECT_EQ(Count("SELECT encrypt_type FROM terminal_user_authorization WHERE uid = ? AND "
                    "auth_source = 'ldap' AND passwd = 'digest-1' AND updated_at IS NULL",
                    {account}),
              tc.number);
  }

  // Saving again replaces the digest of the same account and source.
  now_ += 1s;
  User u = FullUser("id-acc0", "acc0");
  u.UserEncryption = Enc("sm3", "digest-2");
  MustSave(u);
  // One row for the account after the second save: it was replaced in place, with the new digest,
  // sm3's number 3 and updated_at equal to now_.
  EXPECT_EQ(Count("SELECT count(1) FROM terminal_user_authorization WHERE uid = 'acc0'"), 1);
  EXPECT_EQ(Count("SELECT count(1) FROM terminal_user_authorization WHERE uid = 'acc0' AND "
                  "passwd = 'digest-2' AND encrypt_type = 3 AND updated_at = ?",
                  {now_}),
            1);

  // A user without a password record writes none; one read back never carries one.
  MustSave(FullUser("id-plain", "plain"));
  EXPECT_EQ(Count("SELECT count(1) FROM terminal_user_authorization WHERE uid = 'plain'"), 0);
  // Even a user whose password row exists reads back without one, because the reads by key do not
  // select the password.
  EXPECT_FALSE(users_->GetById(ctx_, "id-acc0")->UserEncryption.has_value());
}

TEST_P(UserStoreTest, ReadsByKey) {
  MustSave(FullUser("u1", "alice"));
  using Read = Result<User> (repository::UserRepository::*)(const Context&, std::string_view);
  struct Case {
    std::string name;
    Read read;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"id", &repository::UserRepository::GetById, "u1"},
      {"outer id", &repository::UserRepository::GetByOuterId, "outer-alice"},
      {"principal", &repository::UserRepository::GetByPrincipal, "alice@EXAMPLE.COM"},
      {"account", &repository::UserRepository::GetByAccount, "alice"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Result<User> got = ((*users_).*tc.read)(ctx_, tc.key);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->ID, "u1");

    // A key that matches nothing gives kUserNotExists with the message "not exist:" followed by
    // the code's text, rather than an empty user.
    Result<User> missing = ((*users_).*tc.read)(ctx_, "nobody");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(Is(missing.error(), ErrCode::kUserNotExists));
    EXPECT_EQ(missing.error().message(), "not exist:" + CodeText(ErrCode::kUserNotExists));
  }
  // At least one of the reads that found nothing logged this warning.
  EXPECT_TRUE(Logged("warn", "query users failed"));
}

TEST_P(UserStoreTest, ReadFailuresAreNeitherAMissingUserNorAnEmptyList) {
  MustSave(FullUser("u1", "alice"));
  MustSave(FullUser("u2", "bob"));
  MustSave(FullUser("u3", "carol"));
  // Carol's row holds a NULL where a read needs a data source.
  Exec("ALTER TABLE terminal_user MODIFY ds_name VARCHAR(255) NULL");
  // Restores the column on every exit from the test. NULLs are replaced by '' first so that the
  // column can be made NOT NULL again.
  struct Restore {
    db::DB& db;
    ~Restore() {
      (void)db.ExecContext(Context(),
                           "UPDATE terminal_user SET ds_name = '' WHERE ds_name IS NULL");
      (void)db.ExecContext(Context(),
                           "ALTER TABLE terminal_user MODIFY ds_name VARCHAR(255) NOT NULL "
                           "DEFAULT ''");
    }
  } restore{*db_};
  Exec("UPDATE terminal_user SET ds_name = NULL WHERE id = 'u3'");
  // And a repository whose pool is closed: no statement reaches the server.
  std::shared_ptr<repository::UserRepository> offline = Offline();
  ASSERT_NE(offline, nullptr);

  // Each read's outcome: how many users it gave, or its error.
  auto size_of = [](auto r) -> Result<size_t> {
    if (!r) return Fail(r.error());
    // if constexpr picks the branch at compile time; a User has no size(), so the other branch
    // must not be compiled for it.
    if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, User>) {
      return size_t{1};
    } else {
      return r->size();
    }
  };
  using Read = std::function<Result<size_t>(repository::UserRepository&)>;
  struct Case {
    std::string name;
    Read read;
  };
  // Every batch mixes the failing row with rows that scan, so a batch must fail as a whole rather
  // than return the two good users. The empty filter reads all three rows.
  const Case cases[] = {
      {"by id", [&](auto& r) { return size_of(r.GetById(ctx_, "u3")); }},
      {"by outer id", [&](auto& r) { return size_of(r.GetByOuterId(ctx_, "outer-carol")); }},
      {"by principal",
       [&](auto& r) { return size_of(r.GetByPrincipal(ctx_, "carol@EXAMPLE.COM")); }},
      {"by account", [&](auto& r) { return size_of(r.GetByAccount(ctx_, "carol")); }},
      {"batch by id",
       [&](auto& r) {
         return size_of(r.BatchGetUserById(ctx_, {"u1", "u2", "u3"}));
       }},
      {"batch by outer id",
       [&](auto& r) {
         return size_of(r.BatchGetUserByOuterId(ctx_, {"outer-alice", "outer-bob", "outer-carol"}));
       }},
      {"batch by account",
       [&](auto& r) {
         return size_of(r.BatchGetUserByAccount(ctx_, {"alice", "bob", "carol"}));
       }},
      {"by filter",
       [&](auto& r) { return size_of(r.QueryUserByFilter(ctx_, entity::UserFilter{}, {})); }},
  };
  // true runs the cases against the row that cannot be scanned, false against the closed pool.
  // Only the first must be kDatabaseOperatorError; for the closed pool it is enough that the error
  // does not look like a missing user.
  for (const bool scan_fails : {true, false}) {
    repository::UserRepository& repo = scan_fails ? *users_ : *offline;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(scan_fails ? "a row that does not scan" : "a closed pool") + ": " +
                   c.name);
      Result<size_t> got = c.read(repo);
      // On success the count is printed, so a failure shows how many users were returned.
      ASSERT_FALSE(got.has_value()) << *got << " users read";
      EXPECT_FALSE(Is(got.error(), ErrCode::kUserNotExists)) << got.error().message();
      if (scan_fails) {
        EXPECT_TRUE(Is(got.error(), ErrCode::kDatabaseOperatorError)) << got.error().message();
      }
    }
  }
}

// A batch read of many keys (as many as one statement takes) that fails, here on a closed pool,
// logs one line that quotes a few of the keys, however many were given, and says how many there
// were.
TEST_P(UserStoreTest, AFailedBatchReadOfManyKeysLogsAFewOfThem) {
  std::shared_ptr<repository::UserRepository> offline = Offline();
  ASSERT_NE(offline, nullptr);
  std::vector<std::string> keys;
  // Keys key-00000 to key-00999. The zero padding gives every key the same length, so a quoted key
  // such as "key-00008" cannot match part of another key.
  for (int i = 0; i < 1000; ++i) keys.push_back(fmt::format("key-{:05}", i));
  struct Case {
    std::string name;
    std::string message;         // of the error line
    std::function<bool()> read;  // true when it failed
  };
  const Case cases[] = {
      {"by id", "execute sql query batch user by id failed",
       [&] { return !offline->BatchGetUserById(ctx_, keys).has_value(); }},
      {"by outer id", "execute sql query batch user by outerId user failed",
       [&] { return !offline->BatchGetUserByOuterId(ctx_, keys).has_value(); }},
      {"by account", "execute sql query batch user by accountId failed",
       [&] { return !offline->BatchGetUserByAccount(ctx_, keys).has_value(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the sink for each case means the count below sees only this read's lines.
    logs_.sink->Clear();
    ASSERT_TRUE(c.read());
    std::vector<std::string> lines;
    for (const std::string& line : logs_.sink->Lines()) {
      if (line.find(c.message) != std::string::npos) lines.push_back(line);
    }
    // Exactly one error line for each failed batch read.
    ASSERT_EQ(lines.size(), 1u);
    // Under 2048 characters even with 1000 keys; the first 300 characters are printed if this
    // fails.
    EXPECT_LT(lines[0].size(), 2048u) << lines[0].substr(0, 300);
    // The line quotes keys up to index 7 but not index 8, then ends with the marker that carries
    // the full count, 1000.
    EXPECT_THAT(lines[0], HasSubstr("\"key-00007\""));
    EXPECT_THAT(lines[0], Not(HasSubstr("\"key-00008\"")));
    EXPECT_THAT(lines[0], HasSubstr("... (1000 items, cut)"));
  }
}

TEST_P(UserStoreTest, StoredValuesConvertOnRead) {
  struct Case {
    std::string name;
    // Starts with ", " so that it reads like an appended clause; substr(2) drops that prefix,
    // turning ", gender = 1" into "gender = 1".
    std::string columns;  // extra columns set on a raw row
    std::vector<std::string> groups;
    bool has_extends;
    std::optional<std::string> birthday;
    int64_t gender;
  };
  // With groups NULL the list is empty, '' gives one empty group, and 'a,' gives "a" and ""
  // because the read splits at every comma. Gender or birthday alone is enough to create personal
  // properties; a gender that was never stored then reads as 0.
  const std::vector<Case> cases = {
      {"all NULL", "", {}, false, std::nullopt, 0},
      {"empty groups", ", `groups` = ''", {""}, false, std::nullopt, 0},
      {"one comma", ", `groups` = 'a,'", {"a", ""}, false, std::nullopt, 0},
      {"gender only", ", gender = 1", {}, true, std::nullopt, 1},
      {"birthday only", ", birthday = '01-02'", {}, true, "01-02", 0},
  };
  int i = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string id = "raw" + std::to_string(i++);
    // Only id and ds_name are given, so every other column is left unset, as in a row written
    // outside the repository.
    Exec("INSERT INTO terminal_user(id, ds_name) VALUES (?, 'ds')", {id});
    if (!tc.columns.empty()) {
      Exec("UPDATE terminal_user SET " + tc.columns.substr(2) + " WHERE id = ?", {id});
    }
    Result<User> got = users_->GetById(ctx_, id);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->OSProperty.Groups, tc.groups);
    EXPECT_EQ(got->ExtendsProperty.has_value(), tc.has_extends);
    if (got->ExtendsProperty) {
      EXPECT_EQ(got->ExtendsProperty->Birthday, tc.birthday);
      EXPECT_FALSE(got->ExtendsProperty->Identity.has_value());
      EXPECT_EQ(got->ExtendsProperty->Gender.value(), tc.gender);
    }
    // A NULL account reads as the empty string and a NULL creation time as the zero time; neither
    // fails the read.
    EXPECT_EQ(got->UserAccount, "");
    EXPECT_EQ(got->CreateAt, SystemTime{});
  }

  // A zero date reads as the zero time.
  Exec(
      "INSERT INTO terminal_user(id, ds_name, xrt_user_time) VALUES ('zero', 'ds', "
      "'0000-00-00 00:00:00')");
  Result<User> zero = users_->GetById(ctx_, "zero");
  ASSERT_TRUE(zero.has_value()) << zero.error().message();
  EXPECT_EQ(zero->CreateAt, SystemTime{});
}

TEST_P(UserStoreTest, BatchReads) {
  MustSave(FullUser("u1", "alice"));
  MustSave(FullUser("u2", "bob"));
  MustSave(FullUser("u3", "carol"));

  // Keys that match nothing are skipped rather than reported, and the order of the result is not
  // asserted.
  Result<std::vector<User>> by_id = users_->BatchGetUserById(ctx_, {"u3", "u1", "missing"});
  ASSERT_TRUE(by_id.has_value()) << by_id.error().message();
  EXPECT_THAT(Ids(*by_id), UnorderedElementsAre("u1", "u3"));
  // An empty id list gives an empty list, not an error.
  EXPECT_THAT(*users_->BatchGetUserById(ctx_, {}), IsEmpty());

  // The result is a map keyed by the outer ids that matched; "x" matches nothing and gets no
  // entry.
  auto by_outer = users_->BatchGetUserByOuterId(ctx_, {"outer-bob", "outer-carol", "x"});
  ASSERT_TRUE(by_outer.has_value()) << by_outer.error().message();
  ASSERT_EQ(by_outer->size(), 2u);
  EXPECT_EQ(by_outer->at("outer-bob").ID, "u2");
  EXPECT_EQ(by_outer->at("outer-carol").ID, "u3");
  EXPECT_THAT(*users_->BatchGetUserByOuterId(ctx_, {}), IsEmpty());

  // Keyed by the users' ids, not by the accounts asked for.
  auto by_account = users_->BatchGetUserByAccount(ctx_, {"alice"});
  ASSERT_TRUE(by_account.has_value()) << by_account.error().message();
  ASSERT_EQ(by_account->size(), 1u);
  EXPECT_EQ(by_account->begin()->first, "u1");

  // Unlike the batch reads by id and by outer id, an empty account list is an error with
  // kBadUserAccount.
  auto empty = users_->BatchGetUserByAccount(ctx_, {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(Is(empty.error(), ErrCode::kBadUserAccount));
  EXPECT_THAT(empty.error().message(), HasSubstr(": account list is empty"));
}

TEST_P(UserStoreTest, FilteredQueryAndCount) {
  // Users created one second apart, so the creation order is the paging order.
  for (int i = 0; i < 6; ++i) {
    User u = FullUser("u" + std::to_string(i), "user" + std::to_string(i));
    u.Authentication.DataSource = i < 3 ? "ds-a" : "ds-b";
    u.Status = i % 2 == 0 ? entity::UserStatus::kEnabled : entity::UserStatus::kDisabled;
    MustSave(u);
    now_ += 1s;
  }
  // Links are inserted directly. The organization filter matches area_id in the area links table,
  // so org-1 selects u0 and u1.
  Exec(
      "INSERT INTO terminal_user_area_relationships(id, terminal_user_id, area_id) VALUES "
      "('l0', 'u0', 'org-1'), ('l1', 'u1', 'org-1'), ('l2', 'u2', 'org-2')");
  Exec(
      "INSERT INTO terminal_user_group_relationships(id, terminal_user_id, group_id) VALUES "
      "('g0', 'u0', 'grp-1'), ('g1', 'u0', 'grp-2'), ('g2', 'u4', 'grp-1')");
  // Equal to now_'s starting value, so start + 2s is the creation time of u2.
  const SystemTime start = At(1714523400);

  struct Case {
    std::string name;
    entity::UserFilter filter;
    std::vector<std::string> want;
  };
  std::vector<Case> cases;
  cases.push_back({"no filter", {}, {"u0", "u1", "u2", "u3", "u4", "u5"}});
  {
    entity::UserFilter f;
    f.OgranizationIds = std::vector<std::string>{"org-1"};
    cases.push_back({"organizations", f, {"u0", "u1"}});
  }
  {
    // A user in both groups comes back once per link.
    entity::UserFilter f;
    f.UserGroupIds = std::vector<std::string>{"grp-1", "grp-2"};
    cases.push_back({"groups", f, {"u0", "u0", "u4"}});
  }
  {
    entity::UserFilter f;
    f.SourceFilter = {"ds-b"};
    f.Status = {entity::UserStatus::kEnabled};
    // Both conditions must hold: ds-b holds u3 to u5, and of those only u4 is enabled.
    cases.push_back({"source and status", f, {"u4"}});
  }
  {
    entity::UserFilter f;
    f.FileterUid = std::vector<std::string>{"outer-user1", "outer-user5"};
    // FileterUid matches outer ids, so "outer-user1" and "outer-user5" select u1 and u5.
    cases.push_back({"outer ids", f, {"u1", "u5"}});
  }
  {
    entity::UserFilter f;
    // The start is included and the end is not: the range start+2s to start+4s gives u2 and u3 but
    // not u4.
    f.FilterStartCreatedAt = start + 2s;
    f.FilterEndCreateAt = start + 4s;  // excluded
    cases.push_back({"creation times", f, {"u2", "u3"}});
  }
  {
    entity::UserFilter f;
    // The save of u5 at start+5s is the only update inside this range.
    f.FilterStartUpdateAt = start + 5s;
    f.FilterEndUpdateAt = start + 60s;
    cases.push_back({"update times", f, {"u5"}});
  }
  {
    // Empty lists ask for nothing.
    entity::UserFilter f;
    // Lists that are present but empty filter on nothing, just like absent ones.
    f.OgranizationIds = std::vector<std::string>{};
    f.UserGroupIds = std::vector<std::string>{};
    f.FileterUid = std::vector<std::string>{};
    cases.push_back({"empty lists", f, {"u0", "u1", "u2", "u3", "u4", "u5"}});
  }
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Result<std::vector<User>> got = users_->QueryUserByFilter(ctx_, tc.filter, {});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_THAT(Ids(*got), ::testing::UnorderedElementsAreArray(tc.want));
    // The count must agree with the query for every filter, including the doubled row of a user
    // linked to two groups.
    Result<int64_t> n = users_->CountUserByFilter(ctx_, tc.filter);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(*n, static_cast<int64_t>(tc.want.size()));
  }

  // Pages in creation order.
  Result<std::vector<User>> page = users_->QueryUserByFilter(ctx_, {}, {.Offset = 2, .Limit = 3});
  ASSERT_TRUE(page.has_value());
  EXPECT_THAT(Ids(*page), ElementsAre("u2", "u3", "u4"));
  // An offset near the end returns whatever is left, here one user, rather than an error.
  page = users_->QueryUserByFilter(ctx_, {}, {.Offset = 5, .Limit = 10});
  ASSERT_TRUE(page.has_value());
  EXPECT_THAT(Ids(*page), ElementsAre("u5"));

  // The filtered query reads the authentication source of the password rows; a second source
  // gives the user a second row.
  Exec(
      "INSERT INTO terminal_user_authorization(uid, auth_source, passwd) VALUES ('user0', "
      "'ldap', 'x'), ('user0', 'local', 'y')");
  entity::UserFilter one;
  one.FileterUid = std::vector<std::string>{"outer-user0"};
  Result<std::vector<User>> twice = users_->QueryUserByFilter(ctx_, one, {});
  ASSERT_TRUE(twice.has_value());
  ASSERT_EQ(twice->size(), 2u);
  EXPECT_THAT((std::vector<std::string>{(*twice)[0].Authentication.AuthSource,
                                        (*twice)[1].Authentication.AuthSource}),
              UnorderedElementsAre("ldap", "local"));
  EXPECT_EQ(*users_->CountUserByFilter(ctx_, one), 2);
}

TEST_P(UserStoreTest, RemoveDeletesThePasswordThenTheUser) {
  User u = FullUser("u1", "alice");
  u.UserEncryption = Enc("md5", "d");
  MustSave(u);
  MustSave(FullUser("u2", "bob"));
  // The other account's password must survive, which shows removal deletes only the rows of the
  // removed user's account.
  Exec(
      "INSERT INTO terminal_user_authorization(uid, auth_source, passwd) VALUES ('bob', 'a', "
      "'x')");

  // Only the id is given, yet alice's password rows go too, so Remove finds the account from the
  // id.
  ASSERT_TRUE(users_->Remove(ctx_, UserWithId("u1")).ok());
  EXPECT_EQ(Count("SELECT count(1) FROM terminal_user WHERE id = 'u1'"), 0);
  EXPECT_EQ(Count("SELECT count(1) FROM terminal_user_authorization WHERE uid = 'alice'"), 0);
  EXPECT_EQ(Count("SELECT count(1) FROM terminal_user_authorization WHERE uid = 'bob'"), 1);
  // A removal that finds its rows logs no warning about them.
  EXPECT_FALSE(Logged("warn", "delete terminal user authorization succeed, but no rows affected"));

  // Already gone: two warnings, still a success.
  ASSERT_TRUE(users_->Remove(ctx_, UserWithId("u1")).ok());
  EXPECT_TRUE(Logged("warn", "delete terminal user authorization succeed, but no rows affected"));
  EXPECT_TRUE(Logged("warn", "execute sql to remove user succeed but no rows affected"));
  EXPECT_EQ(Count("SELECT count(1) FROM terminal_user"), 1);
}

TEST_P(UserStoreTest, UpdateUserStatusChangesOnlyTheListedAccounts) {
  for (const char* account : {"a", "b", "c"})
    MustSave(FullUser(std::string("id-") + account, account));
  // Unknown accounts in the list are ignored when other accounts match.
  ASSERT_TRUE(users_->UpdateUserStatus(ctx_, {"a", "c", "nobody"}, false).ok());
  EXPECT_EQ(Count("SELECT count(1) FROM terminal_user WHERE is_enabled = 0"), 2);
  // Accounts are matched on the uid column.
  EXPECT_EQ(Count("SELECT count(1) FROM terminal_user WHERE is_enabled = 0 AND uid IN ('a','c')"),
            2);
  // An empty list changes nothing and succeeds.
  ASSERT_TRUE(users_->UpdateUserStatus(ctx_, {}, true).ok());
  EXPECT_EQ(Count("SELECT count(1) FROM terminal_user WHERE is_enabled = 0"), 2);
  // Nothing to change: a warning, not a failure.
  ASSERT_TRUE(users_->UpdateUserStatus(ctx_, {"nobody"}, true).ok());
  EXPECT_TRUE(Logged("warn", "update terminal_user is_enabled failed: no affected rows"));
  ASSERT_TRUE(users_->UpdateUserStatus(ctx_, {"a"}, true).ok());
  EXPECT_EQ(Count("SELECT is_enabled FROM terminal_user WHERE uid = 'a'"), 1);
}

// The answer to the statement that commits a status change (the update itself for a short list,
// the commit of the unit of work for a list longer than one statement takes) held on the way
// back past the read time-out, by a relay in front of the server: the change is done, so its
// failure and the store's line say that its outcome is unknown, never that it failed.
TEST(UserStatusOutcomeTest, AChangeWhoseCommitIsGivenUpOnIsOfUnknownOutcome) {
  // Not parameterised: it builds its own pool from the database's config, aimed at the relay's
  // port.
  test::TestDatabase* tdb = test::TestDatabase::Get("portix_dbtest_user");
  ASSERT_NE(tdb, nullptr);
  struct Case {
    std::string name;
    std::string held;  // the statement whose answer the relay holds
    size_t accounts;   // how many accounts the request lists
    std::string line;  // the store's error line
    std::string says;  // what the failure says
  };
  // One account makes one UPDATE whose answer is held. 1001 accounts are more than one statement
  // takes, so the change runs as a unit of work and the COMMIT's answer is held. That case has no
  // store line to look for, only the failure's text.
  const Case cases[] = {
      {"one statement", "UPDATE terminal_user", 1,
       "update terminal_user is_enabled outcome unknown", "its outcome is unknown"},
      {"a list longer than one statement takes", "COMMIT", 1001, "",
       "commit database transaction outcome unknown"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(tdb->Reset().ok());
    // The relay sits in front of the server's port; the test needs a port it listens on.
    test::Mysql80Relay relay(tdb->Config().Port);
    ASSERT_NE(relay.port(), 0);
    // Answers to the held statement are kept back for 5 s, longer than the 1 s read time-out given
    // to the pool below. The client therefore gives up while the server has already done the work.
    relay.HoldAnswersTo(tc.held, 5s);
    const db::Config c = test::ThroughPort(tdb->Config(), relay.port(), 1s);
    Result<std::shared_ptr<db::DB>> pool = db::NewDatabase(&c);
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    ASSERT_TRUE((*pool)->ExecContext(
        Context(), "INSERT INTO terminal_user (id, uid, is_enabled) VALUES ('u1', 'ann', 1)"));
    logger::TestLogger logs = logger::NewTestLogger(logger::Level::kDebug);
    RepositoryBuildParameter p;
    p.DatabaseClient = *pool;
    p.Logger = logs.logger;
    std::shared_ptr<repository::UserRepository> users = NewUserRepository(p).value();
    // Pads the list with accounts a1, a2 and so on up to tc.accounts; only "ann" exists.
    std::vector<std::string> accounts = {"ann"};
    while (accounts.size() < tc.accounts) accounts.push_back(fmt::format("a{}", accounts.size()));

    ::testing::internal::CaptureStderr();
    const Error err = users->UpdateUserStatus(Context(), accounts, false);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(err.ok());
    EXPECT_GE(relay.held(), 1);
    // The error carries ErrOutcomeUnknown and its text never says "failed", because the change may
    // well have been made.
    EXPECT_TRUE(Is(err, db::ErrOutcomeUnknown)) << err.message();
    EXPECT_THAT(err.message(), HasSubstr(tc.says));
    EXPECT_THAT(err.message(), Not(HasSubstr("failed")));
    EXPECT_THAT(logged, HasSubstr("outcome is unknown")) << logged;
    bool line = false;
    // No line may say the change failed, and a line containing tc.line must appear exactly when
    // the case expects one.
    for (const std::string& l : logs.sink->Lines()) {
      EXPECT_THAT(l, Not(HasSubstr("is_enabled failed"))) << l;
      line = line || (!tc.line.empty() && l.find(tc.line) != std::string::npos);
    }
    EXPECT_EQ(line, !tc.line.empty());
    // The change was done all the same.
    Result<std::shared_ptr<db::DB>> direct = tdb->Open();
    ASSERT_TRUE(direct.has_value());
    int64_t enabled = -1;
    db::Dest d[] = {&enabled};
    ASSERT_TRUE(
        (*direct)
            ->QueryRowxContext(Context(), "SELECT is_enabled FROM terminal_user WHERE uid = 'ann'")
            .Scan(d)
            .ok());
    EXPECT_EQ(enabled, 0);
  }
}

TEST_P(UserStoreTest, LongAccountListsChangeAsOneUnit) {
  constexpr int kAccounts = 2500;
  // seq_1_to_2500 yields the rows 1 to 2500 in one statement, giving ids m1 and on and accounts
  // many-1 to many-2500.
  Exec(
      fmt::format("INSERT INTO terminal_user (id, uid, is_enabled) SELECT CONCAT('m', seq), "
                  "CONCAT('many-', seq), 1 FROM seq_1_to_{}",
                  kAccounts));
  std::vector<std::string> accounts;
  for (int i = 1; i <= kAccounts; ++i) accounts.push_back(fmt::format("many-{}", i));
  // An account in the middle of the list refuses the change: nothing changes, also not the
  // accounts before it.
  Exec(
      "CREATE TRIGGER refuse_one BEFORE UPDATE ON terminal_user FOR EACH ROW "
      "IF NEW.uid = 'many-1500' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; "
      "END IF");
  // Drops the trigger on every exit from the test, so a failed assertion cannot leave it refusing
  // updates in later tests.
  struct DropTrigger {
    db::DB& db;
    ~DropTrigger() { (void)db.ExecContext(Context(), "DROP TRIGGER IF EXISTS refuse_one"); }
  } drop{*db_};
  // 2500 accounts are more than one statement takes, so the change runs as one unit of work. The
  // refusal at many-1500 rolls back the earlier part too, leaving no account disabled.
  Error err = users_->UpdateUserStatus(ctx_, accounts, false);
  EXPECT_TRUE(Is(err, ErrCode::kDatabaseOperatorError)) << err.message();
  EXPECT_THAT(err.message(), HasSubstr("refused"));
  EXPECT_EQ(Count("SELECT count(1) FROM terminal_user WHERE is_enabled = 0"), 0);

  Exec("DROP TRIGGER refuse_one");
  err = users_->UpdateUserStatus(ctx_, accounts, false);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(Count("SELECT count(1) FROM terminal_user WHERE is_enabled = 0"), kAccounts);

  // Inside the caller's transaction the change is the caller's to commit or roll back.
  Result<std::shared_ptr<db::Tx>> tx = db_->BeginTxx(ctx_);
  ASSERT_TRUE(tx.has_value()) << tx.error().message();
  ASSERT_TRUE(users_->UseTransaction(*tx)->UpdateUserStatus(ctx_, accounts, true).ok());
  ASSERT_TRUE((*tx)->Rollback().ok());
  EXPECT_EQ(Count("SELECT count(1) FROM terminal_user WHERE is_enabled = 0"), kAccounts);
}

TEST_P(UserStoreTest, BatchReadsOfMoreKeysThanOneStatementTakes) {
  MustSave(FullUser("u1", "alice"));
  MustSave(FullUser("u2", "bob"));
  MustSave(FullUser("u3", "carol"));
  // 66,000 keys, more than a statement's 65,535 placeholders; the stored ones far apart.
  auto keys = [](std::string first, std::string middle, std::string last) {
    std::vector<std::string> out;
    for (int i = 0; i < 66000; ++i) out.push_back(fmt::format("missing-{}", i));
    out[0] = std::move(first);
    out[33000] = std::move(middle);
    out.back() = std::move(last);
    return out;
  };
  Result<std::vector<User>> by_id = users_->BatchGetUserById(ctx_, keys("u3", "u1", "u2"));
  ASSERT_TRUE(by_id.has_value()) << by_id.error().message();
  EXPECT_THAT(Ids(*by_id), UnorderedElementsAre("u1", "u2", "u3"));

  auto by_outer =
      users_->BatchGetUserByOuterId(ctx_, keys("outer-alice", "outer-bob", "outer-carol"));
  ASSERT_TRUE(by_outer.has_value()) << by_outer.error().message();
  ASSERT_EQ(by_outer->size(), 3u);
  EXPECT_EQ(by_outer->at("outer-carol").ID, "u3");

  auto by_account = users_->BatchGetUserByAccount(ctx_, keys("alice", "bob", "carol"));
  ASSERT_TRUE(by_account.has_value()) << by_account.error().message();
  ASSERT_EQ(by_account->size(), 3u);
  EXPECT_EQ(by_account->at("u2").UserAccount, "bob");
}

TEST_P(UserStoreTest, RoleLinksAndDomainAdmin) {
  MustSave(FullUser("u1", "alice"));
  // The relationship id "not stored" is not written; each call stores the user subject u1 with one
  // role.
  for (const char* role : {"7", "12"}) {
    ASSERT_TRUE(users_
                    ->CreateUserRoleGroupRelationship(
                        ctx_,
                        entity::UserRoleGroupRelationship{
                            "not stored", entity::kRoleGroupRelationSubjectUser, "u1", role})
                    .ok());
  }
  // The user subject kind is stored as subject_type 1.
  EXPECT_EQ(Count("SELECT count(1) FROM terminal_user_role_relations WHERE subject_type = 1 AND "
                  "subject_id = 'u1'"),
            2);
  // GetDomainAdmin returns the linked role ids as numbers.
  Result<std::vector<int64_t>> roles = users_->GetDomainAdmin(ctx_, UserWithId("u1"));
  ASSERT_TRUE(roles.has_value()) << roles.error().message();
  EXPECT_THAT(*roles, UnorderedElementsAre(7, 12));
  // A user with no links gives an empty list, not an error.
  roles = users_->GetDomainAdmin(ctx_, UserWithId("nobody"));
  ASSERT_TRUE(roles.has_value());
  EXPECT_THAT(*roles, IsEmpty());
}

TEST_P(UserStoreTest, UidNumberRecords) {
  // The counter row comes with the fixtures.
  Result<repository::UidNumberRecord> counter = users_->GetUidNumberRecord(ctx_, "0");
  ASSERT_TRUE(counter.has_value()) << counter.error().message();
  EXPECT_EQ(counter->NextUidNumber, "200000");

  ASSERT_TRUE(users_->CreateUidNumberRecord(ctx_, "alice", "200000").ok());
  ASSERT_TRUE(users_->UpdateUidNumberRecord(ctx_, "0", "200001").ok());
  // The schema gives next_uid_number a value, so a key once handed out is found again.
  Result<repository::UidNumberRecord> alice = users_->GetUidNumberRecord(ctx_, "alice");
  ASSERT_TRUE(alice.has_value()) << alice.error().message();
  EXPECT_EQ(alice->UidNumber, "200000");
  EXPECT_EQ(users_->GetUidNumberRecord(ctx_, "0")->NextUidNumber, "200001");

  struct Case {
    std::string name;
    Error err;
    std::string text;
  };
  // Both calls run while the vector is built. A duplicate key on create, and an update that
  // matches no row, each become kDatabaseOperatorError with the prefixes shown.
  const std::vector<Case> cases = {
      {"duplicate key", users_->CreateUidNumberRecord(ctx_, "alice", "1"),
       CodeText(ErrCode::kDatabaseOperatorError) + " create uidnumber record failed "},
      {"missing row", users_->UpdateUidNumberRecord(ctx_, "nobody", "5"),
       CodeText(ErrCode::kDatabaseOperatorError) +
           " update uidnumber record but no rows affected: sql execute but no rows affected"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_TRUE(Is(tc.err, ErrCode::kDatabaseOperatorError));
    EXPECT_THAT(tc.err.message(), ::testing::StartsWith(tc.text));
  }

  // A missing key: the database's no-rows error itself, without a code.
  Result<repository::UidNumberRecord> missing = users_->GetUidNumberRecord(ctx_, "nobody");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), db::ErrNoRows));
  EXPECT_EQ(entity::FindErrCode(missing.error()), nullptr);

  // A NULL column: its own error naming the key.
  Exec(
      "INSERT INTO uid_number_recorder(uid, uid_number, next_uid_number) VALUES ('half', NULL, "
      "'1')");
  Result<repository::UidNumberRecord> half = users_->GetUidNumberRecord(ctx_, "half");
  ASSERT_FALSE(half.has_value());
  EXPECT_EQ(half.error().message(), "no rows in uidnumber record half");
  EXPECT_TRUE(Logged("info", "no rows in uidnumber record"));
}

TEST_P(UserStoreTest, UidNumberRecordForUpdateLocksTheRow) {
  Result<std::shared_ptr<db::Tx>> first = db_->BeginTxx(ctx_);
  Result<std::shared_ptr<db::Tx>> second = db_->BeginTxx(ctx_);
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Two repositories, each bound to its own Tx, so their statements run on separate connections.
  auto in_first = users_->UseTransaction(*first);
  auto in_second = users_->UseTransaction(*second);

  // The first Tx locks the counter row and reads the number it will hand out.
  Result<repository::UidNumberRecord> locked = in_first->GetUidNumberRecordForUpdate(ctx_, "0");
  ASSERT_TRUE(locked.has_value()) << locked.error().message();
  EXPECT_EQ(locked->NextUidNumber, "200000");

  // While the first unit of work holds the row, the second cannot lock it.
  ASSERT_TRUE((*second)->ExecContext(ctx_, "SET SESSION innodb_lock_wait_timeout = 1").has_value());
  Result<repository::UidNumberRecord> blocked = in_second->GetUidNumberRecordForUpdate(ctx_, "0");
  EXPECT_FALSE(blocked.has_value());
  // A plain read does not wait for the lock.
  EXPECT_TRUE(users_->GetUidNumberRecord(ctx_, "0").has_value());

  // The first Tx advances the counter and commits, and the second is rolled back, so the third
  // read sees the committed value.
  ASSERT_TRUE(in_first->UpdateUidNumberRecord(ctx_, "0", "200001").ok());
  ASSERT_TRUE((*first)->Commit().ok());
  ASSERT_TRUE((*second)->Rollback().ok());

  Result<std::shared_ptr<db::Tx>> third = db_->BeginTxx(ctx_);
  ASSERT_TRUE(third.has_value());
  locked = users_->UseTransaction(*third)->GetUidNumberRecordForUpdate(ctx_, "0");
  ASSERT_TRUE(locked.has_value()) << locked.error().message();
  EXPECT_EQ(locked->NextUidNumber, "200001");
  ASSERT_TRUE((*third)->Commit().ok());
}

TEST_P(UserStoreTest, ConcurrentAllocationsHandOutDistinctNumbers) {
  // Each allocation is one unit of work: lock the counter row, record the key with the
  // counter's number, advance the counter.
  constexpr int kThreads = 4;
  constexpr int kPerThread = 8;
  // One slot per thread, written only by that thread, so the slots need no locking; an empty slot
  // means all of that thread's allocations went through.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Result<std::shared_ptr<db::Tx>> tx = db_->BeginTxx(ctx_);
        if (!tx) {
          failures[t] = tx.error().message();
          return;
        }
        auto bound = users_->UseTransaction(*tx);
        Result<repository::UidNumberRecord> counter = bound->GetUidNumberRecordForUpdate(ctx_, "0");
        // err stays empty only when the lock succeeded, and the steps below run only while err is
        // empty, so counter is dereferenced only on success.
        Error err = counter ? Error() : counter.error();
        const std::string key = "k" + std::to_string(t) + "-" + std::to_string(i);
        if (!err) err = bound->CreateUidNumberRecord(ctx_, key, counter->NextUidNumber);
        if (!err) {
          // Parses the locked number and adds one, e.g. "200005" becomes "200006".
          err = bound->UpdateUidNumberRecord(
              ctx_, "0", std::to_string(std::stoll(counter->NextUidNumber) + 1));
        }
        // On any failure the rollback releases the lock so the other threads can go on, and this
        // thread stops.
        if (err) {
          (void)(*tx)->Rollback();
          failures[t] = err.message();
          return;
        }
        if (Error c = (*tx)->Commit()) {
          failures[t] = c.message();
          return;
        }
      }
    });
  }
  // All threads are joined before any check reads the slots or the table.
  for (std::thread& th : threads) th.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  constexpr int kTotal = kThreads * kPerThread;
  // 32 allocations give 32 distinct numbers and the counter ends at 200032, so no two units of
  // work read the same counter value.
  EXPECT_EQ(Count("SELECT count(DISTINCT uid_number) FROM uid_number_recorder WHERE uid <> '0'"),
            kTotal);
  EXPECT_EQ(users_->GetUidNumberRecord(ctx_, "0")->NextUidNumber, std::to_string(200000 + kTotal));
}

TEST_P(UserStoreTest, NextOsUidNumber) {
  // With no uid numbers stored, the number given, 1000, comes back as text together with false.
  EXPECT_EQ(users_->NextOsUidNumber(ctx_, 1000), std::make_pair(std::string("1000"), false));
  Exec(
      "INSERT INTO terminal_user(id, ds_name, uid_number) VALUES ('a', 'ds', '9'), ('b', 'ds', "
      "'10'), ('c', 'ds', NULL)");
  // Compared as numbers: 10 is above 9.
  EXPECT_EQ(users_->NextOsUidNumber(ctx_, 1000), std::make_pair(std::string("11"), true));
}

TEST_P(UserStoreTest, TransactionBoundCopiesRollBack) {
  Result<std::shared_ptr<db::Tx>> tx = db_->BeginTxx(ctx_);
  ASSERT_TRUE(tx.has_value());
  auto bound = users_->UseTransaction(*tx);
  // The outside save goes through the unbound repository, so it does not depend on the Tx.
  MustSave(FullUser("outside", "outside"));
  ASSERT_TRUE(bound->Save(ctx_, FullUser("inside", "inside")).ok());
  EXPECT_TRUE(bound->GetById(ctx_, "inside").has_value());
  // Rolling back removes the inside user, while the outside user stays stored.
  ASSERT_TRUE((*tx)->Rollback().ok());
  EXPECT_TRUE(Is(users_->GetById(ctx_, "inside").error(), ErrCode::kUserNotExists));
  EXPECT_TRUE(users_->GetById(ctx_, "outside").has_value());
  // Log lines of the bound repository carry inTransaction true along with the repository and
  // method names; at least one Save line must have all three.
  bool marked = false;
  for (const std::string& line : logs_.sink->Lines()) {
    marked = marked || (line.find("\"inTransaction\":true") != std::string::npos &&
                        line.find("\"repository\":\"UserRepository\"") != std::string::npos &&
                        line.find("\"method\":\"Save\"") != std::string::npos);
  }
  EXPECT_TRUE(marked);
}

// Each UserStoreTest case runs once per driver that DatabaseDrivers returns, and DriverName names
// the instances.
INSTANTIATE_TEST_SUITE_P(Drivers, UserStoreTest, test::DatabaseDrivers(), test::DriverName);

// The role-group cache lives in Redis; the table behind it is read through "mysql".
class RoleGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tdb_ = test::TestDatabase::Get("portix_dbtest_user");
    ASSERT_NE(tdb_, nullptr);
    ASSERT_TRUE(tdb_->Reset().ok());
    // Always the "mysql" driver here, because these tests exercise the cache, not the drivers.
    db_ = tdb_->Open("mysql").value();
    // The Redis address comes from the environment; an empty value stops the test.
    const std::string addr = test::RequireEnv("PORTIX_TEST_REDIS_ADDR");
    ASSERT_FALSE(addr.empty());
    cache::Config cfg;
    cfg.host = addr;
    cfg.timeout = 2s;
    Result<std::shared_ptr<cache::RedisCache>> client = cache::NewRedisClient(cfg);
    ASSERT_TRUE(client.has_value()) << client.error().message();
    redis_ = *client;
    // The process id in the prefix keeps concurrent runs from sharing cache keys.
    prefix_ = "portix-userstore-" + std::to_string(::getpid()) + "-";
    logs_ = logger::NewTestLogger(logger::Level::kDebug);
    RepositoryBuildParameter p;
    p.DatabaseClient = db_;
    p.RedisClient = redis_;
    p.Logger = logs_.logger;
    users_ = NewUserRepository(p).value();
  }
  void TearDown() override {
    // SetUp may have stopped before the client existed; otherwise every key that Role handed out
    // is deleted.
    if (redis_ == nullptr) return;
    for (const std::string& k : keys_) (void)redis_->Del(ctx_, k);
    (void)redis_->Close();
  }

  // A role name of this process, its cache key forgotten after the test.
  std::string Role(std::string_view name) {
    std::string role = prefix_ + std::string(name);
    // The cache key is the role name with "RoleId" appended. Deleting it first makes each test
    // start with a cache miss.
    keys_.push_back(role + "RoleId");
    (void)redis_->Del(ctx_, keys_.back());
    return role;
  }

  Context ctx_;
  test::TestDatabase* tdb_ = nullptr;
  std::shared_ptr<db::DB> db_;
  std::shared_ptr<cache::RedisCache> redis_;
  std::string prefix_;
  std::vector<std::string> keys_;
  logger::TestLogger logs_;
  std::shared_ptr<repository::UserRepository> users_;
};

TEST_F(RoleGroupTest, ReadsThroughTheCache) {
  const std::string admin = Role("admin");
  ASSERT_TRUE(
      db_->ExecContext(ctx_, "INSERT INTO terminal_user_role(id, name) VALUES ('r1', ?)", {admin})
          .has_value());

  // A miss reads the table and caches the id for 30 s.
  Result<entity::RoleGroup> role = users_->GetRoleGroupByName(ctx_, admin);
  ASSERT_TRUE(role.has_value()) << role.error().message();
  EXPECT_EQ(role->Id, "r1");
  EXPECT_EQ(role->Name, admin);
  EXPECT_EQ(redis_->Get(ctx_, admin + "RoleId").value_or(""), "r1");
  Result<cache::Reply> ttl = redis_->Do(ctx_, {"TTL", admin + "RoleId"});
  ASSERT_TRUE(ttl.has_value());
  EXPECT_GT(ttl->integer, 0);
  EXPECT_LE(ttl->integer, 30);

  // A hit answers from the cache without the table.
  ASSERT_TRUE(redis_->Set(ctx_, admin + "RoleId", "cached", 30s).ok());
  role = users_->GetRoleGroupByName(ctx_, admin);
  ASSERT_TRUE(role.has_value());
  EXPECT_EQ(role->Id, "cached");
  EXPECT_EQ(role->Name, admin);

  // A cached empty value counts as a miss.
  ASSERT_TRUE(redis_->Set(ctx_, admin + "RoleId", "", 30s).ok());
  role = users_->GetRoleGroupByName(ctx_, admin);
  ASSERT_TRUE(role.has_value());
  EXPECT_EQ(role->Id, "r1");
}

TEST_F(RoleGroupTest, MissingRoleWrapsTheDatabaseCodeAndCachesNothing) {
  const std::string ghost = Role("ghost");
  // A missing role gives kDatabaseOperatorError with "not exist:" before the code's text, and
  // nothing is cached, so the key reads as Redis nil.
  Result<entity::RoleGroup> role = users_->GetRoleGroupByName(ctx_, ghost);
  ASSERT_FALSE(role.has_value());
  EXPECT_TRUE(Is(role.error(), ErrCode::kDatabaseOperatorError));
  EXPECT_EQ(role.error().message(), "not exist:" + CodeText(ErrCode::kDatabaseOperatorError));
  EXPECT_TRUE(Is(redis_->Get(ctx_, ghost + "RoleId").error(), cache::kRedisNil));
}

TEST_F(RoleGroupTest, UnreachableCacheFallsBackToTheTable) {
  const std::string admin = Role("admin");
  ASSERT_TRUE(
      db_->ExecContext(ctx_, "INSERT INTO terminal_user_role(id, name) VALUES ('r9', ?)", {admin})
          .has_value());
  // A client that was closed fails every command: the table still answers.
  cache::Config cfg;
  cfg.host = test::RequireEnv("PORTIX_TEST_REDIS_ADDR");
  std::shared_ptr<cache::RedisCache> closed = cache::NewRedisClient(cfg).value();
  ASSERT_TRUE(closed->Close().ok());
  RepositoryBuildParameter p;
  p.DatabaseClient = db_;
  p.RedisClient = closed;
  p.Logger = logs_.logger;
  Result<entity::RoleGroup> role = NewUserRepository(p).value()->GetRoleGroupByName(ctx_, admin);
  ASSERT_TRUE(role.has_value()) << role.error().message();
  EXPECT_EQ(role->Id, "r9");
}

}  // namespace
}  // namespace portix::infra
