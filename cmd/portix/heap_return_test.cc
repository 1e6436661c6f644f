/*
 * Checks, case by case, when GivesBack has an arena return its free pages: when it is idle since
 * the look before, or when it holds more than it keeps.
 */
#include "cmd/portix/heap_return.h"

#include <gtest/gtest.h>

#include <optional>

namespace portix {
namespace {

// Pages a busy arena keeps. The cases at 100 and 101 free pages pin the boundary: equal keeps, one
// more gives back.
constexpr size_t kKept = 100;

// A `before` of nullopt stands for an arena not seen at the look before.
struct Case {
  const char* name;
  std::optional<ArenaLook> before;
  ArenaLook now;
  bool gives_back;
};

TEST(HeapReturnTest, AnArenaGivesBackWhenIdleOrHoldingMoreThanItKeeps) {
  const Case cases[] = {
      {"nothing free, idle", ArenaLook{5, 0, 7}, ArenaLook{5, 0, 7}, false},
      {"first look, free within what it keeps", std::nullopt, ArenaLook{5, 40, 7}, false},
      {"idle since the look before", ArenaLook{5, 40, 7}, ArenaLook{5, 40, 7}, true},
      {"idle with nothing in use", ArenaLook{0, 40, 7}, ArenaLook{0, 40, 7}, true},
      {"pages in use changed", ArenaLook{5, 40, 7}, ArenaLook{6, 40, 7}, false},
      {"free pages changed", ArenaLook{5, 40, 7}, ArenaLook{5, 41, 7}, false},
      {"blocks handed out, the same pages", ArenaLook{5, 40, 7}, ArenaLook{5, 40, 9}, false},
      {"busy, exactly what it keeps", ArenaLook{5, 40, 7}, ArenaLook{5, kKept, 9}, false},
      {"busy, one page more than it keeps", ArenaLook{5, 40, 7}, ArenaLook{5, kKept + 1, 9}, true},
      {"first look, more than it keeps", std::nullopt, ArenaLook{5, kKept + 1, 9}, true},
      {"gave back at the look before, freed since", ArenaLook{5, 0, 7}, ArenaLook{5, 3, 8}, false},
  };
  for (const Case& c : cases) {
    // The case name is streamed so that a failure says which case it was.
    EXPECT_EQ(GivesBack(c.before, c.now, kKept), c.gives_back) << c.name;
  }
}

}  // namespace
}  // namespace portix
