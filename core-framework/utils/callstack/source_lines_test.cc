/*
 * Tests SourceLineCache against files written to a fresh temporary directory. The fake clock moves
 * only when a test advances now_, so expiry is checked without waiting. The cases cover line
 * splitting, expiry, least-recently-used eviction and unreadable files.
 */
#include "core-framework/utils/callstack/source_lines.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace portix::framework::callstack {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

class SourceLineCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "portix-callstack-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so tmpl must be a writable buffer that lives until the
    // call returns.
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::chrono::steady_clock::time_point now_{};
  SourceLineCache::Clock clock_ = [this] { return now_; };
  fs::path dir_;
};

TEST_F(SourceLineCacheTest, SplitsAtEveryNewline) {
  struct Case {
    const char* name;
    std::string text;
    Lines want;
  };
  const Case cases[] = {
      {"final newline", "a\nb\n", {"a", "b", ""}},
      {"no final newline", "a\nb", {"a", "b"}},
      {"empty lines kept", "\n\nx", {"", "", "x"}},
      {"carriage returns kept", "a\r\nb", {"a\r", "b"}},
      {"empty file", "", {""}},
  };
  SourceLineCache cache(50, seconds(60), clock_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = cache.Get(Write(c.name, c.text));
    ASSERT_TRUE(lines.has_value()) << lines.error().message();
    EXPECT_EQ(**lines, c.want);
  }
}

TEST_F(SourceLineCacheTest, CachesUntilExpiry) {
  SourceLineCache cache(50, seconds(60), clock_);
  std::string path = Write("f.cc", "one\n");
  ASSERT_EQ((**cache.Get(path))[0], "one");
  Write("f.cc", "two\n");
  // The file has already changed on disk, but the cached lines stay until the load time plus 60 s.
  // At 59 s the old line is still served; at 60 s the check Now() < expires fails and the file is
  // read again.
  now_ += seconds(59);
  EXPECT_EQ((**cache.Get(path))[0], "one");
  now_ += seconds(1);
  EXPECT_EQ((**cache.Get(path))[0], "two");
}

TEST_F(SourceLineCacheTest, EvictsTheLeastRecentlyUsed) {
  SourceLineCache cache(2, seconds(60), clock_);
  std::string a = Write("a", "a1");
  std::string b = Write("b", "b1");
  std::string c = Write("c", "c1");
  ASSERT_TRUE(cache.Get(a).has_value());
  ASSERT_TRUE(cache.Get(b).has_value());
  ASSERT_TRUE(cache.Get(a).has_value());  // b is now the least recently used
  ASSERT_TRUE(cache.Get(c).has_value());
  EXPECT_EQ(cache.size(), 2u);
  // Rewriting both files shows which entry survived: a cached entry keeps its old text, while a
  // reread one shows the new.
  Write("a", "a2");
  Write("b", "b2");
  EXPECT_EQ((**cache.Get(a))[0], "a1");  // still cached
  EXPECT_EQ((**cache.Get(b))[0], "b2");  // was evicted, read again
}

TEST_F(SourceLineCacheTest, UnreadableFileIsAnErrorAndNotCached) {
  SourceLineCache cache(50, seconds(60), clock_);
  std::string path = (dir_ / "missing.cc").string();
  auto lines = cache.Get(path);
  ASSERT_FALSE(lines.has_value());
  EXPECT_NE(lines.error().message().find("missing.cc"), std::string::npos);
  EXPECT_EQ(cache.size(), 0u);
  // The failed read left no entry behind, so once the file exists the next Get reads it.
  Write("missing.cc", "now here");
  EXPECT_EQ((**cache.Get(path))[0], "now here");
}

}  // namespace
}  // namespace portix::framework::callstack
