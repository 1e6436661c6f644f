// The version and organization routes of the service binary against its own test database:
// answers in the envelope, and the organizations, paths and counters that the calls leave in the
// store.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "test/e2e/api_suite.h"

namespace portix::e2e::api {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Drives the version route and the organization batch-upsert route of the service binary end to
// end, with one service per suite started under the /api/v1 prefix by SetUpTestSuite. Each test
// sends batches through Upsert or UpsertOk against the shared service_ and then reads the database
// directly through store_ to compare paths, parent ids, order values, children counters and user
// and host sums with what the requests should have left. Some tests first alter rows through
// store_->Exec (deleting counter rows, blanking a path, marking a row deleted) to reach states the
// route itself does not produce, and most end by asserting that TreeFaults reports nothing. A
// separate plain test starts the binary without the application section and checks that start-up
// fails.
constexpr std::string_view kPrefix = "/api/v1";

class OrganizationApiTest : public ServiceSuite {
 protected:
  static void SetUpTestSuite() { StartService("portix_e2e_api_org", kPrefix); }

  // Sends the items as a JSON batch body, leaving the content type and time-out to Call's
  // defaults.
  static Answer Upsert(const std::vector<Item>& items) {
    return Call("PUT", service_->Url("/organizations/batch-upsert"), BatchBody(items));
  }
  // Upserts and expects every item to succeed.
  static void UpsertOk(const std::vector<Item>& items) {
    Answer a = Upsert(items);
    ASSERT_EQ(a.status, 200);
    // The whole answer must equal the success envelope with an empty data object; any item error
    // or a null data fails here. An ASSERT inside this void helper returns only from the helper,
    // so the calling test goes on after a failure.
    ASSERT_EQ(a.body, nlohmann::json::parse(R"({"code":0,"message":"Success","data":{}})"))
        << a.raw;
  }
  static StoredOrganization Org(std::string_view outer_id) {
    // A missing row records a non-fatal failure and yields a default StoredOrganization, so the
    // caller's field reads still run and fail on their own expectations.
    std::optional<StoredOrganization> o = store_->ByOuterId(outer_id);
    EXPECT_TRUE(o.has_value()) << outer_id << " not stored";
    return o.value_or(StoredOrganization{});
  }
  static StoredOrganization Root() {
    // The root is the row with id "1", the id that items name as parent_outer_id "1".
    for (StoredOrganization& o : store_->All()) {
      if (o.id == "1") return o;
    }
    ADD_FAILURE() << "no root";
    return {};
  }
};

TEST_F(OrganizationApiTest, VersionAnswersTheBareObject) {
  test::HttpResponse r = test::HttpGet(service_->Url("/version"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json::parse(R"({"version":"v4.3.1"})"));
  // The registrar names each route it adds, with the prefix.
  const std::string out = service_->process()->Stdout();
  // The service logs each route as it is registered, prefix included, so these lines prove both
  // routes were added under /api/v1.
  EXPECT_THAT(out, HasSubstr("add route GET /api/v1/version"));
  EXPECT_THAT(out, HasSubstr("add route PUT /api/v1/organizations/batch-upsert"));
  // The routes live under the prefix only.
  EXPECT_EQ(test::HttpGet(service_->Url("").substr(0, service_->Url("").size() - kPrefix.size()) +
                          "/version")
                .status,
            404);
}

TEST_F(OrganizationApiTest, RefusedRequestsAnswerInTheEnvelopeAndWriteNothing) {
  struct Case {
    std::string name;
    std::string body;
    std::string content_type;
    int64_t code;
    std::string message;  // prefix
  };
  // Items that bind but fail validation answer code 300001 with a message starting "server
  // internal error"; bodies that fail to bind answer the HTTP error's text with code 400 or 415.
  // Every case keeps HTTP status 200 and a null data member.
  const std::vector<Case> cases = {
      {"item without a name", R"({"orgs":[{"outer_id":"x","parent_outer_id":"1"}]})",
       "application/json", 300001, "server internal error"},
      {"item without anything", R"({"orgs":[{}]})", "application/json", 300001,
       "server internal error"},
      {"item without parent", R"({"orgs":[{"name":"n","outer_id":"x"}]})", "application/json",
       300001, "server internal error"},
      {"not JSON", "{orgs:", "application/json", 400, "code=400, message="},
      {"text body", R"({"orgs":[]})", "text/plain", 415,
       "code=415, message=Unsupported Media Type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Call("PUT", service_->Url("/organizations/batch-upsert"), c.body, c.content_type);
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.body["code"], c.code) << a.raw;
    EXPECT_THAT(a.body["message"].get<std::string>(), StartsWith(c.message));
    EXPECT_TRUE(a.body.contains("data") && a.body["data"].is_null()) << a.raw;
  }
  // None of the refused requests may have written a row.
  EXPECT_EQ(store_->All().size(), 1u) << "only the root";

  Answer empty = Upsert({});
  // An empty batch is answered like a batch in which every item succeeded: code 0 with an empty
  // data object.
  EXPECT_EQ(empty.body, nlohmann::json::parse(R"({"code":0,"message":"Success","data":{}})"));
}

TEST_F(OrganizationApiTest, ChainIsCreatedWithPathsDepthsAndCountersAndRepeatingWritesNothing) {
  // Each item names the one before it as parent, so a, b and c form one chain below the root.
  const std::vector<Item> chain = {{"A", "a", "1"}, {"B", "b", "a"}, {"C", "c", "b"}};
  UpsertOk(chain);
  const StoredOrganization a = Org("a");
  const StoredOrganization b = Org("b");
  const StoredOrganization c = Org("c");
  // A path is the comma-separated path ids from the root down to the row itself: if a's path_id is
  // 17, a.path is ",1,17" and b.path is ",1,17," followed by b's path_id.
  EXPECT_EQ(a.path, fmt::format(",1,{}", a.path_id));
  EXPECT_EQ(b.path, fmt::format("{},{}", a.path, b.path_id));
  EXPECT_EQ(c.path, fmt::format("{},{}", b.path, c.path_id));
  // The order is the row's level: a sits directly under the root and has 2, and each level below
  // adds one.
  EXPECT_EQ(std::vector<int64_t>({a.order, b.order, c.order}), std::vector<int64_t>({2, 3, 4}));
  EXPECT_EQ(std::vector<std::string>({a.pid, b.pid, c.pid}),
            std::vector<std::string>({"1", a.id, b.id}));
  // The children counter counts every descendant, not only direct children: the root gets 3 for a,
  // b and c, and a gets 2 for b and c.
  EXPECT_EQ(Root().children, 3);
  EXPECT_EQ(std::vector<int64_t>({a.children, b.children, c.children}),
            std::vector<int64_t>({2, 1, 0}));
  EXPECT_THAT(store_->TreeFaults(), IsEmpty());

  // The same request again: nothing changes, not even an update time.
  const int64_t before = store_->Int(
      "SELECT COUNT(*) FROM area WHERE update_time IS NOT NULL AND update_time = creation_time");
  const std::vector<StoredOrganization> snapshot = store_->All();
  // The sum of every row's update time in microseconds changes if any single row's update time
  // changes, so an equal sum after the repeat shows that no row was rewritten.
  const int64_t stamp = store_->Int(
      "SELECT CAST(SUM(UNIX_TIMESTAMP(IFNULL(update_time, 0)) * 1000000) AS SIGNED) FROM area");
  UpsertOk(chain);
  const std::vector<StoredOrganization> after = store_->All();
  ASSERT_EQ(after.size(), snapshot.size());
  // Rows are compared by position, which relies on All() returning them in the same order both
  // times.
  for (size_t i = 0; i < snapshot.size(); ++i) {
    SCOPED_TRACE(snapshot[i].id);
    const StoredOrganization& now = after[i];
    EXPECT_EQ(now.path, snapshot[i].path);
    EXPECT_EQ(now.children, snapshot[i].children);
  }
  EXPECT_EQ(store_->Int("SELECT CAST(SUM(UNIX_TIMESTAMP(IFNULL(update_time, 0)) * 1000000) AS "
                        "SIGNED) FROM area"),
            stamp);
  (void)before;
}

TEST_F(OrganizationApiTest, OneBadParentFailsOnlyItsItem) {
  // Items run in order within one batch: "two" fails on a parent that does not exist, while
  // "three" finds "one", which was created earlier in the same batch.
  Answer a = Upsert({{"One", "one", "1"}, {"Two", "two", "nowhere"}, {"Three", "three", "one"}});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["code"], 0);
  EXPECT_EQ(a.body["message"], "Success");
  EXPECT_EQ(a.body["data"]["total"], 3);
  EXPECT_EQ(a.body["data"]["success"], 2);
  ASSERT_EQ(a.body["data"]["errors"].size(), 1u) << a.raw;
  EXPECT_THAT(a.body["data"]["errors"]["two"].get<std::string>(),
              StartsWith("query organization parent failed: "));
  EXPECT_TRUE(store_->ByOuterId("one").has_value());
  EXPECT_FALSE(store_->ByOuterId("two").has_value());
  EXPECT_EQ(Org("three").pid, Org("one").id);
  EXPECT_THAT(store_->TreeFaults(), IsEmpty());

  // A child sent before its parent fails, and succeeds once the parent exists.
  Answer early = Upsert({{"Kid", "kid", "mom"}, {"Mom", "mom", "1"}});
  // The kid comes before its parent in the batch and fails; on the resend the mom already exists,
  // so the kid is created and the mom is left as it is.
  EXPECT_EQ(early.body["data"]["success"], 1) << early.raw;
  UpsertOk({{"Kid", "kid", "mom"}, {"Mom", "mom", "1"}});
  EXPECT_EQ(Org("kid").pid, Org("mom").id);
  EXPECT_THAT(store_->TreeFaults(), IsEmpty());
}

TEST_F(OrganizationApiTest, RepeatedOuterIdKeepsItsLastFailureAndCountsEachOccurrence) {
  // The outer id "x" appears twice: the first occurrence fails on its parent and the second
  // creates the row. total counts all 3 items and success counts 2, while errors still holds the
  // failure under "x", keyed by outer id.
  Answer a = Upsert({{"X", "x", "nowhere"}, {"X", "x", "1"}, {"Y", "y", "1"}});
  EXPECT_EQ(a.body["data"]["total"], 3) << a.raw;
  EXPECT_EQ(a.body["data"]["success"], 2) << a.raw;
  EXPECT_TRUE(a.body["data"]["errors"].contains("x")) << a.raw;
  EXPECT_TRUE(store_->ByOuterId("x").has_value());

  // Member names bind regardless of case.
  Answer upper = Call("PUT", service_->Url("/organizations/batch-upsert"),
                      R"({"ORGS":[{"Name":"Z","OUTER_ID":"z","Parent_Outer_Id":"x"}]})");
  // An empty data object means the upper-case and mixed-case members bound as name, outer_id and
  // parent_outer_id.
  EXPECT_EQ(upper.body["data"], nlohmann::json::object()) << upper.raw;
  EXPECT_EQ(Org("z").pid, Org("x").id);
  EXPECT_THAT(store_->TreeFaults(), IsEmpty());
}

TEST_F(OrganizationApiTest, OuterIdsAreComparedExactly) {
  struct Case {
    std::string outer_id;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"CaseX", "upper"},
      {"casex", "lower"},
      {"casex ", "trailing blank"},
  };
  std::vector<Item> items;
  for (const Case& c : cases) items.push_back({c.name, c.outer_id, "1"});
  UpsertOk(items);
  std::set<std::string> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE("outer id \"" + c.outer_id + "\"");
    const StoredOrganization o = Org(c.outer_id);
    EXPECT_EQ(o.name, c.name);
    ids.insert(o.id);
  }
  // Three distinct ids show that the three outer ids, differing only by case or a trailing blank,
  // made three rows.
  EXPECT_EQ(ids.size(), cases.size());
  EXPECT_EQ(Root().children, static_cast<int64_t>(cases.size()));
  EXPECT_THAT(store_->TreeFaults(), IsEmpty());
}

