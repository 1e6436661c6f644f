/*
 * Checks the line format and the caller attribute against fixed expected text, and that Info and
 * Error reach descriptor 2. The time zone is pinned during static initialization so expected local
 * times hold on any machine, and the output test swaps standard error for a temporary file,
 * restoring it before reading.
 */
#include "core-framework/logger/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace portix::framework::logger {
namespace {

// Runs during static initialization, before any test, so localtime_r in FormatLine already sees
// the fixed zone; tzset makes the new TZ take effect.
const bool kZoneSet = [] {
  setenv("TZ", "CST-8", 1);
  tzset();
  return true;
}();

TEST(CallerTextTest, LastDirectoryFileAndLine) {
  struct Case {
    std::string file;
    std::string want;
  };
  const Case cases[] = {
      {"/work/main/core-framework/middleware/database/database.cc", "database/database.cc:12"},
      {"database/database.cc", "database/database.cc:12"},
      {"a/b/c.cc", "b/c.cc:12"},
      {"c.cc", "c.cc:12"},
      {"/c.cc", "/c.cc:12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(CallerText(c.file, 12), c.want);
  }
}

// Logs on behalf of its caller, the way a framework function reports where it was called.
Attr Report(std::source_location where = std::source_location::current()) {
  return WithCaller(where);
}

// direct is taken one line after line and through two lines after; Report's default argument is
// evaluated at its call here, so its value names this test line, not Report's body.
TEST(WithCallerTest, NamesTheCallSite) {
  unsigned line = std::source_location::current().line();
  Attr direct = WithCaller();
  Attr through = Report();
  EXPECT_EQ(direct.key, "caller");
  EXPECT_EQ(direct.value, "logger/logger_test.cc:" + std::to_string(line + 1));
  EXPECT_EQ(through.value, "logger/logger_test.cc:" + std::to_string(line + 2));
}

TEST(FormatLineTest, TextForm) {
  ASSERT_TRUE(kZoneSet);
  // The extra 5 ms does not appear in the expected lines, since only whole seconds are printed.
  const SystemTime t = SystemTime(std::chrono::seconds(1714523400)) + std::chrono::milliseconds(5);
  struct Case {
    const char* name;
    std::vector<Attr> attrs;
    std::string want;
  };
  const Case cases[] = {
      {"no attributes", {}, "2024/05/01 08:30:00 ERROR connect failed\n"},
      {"plain values",
       {{"driver", "mysql"}, {"port", "3306"}},
       "2024/05/01 08:30:00 ERROR connect failed driver=mysql port=3306\n"},
      {"quoted values",
       {{"empty", ""},
        {"blank", "a b"},
        {"eq", "a=b"},
        {"quote", "say \"hi\""},
        {"nl", "a\nb\x01"}},
       "2024/05/01 08:30:00 ERROR connect failed empty=\"\" blank=\"a b\" eq=\"a=b\" "
       "quote=\"say \\\"hi\\\"\" nl=\"a\\nb\\x01\"\n"},
      {"utf-8 unquoted",
       {{"dir", "/tmp/语言"}},
       "2024/05/01 08:30:00 ERROR connect failed dir=/tmp/语言\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatLine(t, "ERROR", "connect failed", c.attrs), c.want);
  }
}

TEST(DefaultLoggerTest, WritesToStandardError) {
  namespace fs = std::filesystem;
  std::string path = (fs::temp_directory_path() / "portix-framework-log-XXXXXX").string();
  int file = mkstemp(path.data());
  ASSERT_GE(file, 0);
  // Descriptor 2 is pointed at the temporary file and restored from the saved copy before the file
  // is read, so both records land in the file and later test output goes back to the real standard
  // error.
  int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  Info("load locale file succeed", {{"filename", "locale.en.toml"}});
  Error("boom");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  fs::remove(path);
  std::string text = ss.str();
  EXPECT_NE(text.find(" INFO load locale file succeed filename=locale.en.toml\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" ERROR boom\n"), std::string::npos) << text;
}

TEST(QuoteTest, EscapesQuotesBackslashesAndControlBytes) {
  EXPECT_EQ(Quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(Quote(""), "\"\"");
  EXPECT_EQ(Quote(std::string_view("\x01\t", 2)), "\"\\x01\\t\"");
}

}  // namespace
}  // namespace portix::framework::logger
