/*
 * Table-driven checks of Pattern. Each valid template is compiled and matched against sample
 * paths, compared with the exact captures or with no match. Each malformed template must fail with
 * a message containing the expected reason. Finally, a compiled pattern's template, verb and field
 * paths are checked.
 */
#include "basic-api/zarnik/gateway/pattern.h"

#include <gtest/gtest.h>

namespace portix::gateway {
namespace {

using Captures = Pattern::Captures;

// Captures{} means a match with no variables, which is different from std::nullopt for no match.
TEST(PatternTest, MatchesAndCaptures) {
  struct Case {
    std::string_view tmpl;
    std::string_view path;
    std::optional<Captures> want;
  };
  const Case cases[] = {
      {"/xrt_server/sso/domains", "/xrt_server/sso/domains", Captures{}},
      {"/xrt_server/sso/domains", "/xrt_server/sso/domains/x", std::nullopt},
      {"/xrt_server/sso/domains", "/xrt_server/sso", std::nullopt},
      {"/xrt_server/sso/domains", "/xrt_server/sso/Domains", std::nullopt},
      // A bare variable captures exactly one non-empty segment.
      {"/xrt_server/sso/domains/{id}", "/xrt_server/sso/domains/42", Captures{{"id", "42"}}},
      {"/xrt_server/sso/domains/{id}", "/xrt_server/sso/domains/4/2", std::nullopt},
      {"/xrt_server/sso/domains/{id}", "/xrt_server/sso/domains/", std::nullopt},
      {"/xrt_server/sso/domains/{id}", "/xrt_server/sso/domains", std::nullopt},
      {"/v1/contracts/{contract_id}/accept", "/v1/contracts/c-1/accept",
       Captures{{"contract_id", "c-1"}}},
      {"/v1/contracts/{contract_id}/accept", "/v1/contracts/c-1/reject", std::nullopt},
      // A variable over several segments captures them with their separators.
      {"/v1/{name=shelves/*/books/*}", "/v1/shelves/s1/books/b2",
       Captures{{"name", "shelves/s1/books/b2"}}},
      {"/v1/{name=shelves/*}/x", "/v1/books/s1/x", std::nullopt},
      {"/files/{path=**}", "/files/a/b/c", Captures{{"path", "a/b/c"}}},
      {"/files/**", "/files", Captures{}},
      {"/a/*/c", "/a/b/c", Captures{}},
      {"/v1/{a.b}/{c}", "/v1/x/y", Captures{{"a.b", "x"}, {"c", "y"}}},
      // A verb suffix must be present and equal.
      {"/v1/items/{id}:cancel", "/v1/items/7:cancel", Captures{{"id", "7"}}},
      {"/v1/items/{id}:cancel", "/v1/items/7", std::nullopt},
      {"/v1/items/{id}:cancel", "/v1/items/7:undo", std::nullopt},
      {"/v1/items", "v1/items", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tmpl) + " <- " + std::string(c.path));
    Result<Pattern> p = Pattern::Compile(c.tmpl);
    // Every template in this table must compile, so a compile failure reports the parser's message
    // instead of a false mismatch.
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->Match(c.path), c.want);
  }
}

// Each row pairs a malformed template with a fragment of its expected error, which pins down which
// check rejects it.
TEST(PatternTest, RejectsMalformedTemplates) {
  struct Case {
    std::string_view tmpl;
    std::string_view reason;
  };
  const Case cases[] = {
      {"", "begins with '/'"},
      {"xrt_server/health", "begins with '/'"},
      {"/", "a path segment is expected"},
      {"/a//b", "a path segment is expected"},
      {"/a/", "a path segment is expected"},
      {"/a/{id", "'}' or '=' is expected"},
      {"/a/{}", "a field path is expected"},
      {"/a/{1d}", "a field path is expected"},
      {"/a/{x.}", "a field name is expected"},
      {"/a/{x=b/{y}}", "variables cannot nest"},
      {"/a/{x=b", "'}' is expected"},
      {"/a/{x}/{x}", "bound twice"},
      {"/a/**/b", "'**' must be the last segment"},
      {"/a/b:", "a verb is expected"},
      {"/a/b?c=d", "unexpected character"},
      {"/a b", "unexpected character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpl);
    Result<Pattern> p = Pattern::Compile(c.tmpl);
    ASSERT_FALSE(p.has_value());
    // Only a substring is compared, so the position and quoted template in the message can vary.
    EXPECT_NE(p.error().message().find(c.reason), std::string::npos) << p.error().message();
  }
}

// "{parent}" and "{item.id}" are both bare variables; the verb is stored without its ':'.
TEST(PatternTest, KeepsTemplateVerbAndFieldPaths) {
  Result<Pattern> p = Pattern::Compile("/v1/{parent}/items/{item.id}:get");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->path_template(), "/v1/{parent}/items/{item.id}:get");
  EXPECT_EQ(p->verb(), "get");
  EXPECT_EQ(p->FieldPaths(), (std::vector<std::string>{"parent", "item.id"}));
}

}  // namespace
}  // namespace portix::gateway