TEST_F(OrganizationApiTest, NamesAreStoredVerbatim) {
  // Quotes, backslashes, SQL fragments, markup, multi-byte text and format directives must all
  // come back byte for byte.
  const std::vector<std::string> names = {
      R"(quote " and 'single')",
      R"(back\slash \\ \n)",
      "x'); DROP TABLE area; --",
      "1' OR '1'='1",
      "<b>&amp;</b>",
      "名字 😀 ünïcödé",
      "%s %d {} ?",
  };
  std::vector<Item> items;
  for (size_t i = 0; i < names.size(); ++i) {
    items.push_back({names[i], fmt::format("n{}", i), "1"});
  }
  UpsertOk(items);
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(Org(fmt::format("n{}", i)).name, names[i]);
  }
  EXPECT_EQ(Root().children, static_cast<int64_t>(names.size()));
}

TEST_F(OrganizationApiTest, RenameChangesOnlyTheName) {
  UpsertOk({{"A", "a", "1"}, {"B", "b", "a"}});
  const std::vector<StoredOrganization> before = store_->All();
  UpsertOk({{"A renamed", "a", "1"}});
  const std::vector<StoredOrganization> after = store_->All();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE(after[i].id);
    // Only a's name may differ; every other row keeps its name, and every row keeps its path and
    // counter.
    EXPECT_EQ(after[i].name, after[i].id == Org("a").id ? "A renamed" : before[i].name);
    EXPECT_EQ(after[i].path, before[i].path);
    EXPECT_EQ(after[i].children, before[i].children);
  }
}

