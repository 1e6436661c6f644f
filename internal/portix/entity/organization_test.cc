/*
 * Tests OrganizationPath on comma-separated id paths: parsing them into ids, their Order, matching
 * a prefix by whole ids, and building a path from ids. It then tests the OrganizationStatus names,
 * how Organization::Init fills defaults and logs, how CompareAndUpdate records changes, and that
 * GetPublishData drops unset times. Each table-driven loop wraps its checks in SCOPED_TRACE, so a
 * failure names the input that caused it.
 */
#include "internal/portix/entity/organization.h"

#include <gtest/gtest.h>

#include <vector>

namespace portix::entity {
namespace {

TEST(OrganizationPathTest, PathIds) {
  // error holds the exact expected message. ids holds what PathIds returns even on failure, which
  // by these cases is every id parsed before the bad element; for example ",1,x,7" yields {1}.
  struct Case {
    const char* path;
    std::vector<OrganizationPathId> ids;
    const char* error;  // nullptr: success
  };
  // One leading comma is skipped, but any other empty element fails, so "," and "" both fail and
  // ",1,5," keeps {1, 5}. Spaces are not trimmed (",1, 5" fails on " 5"), and an out-of-range
  // first element leaves no ids.
  const Case cases[] = {
      {",1,5,17", {1, 5, 17}, nullptr},
      {"1,5", {1, 5}, nullptr},
      {",1", {1}, nullptr},
      {",-3", {-3}, nullptr},
      {",", {}, "convert  failed: \"\" is not a decimal integer"},
      {"", {}, "convert  failed: \"\" is not a decimal integer"},
      {",1,,5", {1}, "convert  failed: \"\" is not a decimal integer"},
      {",1,5,", {1, 5}, "convert  failed: \"\" is not a decimal integer"},
      {",1,x,7", {1}, "convert x failed: \"x\" is not a decimal integer"},
      {",1, 5", {1}, "convert  5 failed: \" 5\" is not a decimal integer"},
      {",99999999999999999999",
       {},
       "convert 99999999999999999999 failed: \"99999999999999999999\" is out of range for a "
       "64-bit signed integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // PathIds returns a pair of ids and an Error; the Error tests false on success.
    auto [ids, err] = OrganizationPath(c.path).PathIds();
    EXPECT_EQ(ids, c.ids);
    if (c.error == nullptr) {
      EXPECT_FALSE(err);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), c.error);
      // The conversion error stays reachable as the wrapped cause.
      ASSERT_EQ(err.causes().size(), 1u);
    }
  }
}

TEST(OrganizationPathTest, Order) {
  // By these cases Order equals the number of commas in the text: ",1,5,17" has three, while
  // "1,5", ",1" and "," have one each and "" has none.
  const std::pair<const char*, int64_t> cases[] = {
      {",1,5,17", 3}, {"1,5", 1}, {"", 0}, {",1", 1}, {",", 1}};
  for (const auto& [path, order] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(OrganizationPath(path).Order(), order);
  }
}

TEST(OrganizationPathTest, HasPrefix) {
  struct Case {
    const char* path;
    const char* prefix;
    bool want;
  };
  // Matching is by whole ids, not bytes, so ",1,55" does not start with ",1,5". A path equal to
  // the prefix matches, and "1,5" matches ",1" because the leading comma is optional. When the
  // path or the prefix fails to parse (",1,x", or ","), the result is false.
  const Case cases[] = {
      {",1,5,17", ",1,5", true}, {",1,5,17", ",1,5,17", true}, {",1,55", ",1,5", false},
      {",1", ",1,5", false},     {",1,5,17", ",1", true},      {"1,5", ",1", true},
      {",1,x", ",1", false},     {",1,5", ",1,x", false},      {",1,5", ",", false},
      {",2,5", ",1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " / " + c.prefix);
    EXPECT_EQ(OrganizationPath(c.path).HasPrefix(c.prefix), c.want);
  }
}

TEST(OrganizationPathTest, IdsToPath) {
  // An empty list gives ",", which PathIds rejects (see the first table), so the round trip below
  // holds only for non-empty lists.
  EXPECT_EQ(OrganizationPathIdsToPath({}).str(), ",");
  EXPECT_EQ(OrganizationPathIdsToPath({1}).str(), ",1");
  EXPECT_EQ(OrganizationPathIdsToPath({1, 5, 17}).str(), ",1,5,17");
  // Round trip through the parser.
  auto [ids, err] = OrganizationPathIdsToPath({1, 5, 17}).PathIds();
  EXPECT_FALSE(err);
  EXPECT_EQ(ids, (std::vector<OrganizationPathId>{1, 5, 17}));
}

TEST(OrganizationStatusTest, String) {
  // Only 0 and 1 have names; any other value, negatives included, prints as OrganizationStatus(n).
  const std::pair<int64_t, const char*> cases[] = {{0, "正常"},
                                                   {1, "已删除"},
                                                   {2, "OrganizationStatus(2)"},
                                                   {7, "OrganizationStatus(7)"},
                                                   {-1, "OrganizationStatus(-1)"}};
  for (const auto& [v, name] : cases) {
    SCOPED_TRACE(v);
    EXPECT_EQ(OrganizationStatus(v).String(), name);
  }
}

TEST(OrganizationTest, InitFillsDefaults) {
  // The sink captures the logger's lines so the test can count what Init logs.
  auto [log, sink] = logger::NewTestLogger(logger::Level::kDebug);
  const SystemTime t1 = SystemTime(std::chrono::seconds(1000));
  const SystemTime t2 = SystemTime(std::chrono::seconds(1001));
  // reads counts clock calls: the first call returns t1 and later calls return t2. So Init must
  // read the clock for CreateAt before UpdateAt, and it replaces the preset UpdateAt.
  int reads = 0;
  Organization org;
  org.ID = "abc";
  org.Name = "Sales";
  org.UpdateAt = SystemTime(std::chrono::seconds(5));
  // Empty fields are filled: CN from ID, FullName and Comment from Name, and the creator from the
  // arguments. This run logs five lines, while the second record, which needs none of these string
  // defaults, logs none.
  org.Init("1", "admin", log, [&] { return ++reads == 1 ? t1 : t2; });
  EXPECT_EQ(org.CN, "abc");
  EXPECT_EQ(org.FullName, "Sales");
  EXPECT_EQ(org.Comment, "Sales");
  EXPECT_EQ(org.CreateByUserId, "1");
  EXPECT_EQ(org.CreateByUsername, "admin");
  EXPECT_EQ(org.CreateAt, t1);
  EXPECT_EQ(org.UpdateAt, t2);
  EXPECT_EQ(sink->Lines().size(), 5u);

  // Set fields are kept; an organization without id keeps an empty CN.
  sink->Clear();
  Organization other;
  other.Name = "N";
  other.FullName = "Full";
  other.Comment = "C";
  other.CreateByUserId = "7";
  other.CreateByUsername = "bob";
  other.Init("1", "admin", log, [&] { return t1; });
  // CN comes from ID, so an empty ID leaves it empty rather than defaulted.
  EXPECT_EQ(other.CN, "");
  EXPECT_EQ(other.FullName, "Full");
  EXPECT_EQ(other.Comment, "C");
  EXPECT_EQ(other.CreateByUserId, "7");
  EXPECT_EQ(other.CreateByUsername, "bob");
  EXPECT_TRUE(sink->Lines().empty());
}

TEST(OrganizationTest, CompareAndUpdate) {
  Organization org;
  org.Name = "A";
  org.ParentId = "p1";
  // other starts as a copy of org, so only ParentId differs at first.
  Organization other = org;
  other.ParentId = "p2";
  AnyMap changes;
  // The parent change is reported and recorded under "parentId" but not applied to org, while a
  // changed Name below is both recorded and copied into org.
  EXPECT_TRUE(org.CompareAndUpdate(other, changes));
  EXPECT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes.at("parentId"), "p2");
  EXPECT_EQ(org.ParentId, "p1");  // the parent is only recorded

  other.Name = "B";
  changes.clear();
  EXPECT_TRUE(org.CompareAndUpdate(other, changes));
  EXPECT_EQ(org.Name, "B");
  EXPECT_EQ(changes.at("name"), "B");

  changes.clear();
  other.ParentId = org.ParentId;
  // With ParentId equal again and Name already copied, nothing differs, so the result is false and
  // changes stays empty.
  EXPECT_FALSE(org.CompareAndUpdate(other, changes));
  EXPECT_TRUE(changes.empty());
}

TEST(OrganizationTest, PublishDataLeavesOutUnsetTimes) {
  Organization org;
  org.ID = "x";
  org.PathId = 5;
  // Keys use the wire names; a zero time point is left out until it is set.
  AnyMap data = org.GetPublishData();
  EXPECT_EQ(data.count("createAt"), 0u);
  EXPECT_EQ(data.count("updateAt"), 0u);
  EXPECT_EQ(data.at("organizationId"), "x");
  EXPECT_EQ(data.at("organizationPathId"), 5);
  org.CreateAt = SystemTime(std::chrono::seconds(1));
  EXPECT_EQ(org.GetPublishData().count("createAt"), 1u);
}

}  // namespace
}  // namespace portix::entity
