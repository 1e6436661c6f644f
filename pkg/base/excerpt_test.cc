/*
 * Tests Excerpt and ExcerptList at their limits: values up to the limit stay whole, longer ones
 * are cut back to a UTF-8 boundary and marked with their full size, and lists longer than
 * kExcerptItems keep only their first items plus one mark.
 */
#include "pkg/base/excerpt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace portix {
namespace {

TEST(ExcerptTest, ShortValuesStayWholeAndLongOnesAreCutAndMarked) {
  struct Case {
    std::string value;
    std::size_t limit;
    std::string want;
  };
  // For "ab€def" at limit 4, bytes 4 and 3 are continuation bytes, so the cut steps back to 2 and
  // keeps "ab"; ten 0x80 bytes step back three times, still sit on a continuation byte, and are
  // cut at the limit.
  const Case cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd... (5 bytes, cut)"},
      // "é" is two bytes: a cut inside it steps back before it.
      {"abc\xC3\xA9xyz", 4, "abc... (8 bytes, cut)"},
      {"ab\xE2\x82\xAC" "def", 4, "ab... (8 bytes, cut)"},
      // Not UTF-8: continuation bytes only, cut at the limit.
      {std::string(10, '\x80'), 4, std::string(4, '\x80') + "... (10 bytes, cut)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Excerpt(c.value, c.limit), c.want);
  }
  // 10 << 20 is 10485760 bytes; the default limit keeps kExcerptBytes of them.
  const std::string big(10 << 20, '7');
  EXPECT_EQ(Excerpt(big), std::string(kExcerptBytes, '7') + "... (10485760 bytes, cut)");
}

TEST(ExcerptListTest, ShortListsStayWholeAndLongOnesAreCutAndMarked) {
  // Sizes around the boundary: empty, one, exactly kExcerptItems (no mark), one over (mark), and a
  // long list.
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, kExcerptItems, kExcerptItems + 1, std::size_t{50000}}) {
    SCOPED_TRACE(size);
    std::vector<std::string> list;
    for (std::size_t i = 0; i < size; ++i) list.push_back(std::to_string(i));
    std::vector<std::string> quoted;
    std::vector<std::string> marks;
    ExcerptList(
        list, [&](const std::string& item) { quoted.push_back(item); },
        [&](const std::string& mark) { marks.push_back(mark); });
    const std::size_t kept = std::min(size, kExcerptItems);
    EXPECT_EQ(quoted, std::vector<std::string>(list.begin(), list.begin() + kept));
    if (size > kExcerptItems) {
      // The mark counts the whole list, not only the items left out.
      EXPECT_EQ(marks, std::vector<std::string>{"... (" + std::to_string(size) + " items, cut)"});
    } else {
      EXPECT_TRUE(marks.empty());
    }
  }
}

}  // namespace
}  // namespace portix