TEST_F(OrganizationApiTest, MoveCarriesTheSubtreeAndShiftsAllThreeCounters) {
  // root > A > B > C > D, and root > E > F.
  UpsertOk({{"A", "a", "1"},
            {"B", "b", "a"},
            {"C", "c", "b"},
            {"D", "d", "c"},
            {"E", "e", "1"},
            {"F", "f", "e"}});
  // B's subtree holds 5 users and 7 hosts; the counters of its ancestors include them.
  store_->Exec(
      "UPDATE area_sum_relationships SET terminal_user_sum = 5, terminal_host_sum = 7 WHERE "
      "area_id IN (?, ?, ?)",
      {Org("a").id, Org("b").id, "1"});
  // Taken after the sums are set, so the root's children count can be compared after the move.
  const StoredOrganization root_before = Root();

  // B moves from under A to under F and takes C and D with it.
  UpsertOk({{"B", "b", "f"}});

  const StoredOrganization a = Org("a");
  const StoredOrganization b = Org("b");
  const StoredOrganization c = Org("c");
  const StoredOrganization d = Org("d");
  const StoredOrganization e = Org("e");
  const StoredOrganization f = Org("f");
  EXPECT_EQ(b.pid, f.id);
  EXPECT_EQ(b.path, fmt::format("{},{}", f.path, b.path_id));
  EXPECT_EQ(c.path, fmt::format("{},{}", b.path, c.path_id));
  EXPECT_EQ(d.path, fmt::format("{},{}", c.path, d.path_id));
  // After the move the chain is root, E, F, B, C, D, so D's order is 6: E 2, F 3, B 4, C 5, D 6.
  EXPECT_EQ(d.order, 6);
  EXPECT_EQ(c.pid, b.id) << "a descendant keeps its parent";
  EXPECT_THAT(store_->TreeFaults(), IsEmpty());

  struct Want {
    const StoredOrganization* org;
    int64_t children, users, hosts;
  };
  const StoredOrganization root = Root();
  // A loses its 2 descendants and the 5 users and 7 hosts; E counts F, B, C and D for 4 children,
  // F counts 3, and both gain the sums. The root's counters are unchanged because the subtree
  // stays under it.
  for (const Want& w : std::vector<Want>{{&root, root_before.children, 5, 7},
                                         {&a, 0, 0, 0},
                                         {&b, 2, 5, 7},
                                         {&e, 4, 5, 7},
                                         {&f, 3, 5, 7}}) {
    SCOPED_TRACE(w.org->name);
    EXPECT_EQ(w.org->children, w.children);
    EXPECT_EQ(w.org->users, w.users);
    EXPECT_EQ(w.org->hosts, w.hosts);
  }

  // Moving back restores every counter.
  UpsertOk({{"B", "b", "a"}});
  // Moving B back puts A's users at 5 again and takes the hosts away from F.
  EXPECT_EQ(Org("a").users, 5);
  EXPECT_EQ(Org("f").hosts, 0);
  EXPECT_THAT(store_->TreeFaults(), IsEmpty());
}

