#include "pkg/logger/logger.h"

#include <gtest/gtest.h>

namespace portix::logger {
namespace {

TEST(LoggerTest, WritesJsonLines) {
  auto [log, sink] = NewTestLogger(Level::kInfo);
  log.With(String("a", "b")).Info("hello", Int("n", 1));
  log.Debug("dropped");
  ASSERT_EQ(sink->Lines().size(), 1u);
}

}  // namespace
}  // namespace portix::logger
