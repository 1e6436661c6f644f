/*
 * Checks remote invoke errors over two local 32-bit code enums. A table of cases drives the
 * accessors through their fallback to the cause's text and through the rule that a later option
 * wins. A test logger then captures two log lines, and their "remote" objects are parsed back with
 * ordered JSON so that member order is compared as well as values.
 */
#include "core-framework/errors/remote_invoke_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace portix::framework::errors {
namespace {

// Both enums are int32-backed, so they satisfy CodeEnum; these numbers reappear as main_code and
// sub_code in the logged JSON below.
enum class MainCode : std::int32_t { kSucceed = 0, kServerInternal = 2, kObjectNotExists = 6 };
enum class SubCode : std::int32_t { kIgnored = 0, kPrincipalNotExists = 1, kOther = 12 };

TEST(RemoteInvokeErrorTest, AccessorsFallBackToTheCause) {
  const Error cause = Error::New("boom");
  struct Case {
    std::string name;
    RemoteInvokeErrorPtr<MainCode, SubCode> err;
    std::string localized, raw;
    std::int64_t internal;
  };
  // Every case shares the cause "boom", so an expected text of "boom" means the accessor fell
  // back. The third case passes two raw texts and expects the second, and the fourth passes empty
  // texts that count as absent.
  const Case cases[] = {
      {"no options", NewRemoteInvokeError(cause, MainCode::kServerInternal, SubCode::kOther),
       "boom", "boom", 0},
      {"all options",
       NewRemoteInvokeError(cause, MainCode::kServerInternal, SubCode::kOther,
                            WithLocalizedText("服务内部错误"), WithRawError("rpc error"),
                            WithServerInternalErrorCode(-17)),
       "服务内部错误", "rpc error", -17},
      {"later option wins",
       NewRemoteInvokeError(cause, MainCode::kServerInternal, SubCode::kOther,
                            WithRawError("first"), WithRawError("second")),
       "boom", "second", 0},
      {"empty texts count as none",
       NewRemoteInvokeError(cause, MainCode::kServerInternal, SubCode::kOther,
                            WithLocalizedText(""), WithRawError("")),
       "boom", "boom", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err->Error(), "boom");
    EXPECT_EQ(c.err->LocalizedText(), c.localized);
    EXPECT_EQ(c.err->RawError(), c.raw);
    EXPECT_EQ(c.err->ServerInternalErrorCode(), c.internal);
    EXPECT_EQ(c.err->MainErrorCode(), MainCode::kServerInternal);
    EXPECT_EQ(c.err->SubErrorCode(), SubCode::kOther);
  }
}

TEST(RemoteInvokeErrorTest, LogsItsFieldsAsOneGroup) {
  logger::TestLogger log = logger::NewTestLogger(logger::Level::kDebug);
  const auto plain = NewRemoteInvokeError(Errorf("remote invoke error: {}", "gone"),
                                          MainCode::kObjectNotExists, SubCode::kPrincipalNotExists);
  const auto full = NewRemoteInvokeError(Error::New("x"), MainCode::kServerInternal,
                                         SubCode::kOther, WithLocalizedText("l"), WithRawError("r"),
                                         WithServerInternalErrorCode(9));
  // plain has no options, so its log value shows raw_error and localized as empty even though the
  // accessors would return the cause: the log value does not fall back.
  log.logger.Error("call failed", logger::Object("remote", plain->LogValue()));
  log.logger.Error("call failed", logger::Object("remote", full->LogValue()));

  const std::vector<std::string> lines = log.sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The members in their fixed order; raw_error and localized as given, possibly empty.
  const auto remote = [](const std::string& line) {
    // ordered_json keeps members in the order they were written, so dump() reproduces the
    // encoder's order instead of sorting the keys.
    return nlohmann::ordered_json::parse(line).at("remote").dump();
  };
  EXPECT_EQ(remote(lines[0]),
            R"({"main_code":6,"sub_code":1,"raw_error":"","error":"remote invoke error: gone",)"
            R"("localized":"","server_internal_code":0})");
  EXPECT_EQ(remote(lines[1]),
            R"({"main_code":2,"sub_code":12,"raw_error":"r","error":"x","localized":"l",)"
            R"("server_internal_code":9})");
}

}  // namespace
}  // namespace portix::framework::errors