TEST_F(OrganizationApiTest, MoveUnderItselfOrItsDescendantIsRefused) {
  UpsertOk({{"A", "a", "1"}, {"B", "b", "a"}, {"C", "c", "b"}});
  const std::vector<StoredOrganization> before = store_->All();
  // A as its own parent and its descendants B and C are each refused, and no row may change.
  for (const std::string parent : {"a", "b", "c"}) {
    SCOPED_TRACE(parent);
    Answer ans = Upsert({{"A", "a", parent}});
    ASSERT_EQ(ans.body["code"], 0) << ans.raw;
    EXPECT_EQ(ans.body["data"]["success"], 0) << ans.raw;
    EXPECT_THAT(ans.body["data"]["errors"]["a"].get<std::string>(),
                HasSubstr("bad parameter: organization parent id empty or incorrect"));
  }
  const std::vector<StoredOrganization> after = store_->All();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].path, before[i].path);
    EXPECT_EQ(after[i].children, before[i].children);
  }
}

TEST_F(OrganizationApiTest, OrganizationWithABrokenPathIsNotMoved) {
  UpsertOk({{"A", "a", "1"}, {"B", "b", "1"}, {"C", "c", "b"}});
  // A's path is blanked directly in the store before a move of A is asked for.
  store_->Exec("UPDATE area SET path = '' WHERE id = ?", {Org("a").id});
  const std::vector<StoredOrganization> before = store_->All();
  // The move must fail and leave every row's path, parent and counter as it was.
  Answer a = Upsert({{"A", "a", "c"}});
  EXPECT_EQ(a.body["data"]["success"], 0) << a.raw;
  const std::vector<StoredOrganization> after = store_->All();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE(after[i].id);
    EXPECT_EQ(after[i].path, before[i].path);
    EXPECT_EQ(after[i].pid, before[i].pid);
    EXPECT_EQ(after[i].children, before[i].children);
  }
}

