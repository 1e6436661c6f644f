/*
 * Tests codes, the error layer, response envelopes and MultiError together. The table test pins
 * each accessor at the boundary codes. The wrapping tests show how codes survive inside error
 * chains. The ParseError, envelope and MultiError tests fix the exact codes, messages and JSON
 * that clients receive, including escaping, key order and counts under concurrent writers.
 */
#include "internal/portix/entity/err_code.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/portix/entity/multi_error.h"
#include "internal/portix/entity/response.h"
#include "pkg/constants/http.h"
#include "pkg/constants/json.h"

namespace portix::entity {
namespace {

// The cases straddle every boundary in the lookup: 55 and 56 where display names end, 77 and 78
// where the table ends, 420 to 422 around the expiry slot and the fallback. Code 500 checks the
// fallback past the table.
TEST(ErrCodeTest, MessagesCodesAndNames) {
  struct Case {
    int64_t code;
    const char* message;
    const char* wire;
    const char* name;
  };
  // Codes 422 and 500 read code 1's message but keep wire codes 300422 and 300500. Code 49 has a
  // display name but an empty message.
  const Case cases[] = {
      {0, "Success", "0", "成功"},
      {1, "server internal error", "300001", "服务内部错误"},
      {14, "bad parameter: organization outer id empty or  incorrect", "300014",
       "请求参数错误组织外部ID无效"},
      {19, "organization not exists", "300019", "组织不存在"},
      {48, "bad parameter", "300048", "请求参数错误"},
      {49, "", "300049", "创建用户失败"},
      {55, "invoke remote service failed", "300055", "远端服务调用失败"},
      {56, "invoke xrt exitDomain failed", "300056", "ErrCode(56)"},
      {58, "exitDomain  terminal organization name failed", "300058", "ErrCode(58)"},
      {77, "xrt kerberos return error", "300077", "ErrCode(77)"},
      {78, "", "300078", "ErrCode(78)"},
      {420, "", "300420", "ErrCode(420)"},
      {421, "user password is expired, please reset", "300421", "ErrCode(421)"},
      {422, "server internal error", "300422", "ErrCode(422)"},
      {500, "server internal error", "300500", "ErrCode(500)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const ErrCode code(c.code);
    EXPECT_EQ(code.Error(), c.message);
    EXPECT_EQ(code.Code(), c.wire);
    EXPECT_EQ(std::to_string(code.Int64()), c.wire);
    EXPECT_EQ(code.String(), c.name);
    // Even code 0 converts to a truthy Error, so the conversion never yields the empty "no error"
    // value.
    const Error err = code;
    EXPECT_TRUE(err);
    EXPECT_EQ(err.message(), c.message);
    // Is matches by code number, so a freshly constructed ErrCode(c) finds the table's error.
    EXPECT_TRUE(Is(err, code));
  }
}

// Errorf keeps an Error argument as a cause, as these assertions expect, so the code stays
// findable two levels down.
TEST(ErrCodeTest, FoundThroughWrapping) {
  const Error wrapped = Errorf("outer: {}", Errorf("inner: {}", ToError(ErrCode::kUserNotExists)));
  EXPECT_TRUE(Is(wrapped, ErrCode::kUserNotExists));
  EXPECT_TRUE(Is(wrapped, ErrCode(8)));
  EXPECT_FALSE(Is(wrapped, ErrCode::kUserExists));
  ASSERT_NE(FindErrCode(wrapped), nullptr);
  EXPECT_EQ(*FindErrCode(wrapped), ErrCode::kUserNotExists);
  // Several causes: the first met depth-first wins.
  const Error both = Errorf("{} / {}", Errorf("a: {}", ToError(ErrCode(19))), ToError(ErrCode(3)));
  // The code 19 sits inside the first argument and is met before code 3 in depth-first order, so
  // it is the one returned.
  EXPECT_EQ(*FindErrCode(both), ErrCode(19));
  // Neither a plain error nor the empty Error carries a code, so both give nullptr rather than
  // code 0.
  EXPECT_EQ(FindErrCode(Error::New("plain")), nullptr);
  EXPECT_EQ(FindErrCode(Error()), nullptr);
}

// The cases fix ParseError's choice. The first code found anywhere in the chain wins, even under
// an HTTP error. Next comes an HTTP error at the top of the chain, which supplies its own status
// and text. Any other failure becomes 300001 with code 1's message, which covers an HTTP error
// that is only wrapped.
TEST(ParseErrorTest, MapsErrorsToCodeAndMessage) {
  struct Case {
    const char* name;
    Error err;
    int64_t code;
    std::string message;
  };
  const Error http400 = constants::NewHttpError(400, "Bad Request");
  // The empty Error and a wrapped code 0 both give code 0 with "Success". Code 49 gives an empty
  // message.
  const Case cases[] = {
      {"no error", Error(), 0, "Success"},
      {"code 3", ToError(ErrCode(3)), 300003, "bad parameter: user account empty or incorrect"},
      {"code 19 two levels deep", Errorf("a: {}", Errorf("b: {}", ToError(ErrCode(19)))), 300019,
       "organization not exists"},
      {"wrapped code 0", Errorf("x: {}", ToError(ErrCode(0))), 0, "Success"},
      {"code 49", ToError(ErrCode(49)), 300049, ""},
      {"code 500", ToError(ErrCode(500)), 300500, "server internal error"},
      {"http error", http400, 400, "code=400, message=Bad Request"},
      {"http error wrapped", Errorf("wrap: {}", http400), 300001, "server internal error"},
      {"http error with inner code", constants::NewHttpError(400, "bad", ToError(ErrCode(48))),
       300048, "bad parameter"},
      {"http error with plain inner cause",
       constants::NewHttpError(415, "Unsupported Media Type", Error::New("boom")), 415,
       "code=415, message=Unsupported Media Type, internal=boom"},
      {"plain error", Error::New("boom"), 300001, "server internal error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommonResponse head;
    head.ParseError(c.err);
    EXPECT_EQ(head.Code, c.code);
    EXPECT_EQ(head.Message, c.message);
  }
}

// With no data set, the envelope writes "data":null. With an empty MultiError set, it writes {}.
TEST(ResponseTest, EnvelopeJson) {
  DataResponse<MultiError> resp;
  resp.ParseError(Error()).SetData(std::make_shared<MultiError>());
  EXPECT_EQ(constants::json::Marshal(resp), R"({"code":0,"message":"Success","data":{}})");

  DataResponse<MultiError> none;
  none.ParseError(ToError(ErrCode(4)));
  EXPECT_EQ(constants::json::Marshal(none),
            R"({"code":300004,"message":"bad parameter: user id empty or incorrect","data":null})");
}

TEST(MultiErrorTest, JsonForm) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Error>> results;
    std::string json;
  };
  const Case cases[] = {
      {"empty", {}, "{}"},
      {"only successes", {{"a", Error()}, {"b", Error()}, {"c", Error()}}, "{}"},
      {"one failure",
       {{"a", Error()}, {"k", ToError(ErrCode(19))}, {"b", Error()}},
       R"({"errors":{"k":"organization not exists"},"success":2,"total":3})"},
      {"keys sorted by bytes",
       {{"b", Error::New("x")}, {"B", Error::New("y")}, {"a", Error::New("z")}},
       R"({"errors":{"B":"y","a":"z","b":"x"},"success":0,"total":3})"},
      {"escaping",
       {{"<k&>", Error::New("a<b>&\"c\"\n\u2028")}},
       R"({"errors":{"\u003ck\u0026\u003e":"a\u003cb\u003e\u0026\"c\"\n\u2028"},"success":0,"total":1})"},
      {"invalid utf-8",
       {{"k", Error::New("a\xff"
                         "b")}},
       R"({"errors":{"k":"a\ufffdb"},"success":0,"total":1})"},
      {"same key twice",
       {{"k", Error::New("first")}, {"k", Error::New("second")}},
       R"({"errors":{"k":"second"},"success":0,"total":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MultiError m;
    for (const auto& [key, err] : c.results) m.AddResult(key, err);
    EXPECT_EQ(m.MarshalJSON(), c.json);
  }
}

// Passing an empty Error to AddError returns a falsy value but still counts toward the total.
// Errors added without a key are keyed "errCode_" plus their wire code, so the two code-8 failures
// share one key. The code-8 failures give 3 results in total, 2 failed and 1 succeeded.
TEST(MultiErrorTest, CountersTextsAndMainCode) {
  MultiError m;
  EXPECT_EQ(m.Error(), "Nil");
  EXPECT_FALSE(m.GetError());
  EXPECT_FALSE(m.HasError());

  EXPECT_FALSE(m.AddError(Error()));
  const Error e8 = Errorf("x: {}", ToError(ErrCode(8)));
  EXPECT_TRUE(m.AddError(e8).SameAs(e8));
  EXPECT_TRUE(m.AddError(ToError(ErrCode(8))));
  EXPECT_EQ(m.Total(), 3);
  EXPECT_EQ(m.ErrCount(), 2);
  EXPECT_TRUE(m.HasError());
  EXPECT_EQ(m.MarshalJSON(),
            R"({"errors":{"errCode_300008":"user not exists"},"success":1,"total":3})");
  EXPECT_EQ(m.Error(), "user not exists, total:3, failed:2 ,main reason:user not exists");
  const Error err = m.GetError();
  EXPECT_EQ(err.message(), "sync 3 objects but has 2 fail, main error:user not exists");
  CommonResponse head;
  head.ParseError(err);
  EXPECT_EQ(head.Code, 300008);

  // A failure without a code counts as code 1; code 0 has its own key.
  MultiError plain;
  (void)plain.AddError(Error::New("boom"));
  (void)plain.AddError(ToError(ErrCode(0)));
  EXPECT_EQ(plain.MarshalJSON(),
            R"({"errors":{"errCode_0":"Success","errCode_300001":"boom"},"success":0,"total":2})");

  // Code 500's main reason uses code 1's message, matching ErrCode::Error.
  MultiError above;
  above.AddResult("k", ToError(ErrCode(500)));
  EXPECT_EQ(above.Error(),
            "server internal error, total:1, failed:1 ,main reason:server internal error");
}

// Each thread adds 500 results under keys ending in i % 10. Only odd i fail, and odd i always
// gives an odd last digit, so each thread has 5 distinct failing keys. That gives 16 × 5 = 80
// error keys, 4000 successes and 8000 results in total.
TEST(MultiErrorTest, ConcurrentWriters) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 500;
  MultiError m;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string key = "k" + std::to_string(t) + "_" + std::to_string(i % 10);
        m.AddResult(key, i % 2 == 0 ? Error() : ToError(ErrCode(19)));
        // Serialising every 50th step walks the map while other threads are still adding to it.
        if (i % 50 == 0) (void)m.MarshalJSON();  // readers walk the map while writers add
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(m.Total(), kThreads * kPerThread);
  EXPECT_EQ(m.ErrCount(), kThreads * kPerThread / 2);
  const std::string json = m.MarshalJSON();
  const auto parsed = nlohmann::json::parse(json);
  EXPECT_EQ(parsed["errors"].size(), static_cast<size_t>(kThreads * 5));
  EXPECT_EQ(parsed["success"], kThreads * kPerThread / 2);
  EXPECT_EQ(parsed["total"], kThreads * kPerThread);
}

}  // namespace
}  // namespace portix::entity
