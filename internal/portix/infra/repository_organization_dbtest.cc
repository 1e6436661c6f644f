/*
 * Database tests for the organization repository and its counter repository, run once for each
 * database driver. SetUp resets a shared test database, opens it through the driver under test and
 * builds both repositories over that one handle, with a logger whose lines the tests read back.
 * The fixture's helpers build organizations with predictable fields and rising creation times,
 * save them with path ids taken from their paths, read single values with raw SQL, and check each
 * filter against both the list read and the count read. Transaction tests begin a transaction on
 * the raw handle and bind the repositories to it with UseTransaction.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core-framework/middleware/database/database.h"
#include "internal/portix/entity/err_code.h"
#include "internal/portix/infra/repository_organization.h"
#include "internal/portix/infra/repository_organization_sum_relationship.h"
#include "test/support/counter_update_log.h"
#include "test/support/database_drivers.h"
#include "test/support/test_database.h"

namespace portix::infra {
namespace {

namespace db = framework::database;
using entity::ErrCode;
using entity::Organization;
using entity::OrganizationSumRelationship;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Only the id and the organization id are set; the counters keep their defaults, which the tests
// expect to read back as zero.
OrganizationSumRelationship Sum(std::string id, std::string organization_id) {
  OrganizationSumRelationship r;
  r.ID = std::move(id);
  r.OrganizationId = std::move(organization_id);
  return r;
}

// The store's suites run through the "mysql" driver and through the ODBC layer.
class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Reset runs before Open so every test starts from the same rows: the tests expect a root
  // organization with id "1", path ",1" and path id 1, plus one counter row. A failed ASSERT here
  // ends the test before its body runs.
  void SetUp() override {
    tdb_ = test::TestDatabase::Get("portix_dbtest_infra");
    ASSERT_NE(tdb_, nullptr);
    ASSERT_TRUE(tdb_->Reset().ok());
    Result<std::shared_ptr<db::DB>> opened = tdb_->Open(GetParam());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    db_ = *opened;
    logs_ = logger::NewTestLogger(logger::Level::kDebug);
    RepositoryBuildParameter p;
    p.DatabaseClient = db_;
    p.Logger = logs_.logger;
    orgs_ = NewOrganizationRepository(p).value();
    sums_ = NewOrganizationSumRelationshipRepository(p).value();
  }

  // Org("10", ",1,0") gives outer id "outer-10", name "name-10", full name "full 10", cn "cn-10"
  // and parent "1". Its path id is left unset, so callers or SaveAll must set it.
  Organization Org(std::string id, std::string path, std::string parent = "1") {
    Organization o;
    o.ID = std::move(id);
    o.OuterID = "outer-" + o.ID;
    o.Name = "name-" + o.ID;
    o.FullName = "full " + o.ID;
    o.Path = entity::OrganizationPath(std::move(path));
    o.ParentId = std::move(parent);
    o.CreateByUserId = "7";
    o.CreateByUsername = "admin";
    o.CN = "cn-" + o.ID;
    o.Comment = "";
    // Each call adds one second to the base time through seq_, so within a test the first
    // organization is created at the base time and each later one a second after the one before.
    // The paging and "created within" cases depend on this order.
    o.CreateAt = SystemTime(std::chrono::seconds(1714523400) + std::chrono::seconds(seq_++));
    o.UpdateAt = o.CreateAt;
    return o;
  }

  // Saves organizations whose path ids are taken from their paths' last ids.
  void SaveAll(const std::vector<Organization>& list) {
    for (const Organization& o : list) {
      // A copy is saved, so the caller's list keeps its own path ids. For the path ",1,5,9",
      // PathIds yields 1, 5 and 9, and the saved path id is 9.
      Organization copy = o;
      const auto [ids, err] = copy.Path.PathIds();
      // An ASSERT inside this void helper only leaves the helper; the calling test goes on to its
      // next line.
      ASSERT_TRUE(err.ok());
      copy.PathId = ids.back();
      ASSERT_TRUE(orgs_->Save(ctx_, copy).ok());
    }
  }

  int64_t Count(std::string_view sql, std::initializer_list<db::Value> args) {
    // Starts at -1, so a scan that fails shows up as an impossible count rather than as zero. The
    // same helper also reads a single counter column, not only count(1).
    int64_t n = -1;
    db::Dest d[] = {&n};
    db::Row row = db_->QueryRowxContext(ctx_, sql, args);
    EXPECT_TRUE(row.Scan(d).ok());
    return n;
  }

  // Keeps the order of the list, so paged results can be compared in order.
  static std::vector<std::string> Ids(const std::vector<Organization>& list) {
    std::vector<std::string> ids;
    for (const Organization& o : list) ids.push_back(o.ID);
    return ids;
  }

  // A filter, made by `edit` from an empty one, and the ids it must select.
  struct FilterCase {
    std::string name;
    std::function<void(entity::OrganizationFilter&)> edit;
    std::vector<std::string> want;
  };

  // Each case's filter selects exactly its ids, and counts as many.
  void ExpectFiltered(const std::vector<FilterCase>& cases) {
    for (const FilterCase& tc : cases) {
      SCOPED_TRACE(tc.name);
      ExpectFiltered(tc);
    }
  }

  // One case on its own, so that a failed ASSERT ends only that case.
  void ExpectFiltered(const FilterCase& tc) {
    entity::OrganizationFilter filter;
    tc.edit(filter);
    // The paging is left empty, so every matching row should come back. The ids are compared
    // without regard to order because no order is asserted for unpaged reads.
    Result<std::vector<Organization>> got = orgs_->QueryOrganizationByFilter(ctx_, filter, {});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_THAT(Ids(*got), UnorderedElementsAreArray(tc.want));
    // The count read takes the same filter and must agree with the number of ids the case expects,
    // so the list query and the count query cannot drift apart.
    Result<int64_t> n = orgs_->CountOrganizationByFilter(ctx_, filter);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(*n, static_cast<int64_t>(tc.want.size()));
  }

  Context ctx_;
  // Points to the database that TestDatabase::Get hands out; the fixture does not own it.
  test::TestDatabase* tdb_ = nullptr;
  std::shared_ptr<db::DB> db_;
  logger::TestLogger logs_;
  std::shared_ptr<repository::OrganizationRepository> orgs_;
  std::shared_ptr<repository::OrganizationSumRelationshipRepository> sums_;
  // gtest builds a new fixture for each test, so creation times restart at the base time in every
  // test.
  int seq_ = 0;
};

TEST_P(StoreTest, SaveInsertsThenUpdatesOneRow) {
  // The path ",1,0" has two ids, and the path id is 0. The checks below show that a zero path id
  // lets the database assign one, and that Order reads back as the number of ids in the path,
  // which is 2 here.
  Organization o = Org("10", ",1,0");
  o.PathId = 0;
  o.CreateByUserId = "admin";  // not a number: written as 0, logged
  ASSERT_TRUE(orgs_->Save(ctx_, o).ok());
  Result<Organization> got = orgs_->GetById(ctx_, "10");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_GT(got->PathId, 1);  // assigned by the database
  EXPECT_EQ(got->CreateByUserId, "0");
  EXPECT_EQ(got->Order, 2);
  // Sort is never set by Org, and it reads back as 99999.
  EXPECT_EQ(got->Sort, 99999);
  EXPECT_EQ(got->OuterID, "outer-10");
  EXPECT_EQ(got->CreateAt, o.CreateAt);
  EXPECT_EQ(got->UpdateAt, o.UpdateAt);
  EXPECT_EQ(got->Comment, "");
  bool logged = false;
  // Any log line that names the field counts, whatever its level.
  for (const std::string& line : logs_.sink->Lines()) {
    logged = logged || line.find("CreateByUserId") != std::string::npos;
  }
  EXPECT_TRUE(logged);

  // The same values again: still one row, nothing inserted.
  ASSERT_TRUE(orgs_->Save(ctx_, o).ok());
  EXPECT_EQ(Count("SELECT count(1) FROM area WHERE id = ?", {"10"}), 1);

  // An update keeps outer id, path id, creator columns and cn; depth follows the path; a zero
  // update time is written as NULL and reads back as the zero time.
  Organization changed = o;
  // The four-byte emoji checks that the name column round-trips text outside the Basic
  // Multilingual Plane.
  changed.Name = "renamed 😀";
  changed.Path = entity::OrganizationPath(",1,5,9");
  changed.CreateByUserId = "99";
  changed.CN = "other";
  changed.OuterID = "other-outer";
  changed.UpdateAt = SystemTime{};
  ASSERT_TRUE(orgs_->Save(ctx_, changed).ok());
  got = orgs_->GetById(ctx_, "10");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Name, "renamed 😀");
  // The depth follows the new path ",1,5,9", so Order becomes 3. The path id stays as stored.
  EXPECT_EQ(got->Order, 3);
  // "99" is not written: the creator id keeps the "0" that the first save stored.
  EXPECT_EQ(got->CreateByUserId, "0");
  EXPECT_EQ(got->CN, "cn-10");
  EXPECT_EQ(got->OuterID, "outer-10");
  EXPECT_EQ(got->UpdateAt, SystemTime{});
  // The raw count checks that the column really holds NULL, which GetById cannot show because it
  // turns NULL into the zero time.
  EXPECT_EQ(Count("SELECT count(1) FROM area WHERE update_time IS NULL AND id = ?", {"10"}), 1);

  // An empty path has no ids, so its Order is 0.
  Organization empty_path = Org("11", "");
  ASSERT_TRUE(orgs_->Save(ctx_, empty_path).ok());
  EXPECT_EQ(orgs_->GetById(ctx_, "11")->Order, 0);
}

// A creator id that does not read as a number is stored as 0 (one out of range as the nearest
// limit), and the log line says what was wrong with the text.
TEST_P(StoreTest, CreatorIdThatIsNoNumberIsLoggedWithItsText) {
  struct Case {
    std::string creator;
    std::string stored;
    std::string logged_error;  // as the JSON log line carries it
  };
  // "12abc" and "+7" both count as not an integer, so trailing letters and a plus sign are
  // refused. A leading minus is taken as a sign, so the last case fails only on range and
  // saturates to the int64 minimum.
  const std::vector<Case> cases = {
      {"admin", "0", R"("error":"\"admin\" is not an integer")"},
      {"12abc", "0", R"("error":"\"12abc\" is not an integer")"},
      {"+7", "0", R"("error":"\"+7\" is not an integer")"},
      {"", "0", R"("error":"\"\" is not an integer")"},
      {"99999999999999999999", "9223372036854775807",
       R"("error":"\"99999999999999999999\" is out of range for a 64-bit signed integer")"},
      {"-99999999999999999999", "-9223372036854775808",
       R"("error":"\"-99999999999999999999\" is out of range for a 64-bit signed integer")"},
  };
  // Each case gets its own id, path ",1,<id>" and path id, starting at 20, so its save inserts a
  // new row instead of updating the row of the case before.
  int id = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.creator);
    Organization o = Org(std::to_string(id), fmt::format(",1,{}", id));
    o.PathId = id++;
    o.CreateByUserId = c.creator;
    // Clearing before each save keeps earlier cases' lines out, and the check below then demands
    // exactly one parse-failure line for this save.
    logs_.sink->Clear();
    ASSERT_TRUE(orgs_->Save(ctx_, o).ok());
    Result<Organization> got = orgs_->GetById(ctx_, o.ID);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->CreateByUserId, c.stored);
    std::vector<std::string> lines;
    for (const std::string& line : logs_.sink->Lines()) {
      if (line.find(R"("msg":"parse CreateByUserId to int64 failed")") != std::string::npos) {
        lines.push_back(line);
      }
    }
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(logs_.sink->Lines());
    EXPECT_THAT(lines[0], HasSubstr(c.logged_error));
  }
}

TEST_P(StoreTest, CreatesInsertAndNeverUpdate) {
  // The path id is set to 10 to match the path, so a later organization with the same path id
  // collides with this row.
  Organization o = Org("10", ",1,10");
  o.PathId = 10;
  ASSERT_TRUE(orgs_->Create(ctx_, o).ok());
  Result<Organization> got = orgs_->GetById(ctx_, "10");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Name, "name-10");
  EXPECT_EQ(got->Order, 2);
  EXPECT_EQ(got->CreateByUserId, "7");
  // This adds the second counter row, next to the one the reset left for the root. That is why
  // both tables hold two rows below.
  ASSERT_TRUE(sums_->Create(ctx_, Sum("s10", "10")).ok());

  struct Case {
    std::string name;
    std::function<Error()> create;
  };
  // Same id "10" but a different path, parent and path id, so only the id conflicts.
  Organization same_id = Org("10", ",1,5,11", "5");
  same_id.PathId = 11;
  Organization same_path_id = Org("12", ",1,10");
  same_path_id.PathId = 10;
  // The counter row reuses the stored id "s10" under another organization and nonzero counts. The
  // check below would see its counts if the row were overwritten.
  OrganizationSumRelationship counted = Sum("s10", "12");
  counted.CountOfChildOrganization = 4;
  OrganizationSumRelationship same_organization = Sum("s12", "10");
  same_organization.CountOfTerminalUser = 4;
  const Case cases[] = {
      {"an organization under a stored id", [&] { return orgs_->Create(ctx_, same_id); }},
      {"an organization under a stored path id", [&] { return orgs_->Create(ctx_, same_path_id); }},
      {"a counter row under a stored id", [&] { return sums_->Create(ctx_, counted); }},
      {"a second counter row of an organization",
       [&] { return sums_->Create(ctx_, same_organization); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.create().ok());
    // The stored row still has its original name, path, parent and path id, so a failed Create
    // leaves the row as it was and does not act as an update.
    EXPECT_EQ(Count("SELECT count(1) FROM area WHERE id = '10' AND name = 'name-10' AND path = "
                    "',1,10' AND pid = '1' AND path_id = 10",
                    {}),
              1);
    EXPECT_EQ(Count("SELECT count(1) FROM area", {}), 2);
    EXPECT_EQ(Count("SELECT count(1) FROM area_sum_relationships WHERE id = 's10' AND area_id = "
                    "'10' AND children_exists = 0 AND terminal_user_sum = 0",
                    {}),
              1);
    EXPECT_EQ(Count("SELECT count(1) FROM area_sum_relationships", {}), 2);
  }
}

TEST_P(StoreTest, SingleReadsOfMissingRowsWrapNotExists) {
  // The message wraps the not-exists error with the scan prefix, yet Is still finds the error code
  // through that wrapping.
  const std::string want = "scan query batch organization row failed: " +
                           std::string(entity::ToError(ErrCode::kOrganizationNotExists).message());
  std::vector<std::pair<std::string, Result<Organization>>> cases;
  cases.emplace_back("by id", orgs_->GetById(ctx_, "nope"));
  cases.emplace_back("by outer id", orgs_->GetByOuterId(ctx_, "nope"));
  // 424242 is only an id that no test row uses.
  cases.emplace_back("by path id", orgs_->GetByPathId(ctx_, 424242));
  for (const auto& [name, r] : cases) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), want);
    EXPECT_TRUE(Is(r.error(), ErrCode::kOrganizationNotExists));
  }
  Result<Organization> root = orgs_->GetByPathId(ctx_, 1);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->ID, "1");
  EXPECT_EQ(root->Path.str(), ",1");
  // The root's parent reads as empty text rather than as a failure.
  EXPECT_EQ(root->ParentId, "");
}

TEST_P(StoreTest, TreeReads) {
  // Creation order is 5, 9, 12, 55, 50, one second apart, and 55 and 50 sit directly under the
  // root.
  SaveAll({Org("5", ",1,5"), Org("9", ",1,5,9", "5"), Org("12", ",1,5,9,12", "9"),
           Org("55", ",1,55"), Org("50", ",1,50")});

  struct Case {
    std::string path;
    entity::Paging paging;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {",1,5", {}, {"9", "12"}},
      {",1", {}, {"5", "9", "12", "55", "50"}},
      {",1,5,9,12", {}, {}},
      {",1", {.Offset = 1, .Limit = 2}, {"9", "12"}},  // a page, oldest first
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    Result<std::vector<Organization>> got =
        orgs_->GetOrganizationByPathPrefix(ctx_, entity::OrganizationPath(tc.path), tc.paging);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Only paged reads have a promised order, so the other cases are compared as sets.
    if (tc.paging.Limit > 0) {
      EXPECT_EQ(Ids(*got), tc.want);
    } else {
      EXPECT_THAT(Ids(*got), UnorderedElementsAreArray(tc.want));
    }
  }

  // Only direct children come back; 9 and 12 sit deeper and are left out.
  Result<std::vector<Organization>> children = orgs_->GetByParentId(ctx_, "1", {});
  ASSERT_TRUE(children.has_value());
  EXPECT_THAT(Ids(*children), UnorderedElementsAre("5", "55", "50"));

  Result<std::vector<Organization>> batch =
      orgs_->BatchGetOrganizationById(ctx_, {"5", "12", "missing"});
  ASSERT_TRUE(batch.has_value());
  EXPECT_THAT(Ids(*batch), UnorderedElementsAre("5", "12"));
  EXPECT_TRUE(orgs_->BatchGetOrganizationById(ctx_, {})->empty());

  // The result maps each outer id to its organization; keys with no row are simply left out of the
  // map.
  auto by_outer = orgs_->BatchGetOrganizationByOuterId(ctx_, {"outer-9", "outer-x"});
  ASSERT_TRUE(by_outer.has_value());
  ASSERT_EQ(by_outer->size(), 1u);
  EXPECT_EQ(by_outer->at("outer-9").ID, "9");

  // The root's path id 1 is found like any other; 77 has no row, so the map holds two entries.
  auto by_path = orgs_->BatchGetOrganizationByPathId(ctx_, {1, 55, 77});
  ASSERT_TRUE(by_path.has_value());
  ASSERT_EQ(by_path->size(), 2u);
  EXPECT_EQ(by_path->at(55).ID, "55");
  EXPECT_TRUE(orgs_->BatchGetOrganizationByPathId(ctx_, {})->empty());

  // Names are given from the top of the tree down, and the organization named last is returned.
  // "name-55" is not under "name-5", so the second path is not found.
  Result<Organization> named = orgs_->GetOrganizationByNamePath(ctx_, {"name-5", "name-9"});
  ASSERT_TRUE(named.has_value()) << named.error().message();
  EXPECT_EQ(named->ID, "9");
  Result<Organization> bad = orgs_->GetOrganizationByNamePath(ctx_, {"name-5", "name-55"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "organization not exist");
  bad = orgs_->GetOrganizationByNamePath(ctx_, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "organization name path is empty");
}

TEST_P(StoreTest, ListReadsFailWholeOnARowThatDoesNotScan) {
  SaveAll({Org("5", ",1,5"), Org("6", ",1,6"), Org("7", ",1,7")});
  // The last row by id, path id, outer id and creation time holds a NULL where a read needs a
  // name: the rows before it scan, the read as a whole must fail.
  auto exec = [&](std::string_view sql) {
    // A failed statement ends only this lambda; the caller keeps running.
    Result<db::ExecResult> r = db_->ExecContext(ctx_, sql, {});
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  };
  exec("ALTER TABLE area MODIFY name VARCHAR(255) NULL");
  // The destructor runs on every exit, including an ASSERT's early return. It first replaces NULL
  // names with empty text so that the column can be made NOT NULL again.
  struct RestoreName {
    db::DB& db;
    ~RestoreName() {
      (void)db.ExecContext(Context(), "UPDATE area SET name = '' WHERE name IS NULL");
      (void)db.ExecContext(Context(), "ALTER TABLE area MODIFY name VARCHAR(255) NOT NULL");
    }
  } restore{*db_};
  exec("UPDATE area SET name = NULL WHERE id = '7'");

  const entity::Paging page{.Offset = 0, .Limit = 10};
  entity::OrganizationFilter children;
  children.Pid = {"1"};
  struct Case {
    std::string name;
    std::function<Result<size_t>()> read;
  };
  // Turns a list result or a map result into its size and passes errors through, so reads of
  // different result types fit one case signature.
  auto size_of = [](auto r) -> Result<size_t> {
    if (!r) return Fail(r.error());
    return r->size();
  };
  const Case cases[] = {
      {"children", [&] { return size_of(orgs_->GetByParentId(ctx_, "1", page)); }},
      {"descendants",
       [&] {
         return size_of(
             orgs_->GetOrganizationByPathPrefix(ctx_, entity::OrganizationPath(",1"), page));
       }},
      {"by filter",
       [&] { return size_of(orgs_->QueryOrganizationByFilter(ctx_, children, page)); }},
      {"batch by id",
       [&] {
         return size_of(orgs_->BatchGetOrganizationById(ctx_, {"5", "6", "7"}));
       }},
      {"batch by outer id",
       [&] {
         return size_of(
             orgs_->BatchGetOrganizationByOuterId(ctx_, {"outer-5", "outer-6", "outer-7"}));
       }},
      {"batch by path id",
       [&] {
         return size_of(orgs_->BatchGetOrganizationByPathId(ctx_, {5, 6, 7}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<size_t> got = c.read();
    // On an unexpected success, the message shows how many organizations were read.
    ASSERT_FALSE(got.has_value()) << *got << " organizations read";
    EXPECT_TRUE(Is(got.error(), ErrCode::kDatabaseOperatorError)) << got.error().message();
    // The failure comes from the scan of the one NULL name, so the error must be the
    // database-operator code, not a partial list.
    EXPECT_THAT(got.error().message(), HasSubstr("NULL cannot be read into a text field"));
  }
}

TEST_P(StoreTest, BatchReadsOfMoreKeysThanOneStatementTakes) {
  SaveAll({Org("5", ",1,5"), Org("9", ",1,5,9", "5"), Org("12", ",1,5,9,12", "9")});
  // 66,000 keys, more than a statement's 65,535 placeholders; the stored ones far apart.
  constexpr size_t kKeys = 66000;
  auto texts = [&](std::string prefix) {
    std::vector<std::string> out;
    for (size_t i = 0; i < kKeys; ++i) out.push_back("missing-" + std::to_string(i));
    out[0] = prefix + "12";
    out[kKeys / 2] = prefix + "5";
    out.back() = prefix + "9";
    return out;
  };
  Result<std::vector<Organization>> by_id = orgs_->BatchGetOrganizationById(ctx_, texts(""));
  ASSERT_TRUE(by_id.has_value()) << by_id.error().message();
  EXPECT_THAT(Ids(*by_id), UnorderedElementsAre("5", "9", "12"));

  auto by_outer = orgs_->BatchGetOrganizationByOuterId(ctx_, texts("outer-"));
  ASSERT_TRUE(by_outer.has_value()) << by_outer.error().message();
  ASSERT_EQ(by_outer->size(), 3u);
  EXPECT_EQ(by_outer->at("outer-9").ID, "9");

  std::vector<entity::OrganizationPathId> path_ids;
  // Path ids from 100000 up hold no rows, so only 12, 5 and 9 should be found.
  for (size_t i = 0; i < kKeys; ++i) path_ids.push_back(static_cast<int64_t>(100000 + i));
  path_ids[0] = 12;
  path_ids[kKeys / 2] = 5;
  path_ids.back() = 9;
  auto by_path = orgs_->BatchGetOrganizationByPathId(ctx_, path_ids);
  ASSERT_TRUE(by_path.has_value()) << by_path.error().message();
  ASSERT_EQ(by_path->size(), 3u);
  EXPECT_EQ(by_path->at(12).ID, "12");
}

TEST_P(StoreTest, FiltersBindTheirValues) {
  Organization quoted = Org("5", ",1,5");
  // The quote, comma and percent sign must reach the database as data and come back unchanged.
  quoted.Name = "O'Brien, 100%";
  Organization deleted = Org("6", ",1,6");
  deleted.IsDelete = 1;
  SaveAll({quoted, deleted, Org("9", ",1,5,9", "5")});

  using Filter = entity::OrganizationFilter;
  ExpectFiltered({
      {"no condition", [](Filter&) {}, {"1", "5", "6", "9"}},
      {"parents", [](Filter& f) { f.Pid = {"5"}; }, {"9"}},
      {"deleted", [](Filter& f) { f.Status = {entity::OrganizationStatus::kDeleted}; }, {"6"}},
      {"below a path", [](Filter& f) { f.Path = ",1,5"; }, {"9"}},
      {"name with quote, comma and percent",
       [](Filter& f) { f.NameFilter = "'Brien, 100%"; },
       {"5"}},
      {"text that would end the literal", [](Filter& f) { f.NameFilter = "x') OR ('1'='1"; }, {}},
      {"created within",
       [&](Filter& f) {
         // Here quoted is created at the base time T, deleted at T+1 and 9 at T+2. The bounds T+1
         // to T+2 select 6 and 9, so both bounds include their own second.
         f.FilterStartCreatedAt = quoted.CreateAt + std::chrono::seconds(1);
         f.FilterEndCreateAt = quoted.CreateAt + std::chrono::seconds(2);
       },
       {"6", "9"}},
      {"source filter is not applied",
       [](Filter& f) { f.SourceFilter = {"x"}; },
       {"1", "5", "6", "9"}},
  });
  Filter children;
  children.Pid = {"1"};
  Result<std::vector<Organization>> page =
      orgs_->QueryOrganizationByFilter(ctx_, children, {.Offset = 0, .Limit = 1});
  ASSERT_TRUE(page.has_value());
  EXPECT_THAT(Ids(*page), ElementsAre("5"));
}

TEST_P(StoreTest, LikeFiltersMatchTheirTextLiterally) {
  // Pairs of names that a wildcard or an escape character in the filter would confuse.
  const std::vector<std::pair<std::string, std::string>> named = {
      {"10", "a_b"},  {"11", "axb"}, {"12", "100%"}, {"13", "1000"},
      {"14", "a\\b"}, {"15", "ab"},  {"16", "x!y"},  {"17", "xy"},
  };
  std::vector<Organization> list;
  for (const auto& [id, name] : named) {
    Organization o = Org(id, ",1," + id);
    o.Name = name;
    list.push_back(o);
  }
  // 20 and 21 form a real subtree, so the path cases have something to find. Read as a pattern,
  // ",1,2_" would match ",1,20" and ",1,%" would match every child.
  list.push_back(Org("20", ",1,20"));
  list.push_back(Org("21", ",1,20,21", "20"));
  SaveAll(list);

  using Filter = entity::OrganizationFilter;
  ExpectFiltered({
      {"underscore", [](Filter& f) { f.NameFilter = "a_b"; }, {"10"}},
      {"percent", [](Filter& f) { f.NameFilter = "100%"; }, {"12"}},
      {"backslash", [](Filter& f) { f.NameFilter = "a\\b"; }, {"14"}},
      {"exclamation mark", [](Filter& f) { f.NameFilter = "x!y"; }, {"16"}},
      {"underscore in a path", [](Filter& f) { f.Path = ",1,2_"; }, {}},
      {"percent in a path", [](Filter& f) { f.Path = ",1,%"; }, {}},
      {"path", [](Filter& f) { f.Path = ",1,20"; }, {"21"}},
  });
}

TEST_P(StoreTest, RemovalsOfMissingRowsSucceed) {
  SaveAll({Org("5", ",1,5")});
  // The raw insert gives organization 5 an IP rule row for the first removal to delete.
  ASSERT_TRUE(db_->ExecContext(ctx_, "INSERT INTO area_ip_rules_relationships VALUES ('r', '5')")
                  .has_value());
  EXPECT_TRUE(orgs_->RemoveOrganizationIpSettingById(ctx_, "5").ok());
  EXPECT_TRUE(orgs_->Remove(ctx_, "5").ok());
  EXPECT_EQ(Count("SELECT count(1) FROM area WHERE id = ?", {"5"}), 0);
  EXPECT_EQ(Count("SELECT count(1) FROM area_ip_rules_relationships", {}), 0);
  logs_.sink->Clear();
  // The second round removes nothing yet still succeeds; each removal logs one warning, so exactly
  // two warnings are expected.
  EXPECT_TRUE(orgs_->Remove(ctx_, "5").ok());
  EXPECT_TRUE(orgs_->RemoveOrganizationIpSettingById(ctx_, "5").ok());
  const std::vector<std::string> lines = logs_.sink->Lines();
  int warnings = 0;
  for (const std::string& l : lines) {
    if (l.find("\"level\":\"warn\"") != std::string::npos &&
        l.find("no affected rows") != std::string::npos) {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 2) << ::testing::PrintToString(lines);
}

TEST_P(StoreTest, TransactionBoundCopiesRollBack) {
  Result<std::shared_ptr<db::Tx>> tx = db_->BeginTxx(ctx_);
  ASSERT_TRUE(tx.has_value());
  // The bound copies run their statements in the transaction, while orgs_ and sums_ keep using the
  // plain handle.
  auto bound_orgs = orgs_->UseTransaction(*tx);
  auto bound_sums = sums_->UseTransaction(*tx);
  // The repository it was bound from stays outside the transaction.
  ASSERT_TRUE(orgs_->Save(ctx_, Org("21", ",1,21")).ok());
  ASSERT_TRUE(bound_orgs->LockTree(ctx_, "1").ok());
  Organization o = Org("20", ",1,20");
  ASSERT_TRUE(bound_orgs->Save(ctx_, o).ok());
  ASSERT_TRUE(bound_sums->Save(ctx_, Sum("s20", "20")).ok());
  ASSERT_TRUE(bound_sums->BatchUpdateChildCountOfOrganizationByOrganizationId(ctx_, {"1"}, 1).ok());
  // The bound repository sees its own uncommitted row.
  EXPECT_TRUE(bound_orgs->GetById(ctx_, "20").has_value());
  ASSERT_TRUE((*tx)->Rollback().ok());

  EXPECT_TRUE(Is(orgs_->GetById(ctx_, "20").error(), ErrCode::kOrganizationNotExists));
  EXPECT_TRUE(sums_->GetByOrganizationId(ctx_, "20")
                  .error()
                  .SameAs(entity::ToError(ErrCode::kOrganizationNotExists)));
  // The root's child count went up by one inside the transaction and is back to 0 after the
  // rollback.
  EXPECT_EQ(sums_->GetByOrganizationId(ctx_, "1")->CountOfChildOrganization, 0);
  // Organization 21 was saved through the unbound repository, so the rollback does not touch it.
  EXPECT_TRUE(orgs_->GetById(ctx_, "21").has_value());
  // Statements after the rollback fail with the finished-transaction error.
  EXPECT_TRUE(Is(bound_orgs->Save(ctx_, o), db::ErrTxDone));
}

TEST_P(StoreTest, LockTreeSerializesUnitsOfWork) {
  Result<std::shared_ptr<db::Tx>> first = db_->BeginTxx(ctx_);
  Result<std::shared_ptr<db::Tx>> second = db_->BeginTxx(ctx_);
  ASSERT_TRUE(first.has_value() && second.has_value());
  ASSERT_TRUE(orgs_->UseTransaction(*first)->LockTree(ctx_, "1").ok());
  // The setting goes through the second transaction, so it applies to that transaction's
  // connection and its lock wait gives up after one second.
  ASSERT_TRUE((*second)->ExecContext(ctx_, "SET SESSION innodb_lock_wait_timeout = 1").has_value());
  auto waiting = orgs_->UseTransaction(*second);
  Error err = waiting->LockTree(ctx_, "1");
  // The message is the server's own, and it passes through the repository's error.
  EXPECT_THAT(err.message(), HasSubstr("Lock wait timeout exceeded"));
  ASSERT_TRUE((*first)->Commit().ok());
  // Once the first transaction commits, its lock is released and the waiting transaction gets the
  // lock.
  EXPECT_TRUE(waiting->LockTree(ctx_, "1").ok());
  ASSERT_TRUE((*second)->Rollback().ok());

  // Without a transaction, a root id with no row gives the database's no-rows error, not the
  // organization not-exists error.
  Error missing = orgs_->LockTree(ctx_, "no-root");
  EXPECT_TRUE(Is(missing, db::ErrNoRows)) << missing.message();
}

TEST_P(StoreTest, CounterRowsRoundTrip) {
  Result<OrganizationSumRelationship> none = sums_->GetByOrganizationId(ctx_, "5");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().SameAs(entity::ToError(ErrCode::kOrganizationNotExists)));

  const OrganizationSumRelationship r{.ID = "s5",
                                      .OrganizationId = "5",
                                      .CountOfChildOrganization = 2,
                                      .CountOfTerminalUser = 5,
                                      .CountOfTerminalHost = 1};
  ASSERT_TRUE(sums_->Save(ctx_, r).ok());
  Result<OrganizationSumRelationship> got = sums_->GetByOrganizationId(ctx_, "5");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->ID, "s5");
  EXPECT_EQ(got->CountOfChildOrganization, 2);
  EXPECT_EQ(got->CountOfTerminalUser, 5);
  EXPECT_EQ(got->CountOfTerminalHost, 1);
  // Saving values equal to the stored row succeeds and keeps one row for the organization.
  ASSERT_TRUE(sums_->Save(ctx_, *got).ok());  // equal to the stored row
  EXPECT_EQ(Count("SELECT count(1) FROM area_sum_relationships WHERE area_id = ?", {"5"}), 1);

  OrganizationSumRelationship changed = r;
  // The save finds the row by organization id; the new id is ignored, the counter is updated, and
  // the stored id "s5" stays.
  changed.ID = "ignored";
  changed.CountOfTerminalHost = 4;
  ASSERT_TRUE(sums_->Save(ctx_, changed).ok());
  EXPECT_EQ(sums_->GetByOrganizationId(ctx_, "5")->CountOfTerminalHost, 4);
  EXPECT_EQ(sums_->GetByOrganizationId(ctx_, "5")->ID, "s5");

  EXPECT_TRUE(sums_->Remove(ctx_, "5").ok());
  EXPECT_TRUE(sums_->Remove(ctx_, "5").ok());  // no row: a warning
  EXPECT_FALSE(sums_->GetByOrganizationId(ctx_, "5").has_value());
}

// The three counter shifts of the sum relationship store, each with the column it changes.
using ShiftFn = Error (repository::OrganizationSumRelationshipRepository::*)(
    const Context&, const std::vector<std::string>&, int64_t);
struct CounterShift {
  // The column is used both to read the counter with raw SQL and to build the expected error
  // message.
  std::string column;
  ShiftFn fn;
};
const std::vector<CounterShift> kCounterShifts = {
    {"children_exists", &repository::OrganizationSumRelationshipRepository::
                            BatchUpdateChildCountOfOrganizationByOrganizationId},
    {"terminal_user_sum", &repository::OrganizationSumRelationshipRepository::
                              BatchUpdateTerminalUserCountOfOrganizationByOrganizationId},
    {"terminal_host_sum", &repository::OrganizationSumRelationshipRepository::
                              BatchUpdateTerminalHostCountOfOrganizationByOrganizationId},
};

TEST_P(StoreTest, CounterShifts) {
  // Both rows start with every counter at zero; "b" is left out on purpose for the missing-row
  // cases.
  for (const char* id : {"a", "c"}) {
    ASSERT_TRUE(sums_->Save(ctx_, Sum(std::string("s") + id, id)).ok());
  }
  auto value = [&](const std::string& column, const char* id) {
    return Count("SELECT " + column + " FROM area_sum_relationships WHERE area_id = ?", {id});
  };
  for (const CounterShift& tc : kCounterShifts) {
    SCOPED_TRACE(tc.column);
    // An empty id list succeeds and changes nothing.
    EXPECT_TRUE(((*sums_).*tc.fn)(ctx_, {}, 1).ok());
    ASSERT_TRUE(((*sums_).*tc.fn)(ctx_, {"c", "a"}, 3).ok());
    // Worked example: a and c start at 0, +3 on both gives 3 and 3, and then -1 on a alone leaves
    // a at 2 and c at 3.
    ASSERT_TRUE(((*sums_).*tc.fn)(ctx_, {"a"}, -1).ok());
    EXPECT_EQ(value(tc.column, "a"), 2);
    EXPECT_EQ(value(tc.column, "c"), 3);

    // The second id has no counter row: the first is updated, the third is not, and the error
    // names the missing id; the caller's transaction rolls the first back.
    Result<std::shared_ptr<db::Tx>> tx = db_->BeginTxx(ctx_);
    ASSERT_TRUE(tx.has_value());
    Error err = ((*sums_->UseTransaction(*tx)).*tc.fn)(ctx_, {"a", "b", "c"}, 10);
    EXPECT_EQ(err.message(), "update area_sum_relationships " + tc.column +
                                 " by id \"b\" failed: sql execute but no rows affected");
    EXPECT_TRUE(Is(err, db::ErrNoRowsAffected));
    // Read through the plain handle, a still shows 2 because the +10 inside the transaction is not
    // committed.
    EXPECT_EQ(
        Count("SELECT " + tc.column + " FROM area_sum_relationships WHERE area_id = ?", {"a"}),
        2);  // outside the transaction
    ASSERT_TRUE((*tx)->Rollback().ok());
    EXPECT_EQ(value(tc.column, "a"), 2);
    EXPECT_EQ(value(tc.column, "c"), 3);

    // Without a transaction the +10 on a stays, making it 12. The update stops at the missing "b",
    // so c stays at 3.
    err = ((*sums_).*tc.fn)(ctx_, {"a", "b", "c"}, 10);
    EXPECT_EQ(value(tc.column, "a"), 12);
    EXPECT_EQ(value(tc.column, "c"), 3);
  }
}

TEST_P(StoreTest, CounterShiftsUpdateRowsInAscendingIdOrder) {
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_TRUE(sums_->Save(ctx_, Sum(std::string("s") + id, id)).ok());
  }
  // Every counter update, in the order the server ran them.
  test::CounterUpdateLog log(*db_);

  for (const CounterShift& tc : kCounterShifts) {
    SCOPED_TRACE(tc.column);
    log.Clear();
    // The ids are given out of order; the log shows they are updated in ascending order.
    ASSERT_TRUE(((*sums_).*tc.fn)(ctx_, {"c", "a", "b"}, 1).ok());
    EXPECT_THAT(log.Order(), ElementsAre("a", "b", "c"));
  }
}

TEST(RepositoryConstructionTest, SucceedsWhileTheDatabaseIsUnreachable) {
  db::Config c;
  // Port 1 stands for an unreachable server in this test.
  c.Port = 1;
  c.Timeout = std::chrono::seconds(2);
  Result<std::shared_ptr<db::DB>> handle = db::DB::Open("mysql", c);
  // Opening succeeds anyway, so the failure only shows up at the first query.
  ASSERT_TRUE(handle.has_value());
  RepositoryBuildParameter p;
  p.DatabaseClient = *handle;
  Result<std::shared_ptr<repository::OrganizationRepository>> orgs = NewOrganizationRepository(p);
  Result<std::shared_ptr<repository::OrganizationSumRelationshipRepository>> sums =
      NewOrganizationSumRelationshipRepository(p);
  ASSERT_TRUE(orgs.has_value() && sums.has_value());
  // The first read is where the connection is tried; it fails with the database-operator code and
  // the driver's "Can't connect" text.
  Result<Organization> got = (*orgs)->GetById(Context(), "1");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrCode::kDatabaseOperatorError));
  EXPECT_THAT(got.error().message(), HasSubstr("Can't connect"));
  EXPECT_FALSE((*sums)->GetByOrganizationId(Context(), "1").has_value());
}

// Each StoreTest runs once for every driver that DatabaseDrivers yields, and DriverName names each
// run.
INSTANTIATE_TEST_SUITE_P(Drivers, StoreTest, test::DatabaseDrivers(), test::DriverName);

}  // namespace
}  // namespace portix::infra