TEST_F(OrganizationApiTest, DeletedOrganizationIsRevived) {
  UpsertOk({{"A", "a", "1"}, {"X", "x", "a"}, {"E", "e", "1"}});
  const StoredOrganization x = Org("x");

  // Deleted with its counter row by someone else, the counts along its path taken back.
  store_->Exec("UPDATE area SET is_deleted = 1 WHERE id = ?", {x.id});
  store_->Exec("DELETE FROM area_sum_relationships WHERE area_id = ?", {x.id});
  store_->Exec(
      "UPDATE area_sum_relationships SET children_exists = children_exists - 1 WHERE area_id IN "
      "(?, '1')",
      {Org("a").id});

  // The request names another parent and name: only the state changes, and the counter row is
  // made and counted along the stored path.
  UpsertOk({{"X elsewhere", "x", "e"}});
  // The revive keeps the stored name "X", parent and path even though the request names "X
  // elsewhere" under E, and E's counter stays 0.
  StoredOrganization revived = Org("x");
  EXPECT_EQ(revived.is_deleted, 0);
  EXPECT_EQ(revived.name, "X");
  EXPECT_EQ(revived.path, x.path);
  EXPECT_EQ(revived.children, 0);
  EXPECT_EQ(Org("e").children, 0);
  EXPECT_THAT(store_->TreeFaults(), IsEmpty());

  // Deleted again with its counter row kept: the revive changes the state only.
  store_->Exec("UPDATE area SET is_deleted = 1 WHERE id = ?", {x.id});
  // With the counter row still present, the revive only clears the deleted flag.
  UpsertOk({{"X", "x", "a"}});
  EXPECT_EQ(Org("x").is_deleted, 0);
  EXPECT_THAT(store_->TreeFaults(), IsEmpty());

  // The next upsert applies name and parent.
  UpsertOk({{"X elsewhere", "x", "e"}});
  EXPECT_EQ(Org("x").pid, Org("e").id);
  EXPECT_EQ(Org("x").name, "X elsewhere");
  EXPECT_THAT(store_->TreeFaults(), IsEmpty());
}

