/*
 * Tests the error type end to end: an empty Error is success, Errorf wraps Error arguments so Is
 * and As still find sentinels and typed values through nested wrapping, text-only arguments do not
 * wrap, Result carries a value or an error, and ExceptionText turns thrown objects into text.
 */
#include "pkg/base/error.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace portix {
namespace {

const Error kSentinel = Error::New("sql execute but no rows affected");

// Typed payload: Is compares it with the defaulted ==, so Code{8} matches and Code{9} does not.
struct Code {
  int value;
  bool operator==(const Code&) const = default;
};

TEST(ErrorTest, SuccessIsEmpty) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.message(), "");
  EXPECT_FALSE(Is(ok, kSentinel));
  EXPECT_TRUE(Is(ok, Error()));
}

TEST(ErrorTest, WrapKeepsSentinelsAndTypedValuesFindable) {
  Error typed = Error::Typed(Code{8}, "user not exist");
  Error wrapped = Errorf("load failed: {} and {}", kSentinel, typed);
  Error outer = Errorf("outer: {}", wrapped);
  EXPECT_EQ(outer.message(),
            "outer: load failed: sql execute but no rows affected and user not exist");
  EXPECT_TRUE(Is(outer, kSentinel));
  EXPECT_TRUE(Is(outer, Code{8}));
  EXPECT_FALSE(Is(outer, Code{9}));
  // A typed error matches by its value, not its text: "other text" still matches Code{8}.
  EXPECT_TRUE(Is(outer, Error::Typed(Code{8}, "other text")));
  ASSERT_NE(As<Code>(outer), nullptr);
  EXPECT_EQ(As<Code>(outer)->value, 8);
  EXPECT_EQ(As<int>(outer), nullptr);
  // Same text, different identity: not the sentinel.
  EXPECT_FALSE(Is(Error::New("sql execute but no rows affected"), kSentinel));
}

TEST(ErrorTest, MessageOnlyDoesNotWrap) {
  // Passing message() hands Errorf only text, so the sentinel is not wrapped.
  Error e = Errorf("text only: {}", kSentinel.message());
  EXPECT_FALSE(Is(e, kSentinel));
  // An empty Error formats as "<nil>".
  EXPECT_EQ(Errorf("nil: {}", Error()).message(), "nil: <nil>");
}

Result<int> Half(int v) {
  if (v % 2) return Fail(Errorf("odd {}", v));
  return v / 2;
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  EXPECT_EQ(Half(4).value(), 2);
  EXPECT_EQ(Half(3).error().message(), "odd 3");
}

TEST(ErrorTest, ExceptionTextNamesWhatWasThrown) {
  auto text = [](auto thrown) { return ExceptionText(std::make_exception_ptr(thrown)); };
  EXPECT_EQ(text(std::runtime_error("boom")), "boom");
  EXPECT_EQ(text(Error::New("failed")), "failed");
  EXPECT_EQ(text(std::string("text")), "text");
  EXPECT_EQ(text("literal"), "literal");
  // A thrown object of no recognized type, here an int, falls back to "unknown exception".
  EXPECT_EQ(text(42), "unknown exception");
}

}  // namespace
}  // namespace portix
