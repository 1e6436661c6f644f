/*
 * Tests the list mappers. Into converts every element in order and never calls the conversion for
 * an empty list. IntoWithErr stops at the first failed conversion, returns what it converted so
 * far, and wraps the failure with the element's text. ParseInt is the conversion that can fail.
 */
#include "core-framework/utils/slices/slices.h"

#include <gtest/gtest.h>

#include <charconv>
#include <string>

namespace portix::framework::slices {
namespace {

// Succeeds only when the whole string is one decimal integer; an empty string and trailing
// characters both fail.
Result<int64_t> ParseInt(const std::string& text) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    return Fail(Errorf("parsing \"{}\": invalid syntax", text));
  }
  return v;
}

TEST(IntoTest, ConvertsInOrder) {
  EXPECT_EQ(Into(std::vector<int64_t>{3, 1, 2}, [](int64_t v) { return std::to_string(v); }),
            (std::vector<std::string>{"3", "1", "2"}));
  int calls = 0;
  std::vector<std::string> out = Into(std::vector<int>{}, [&](int v) {
    ++calls;
    return std::to_string(v);
  });
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(calls, 0);
}

TEST(IntoWithErrTest, StopsAtTheFirstFailure) {
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::vector<int64_t> want;
    std::string error;
    int calls;
  };
  // `calls` counts conversions up to and including the failing one. An empty element prints as
  // nothing, so the message has two spaces: "convert  failed".
  const Case cases[] = {
      {"all convert", {"12", "-7"}, {12, -7}, "", 2},
      {"empty", {}, {}, "", 0},
      {"failure in the middle",
       {"12", "x", "7"},
       {12},
       "convert x failed: parsing \"x\": invalid syntax",
       2},
      {"failure first", {"", "1"}, {}, "convert  failed: parsing \"\": invalid syntax", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    auto [out, err] = IntoWithErr(c.in, [&](const std::string& s) {
      ++calls;
      return ParseInt(s);
    });
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(calls, c.calls);
  }
}

TEST(IntoWithErrTest, WrapsTheConversionError) {
  const Error kBad = Error::New("bad element");
  // The lambda names its return type, because it returns both a failure and an int.
  auto [out, err] = IntoWithErr(std::vector<int>{1, 2}, [&](int v) -> Result<int> {
    if (v == 2) return Fail(kBad);
    return v * 10;
  });
  EXPECT_EQ(out, std::vector<int>{10});
  EXPECT_EQ(err.message(), "convert 2 failed: bad element");
  // The wrapped error still matches the original through Is.
  EXPECT_TRUE(Is(err, kBad));
}

}  // namespace
}  // namespace portix::framework::slices