TEST_F(OrganizationApiTest, ItemWhoseCounterRowIsMissingRollsBackEntirely) {
  UpsertOk({{"A", "a", "1"}, {"B", "b", "1"}});
  // A loses its counter row while the area row stays.
  store_->Exec("DELETE FROM area_sum_relationships WHERE area_id = ?", {Org("a").id});
  const int64_t root_children = Root().children;

  Answer create = Upsert({{"G", "g", "a"}});
  EXPECT_EQ(create.body["data"]["success"], 0) << create.raw;
  EXPECT_TRUE(create.body["data"]["errors"].contains("g")) << create.raw;
  EXPECT_FALSE(store_->ByOuterId("g").has_value());
  // A failed creation leaves no area row and no counter row: only the root's and B's rows remain.
  EXPECT_EQ(store_->Int("SELECT COUNT(*) FROM area_sum_relationships"), 2) << "root and B only";
  EXPECT_EQ(Root().children, root_children);

  // A move whose old path crosses the missing row leaves everything as it was.
  UpsertOk({{"C", "c", "b"}});
  const std::vector<StoredOrganization> before = store_->All();
  // The move must fail, and every row's path, parent and counter must equal what it was before, so
  // nothing the item wrote before failing remains.
  Answer move = Upsert({{"C", "c", "a"}});
  EXPECT_EQ(move.body["data"]["success"], 0) << move.raw;
  const std::vector<StoredOrganization> after = store_->All();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE(after[i].id);
    EXPECT_EQ(after[i].path, before[i].path);
    EXPECT_EQ(after[i].pid, before[i].pid);
    EXPECT_EQ(after[i].children, before[i].children);
  }
}

