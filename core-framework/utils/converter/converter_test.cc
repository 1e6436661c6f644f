#include "core-framework/utils/converter/converter.h"

#include <gtest/gtest.h>

namespace portix::framework::converter {
namespace {

TEST(CamelCase2SentenceTest, SplitsAtUpperCaseLetters) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"ServerInternalError", "server internal error"},
      {"IdIsEmpty", "id is empty"},
      {"IDCard", "i d card"},
      {"already lower", "already lower"},
      {"", ""},
      {"A", "a"},
      {"tooLong2Go", "too long2 go"},
      // Bytes outside ASCII are copied as they are, so UTF-8 text stays valid.
      {"Größe\xC3\x84nderung", "größe\xC3\x84nderung"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CamelCase2Sentence(c.in), c.want);
  }
}

}  // namespace
}  // namespace portix::framework::converter
