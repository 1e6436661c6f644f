/*
 * Tests the request records' validation after binding JSON the way the API does, and the JSON
 * encoding of answer records. Table-driven cases cover the coded rules, which expect ErrCode
 * values, and the organization checks, which expect plain messages with no code. The create-user
 * and terminal records are also checked. Fixed Marshal outputs and an Unmarshal of wide integers
 * close the suite.
 */
#include "internal/portix/entity/dto.h"

#include <gtest/gtest.h>

#include "internal/portix/entity/err_code.h"
#include "internal/portix/entity/terminal.h"
#include "pkg/constants/json.h"

// Records are built with designated initializers naming only the members a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace portix::entity {
namespace {

namespace json = constants::json;

// Binds `body` like the API does and runs the record's validation.
template <class T>
Error BindAndValidate(std::string_view body) {
  T dto;
  // An empty body skips binding and leaves the record default-built, which the "accounts empty
  // body" case relies on to reach ErrCode 3.
  if (!body.empty()) {
    if (Error err = json::Unmarshal(body, dto)) return err;
  }
  return dto.Validate();
}

TEST(ValidateTest, CodedRules) {
  struct Case {
    const char* name;
    Error (*run)(std::string_view);
    const char* body;
    std::optional<int64_t> code;  // nullopt: passes
  };
  const Case cases[] = {
      {"accounts empty list", &BindAndValidate<UserAccountsRequestDTO>, R"({"user_accounts":[]})",
       3},
      {"accounts empty body", &BindAndValidate<UserAccountsRequestDTO>, "", 3},
      {"accounts of empty texts", &BindAndValidate<UserAccountsRequestDTO>,
       R"({"user_accounts":["",""]})", std::nullopt},
      {"accounts member case", &BindAndValidate<UserAccountsRequestDTO>,
       R"({"User_Accounts":["a"]})", std::nullopt},
      {"outer ids empty", &BindAndValidate<OuterIdsRequestDTO>, R"({"outer_ids":[]})", 4},
      {"outer ids missing", &BindAndValidate<OuterIdsRequestDTO>, R"({})", 4},
      {"outer ids", &BindAndValidate<OuterIdsRequestDTO>, R"({"outer_ids":["x"]})", std::nullopt},
      {"keys empty", &BindAndValidate<BatchCalcuteHashVal32RequestDTO>,
       R"({"offset":5,"max":10,"keys":[]})", 48},
      {"keys missing", &BindAndValidate<BatchCalcuteHashVal32RequestDTO>, R"({"max":10})", 48},
      {"keys", &BindAndValidate<BatchCalcuteHashVal32RequestDTO>, R"({"keys":["a"]})",
       std::nullopt},
      {"empty dto", &BindAndValidate<EmptyDTO>, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = c.run(c.body);
    // Passing cases only require no error; the others must carry an ErrCode equal to the expected
    // number.
    if (!c.code) {
      EXPECT_FALSE(err) << err.message();
      continue;
    }
    ASSERT_TRUE(err);
    // ASSERT stops this case before a null result from FindErrCode is dereferenced on the next
    // line.
    ASSERT_NE(FindErrCode(err), nullptr) << err.message();
    EXPECT_EQ(FindErrCode(err)->value(), *c.code);
  }
}

TEST(ValidateTest, OrganizationBatch) {
  struct Case {
    const char* name;
    const char* body;
    const char* error;  // nullptr: passes
  };
  // In the last case the second item lacks outer_id and the third lacks name; the second item's
  // error is expected because items are checked in order.
  const Case cases[] = {
      {"empty list", R"({"orgs":[]})", nullptr},
      {"complete", R"({"orgs":[{"name":"a","outer_id":"o","parent_outer_id":"p"}]})", nullptr},
      {"nothing set", R"({"orgs":[{}]})", "organization name is empty"},
      {"no parent", R"({"orgs":[{"name":"a","outer_id":"o"}]})", "organization parentId is empty"},
      {"no outer id", R"({"orgs":[{"name":"a","parent_outer_id":"p"}]})",
       "organization outerId is empty"},
      {"first failing item", R"({"orgs":[{"name":"a","outer_id":"o","parent_outer_id":"p"},
          {"name":"b","parent_outer_id":"p"},{"outer_id":"o"}]})",
       "organization outerId is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = BindAndValidate<SyncOrganizationsRequestDTO>(c.body);
    if (c.error == nullptr) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), c.error);
      EXPECT_EQ(FindErrCode(err), nullptr);  // answered as 300001
    }
  }
}

TEST(ValidateTest, CreateUserRequest) {
  // An empty create-user request fails with ErrCode 3 and one with only an account fails with 5;
  // with both account and password it passes, and an empty terminal request passes too.
  EXPECT_TRUE(Is(CreateUserRequestDTO{}.Validate(), ErrCode(3)));
  EXPECT_TRUE(Is(CreateUserRequestDTO{.UserAccount = "u"}.Validate(), ErrCode(5)));
  EXPECT_FALSE((CreateUserRequestDTO{.UserAccount = "u", .Password = "p"}.Validate()));
  EXPECT_FALSE(TerminalAccessInfoRequestDTO{}.Validate());
}

TEST(DtoJsonTest, AnswerRecords) {
  BatchCalcuteHashVal32ResponseDTO answer;
  answer.Results = {{"b", "200001"}, {"a<", "200000"}};
  EXPECT_EQ(json::Marshal(answer), R"({"results":{"a\u003c":"200000","b":"200001"}})");
  // Code and Message are set but left out of the JSON, since JsonFields lists only success.
  EXPECT_EQ(json::Marshal(CommonThroughResponse{.Code = 3, .Message = "m", .Success = true}),
            R"({"success":true})");
  EXPECT_EQ(json::Marshal(EmptyDTO{}), "{}");

  // Empty members of the statistics request are left out.
  EXPECT_EQ(json::Marshal(TerminalAccessInfoRequestDTO{}), "{}");
  EXPECT_EQ(json::Marshal(TerminalAccessInfoRequestDTO{.PageNo = 1, .End = "e"}),
            R"({"pageNo":1,"end":"e"})");

  BatchCalcuteHashVal32RequestDTO req;
  // A negative offset and a large max both bind unchanged into the int64 members.
  ASSERT_FALSE(json::Unmarshal(R"({"offset":-1,"max":4294967295,"keys":["k"]})", req));
  EXPECT_EQ(req.Offset, -1);
  EXPECT_EQ(req.Max, 4294967295);
  EXPECT_EQ(req.Keys, std::vector<std::string>{"k"});
}

}  // namespace
}  // namespace portix::entity