TEST_F(OrganizationApiTest, HostileBodiesGetAClearAnswerAndWriteNothingHalfway) {
  // A huge batch whose last item is invalid: validation refuses it before anything is written.
  std::vector<Item> huge;
  // 20000 valid items followed by one with an empty name: nothing may be stored even though every
  // earlier item is valid.
  for (int i = 0; i < 20000; ++i) huge.push_back({"n", fmt::format("h{}", i), "1"});
  huge.push_back({"", "last", "1"});
  std::string invalid_utf8 = R"({"orgs":[{"name":"bad )";
  invalid_utf8 += "\xff\xfe\xc3";
  invalid_utf8 += R"(","outer_id":"u8","parent_outer_id":"1"}]})";

  struct Case {
    std::string name;
    std::string body;
    int64_t code;  // -1: any code, with the item's outcome checked through the store
  };
  // Bodies of the wrong shape or member type answer 400 and null items or names answer 300001. An
  // empty body answers 0, since it binds to an empty list.
  const std::vector<Case> cases = {
      {"truncated", R"({"orgs":[{"name":"t","outer_id":"t","parent_outer_id":"1"})", 400},
      {"trailing garbage inside", R"({"orgs":[{"name":"t","outer_id":"t",]})", 400},
      {"list is an object", R"({"orgs":{"name":"t"}})", 400},
      {"list is text", R"({"orgs":"t"})", 400},
      {"name is a number", R"({"orgs":[{"name":5,"outer_id":"t","parent_outer_id":"1"}]})", 400},
      {"outer id is an object", R"({"orgs":[{"name":"t","outer_id":{},"parent_outer_id":"1"}]})",
       400},
      {"item is null", R"({"orgs":[null]})", 300001},
      {"name is null", R"({"orgs":[{"name":null,"outer_id":"t","parent_outer_id":"1"}]})", 300001},
      {"body is an array", R"([1,2,3])", 400},
      {"body is empty", "", 0},
      {"huge batch with a bad last item", BatchBody(huge), 300001},
      {"invalid UTF-8", invalid_utf8, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Call("PUT", service_->Url("/organizations/batch-upsert"), c.body);
    ASSERT_EQ(a.status, 200) << a.raw.substr(0, 300);
    ASSERT_TRUE(a.body.is_object()) << a.raw.substr(0, 300);
    ASSERT_TRUE(a.body.contains("code") && a.body.contains("message") && a.body.contains("data"));
    // Every case with a fixed code must leave only the root; the invalid UTF-8 case is checked
    // through its stored name below.
    if (c.code >= 0) {
      EXPECT_EQ(a.body["code"], c.code) << a.raw.substr(0, 300);
      if (c.code != 0) {
        EXPECT_TRUE(a.body["data"].is_null());
      }
      EXPECT_EQ(store_->All().size(), 1u) << "only the root";
    }
  }
  // The invalid text reached the store, if at all, as valid UTF-8 and counted in the tree.
  if (std::optional<StoredOrganization> u8 = store_->ByOuterId("u8")) {
    // Under nlohmann::json's default handler, dump throws on invalid UTF-8, which would fail the
    // test; an accepted dump shows that the stored name is valid UTF-8.
    EXPECT_TRUE(nlohmann::json::accept(nlohmann::json(u8->name).dump()));
  }
  EXPECT_THAT(store_->TreeFaults(), IsEmpty());
}

TEST(OrganizationApiStartTest, ConfigurationWithoutInitialPasswordFailsStartUp) {
  // This reuses the suite's database name for a configuration that the binary must refuse before
  // serving.
  test::TestDatabase* tdb = test::TestDatabase::Get("portix_e2e_api_org");
  ASSERT_NE(tdb, nullptr);
  // The address is kept only to check below that its password never appears in the process output.
  const DatabaseAddress d = SharedDatabase(tdb->name());
  WorkDir dir;
  // Only the database and Redis keys: no initial password.
  YAML::Node cfg = test::WorkingConfig(test::FreeLoopbackPort(), tdb->name());
  // Removing the application section drops the initial password from the configuration.
  cfg.remove("application");
  const std::string path = dir.Write("portix.yaml", test::ToYaml(cfg));
  std::unique_ptr<test::Process> p = StartPortix(dir, {"-f", path});
  ASSERT_NE(p, nullptr);
  // The binary must exit on its own within 30 s with status 1, naming the init-password failure on
  // stderr.
  std::optional<int> status = p->Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_THAT(p->Stderr(), HasSubstr("decrypt init-password failed: "));
  EXPECT_THAT(p->Stderr() + p->Stdout(), ::testing::Not(HasSubstr(d.password)))
      << "the database password stays out of the output";
}

}  // namespace
}  // namespace portix::e2e::api
