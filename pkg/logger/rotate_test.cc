/*
 * Exercises SplitExtension and RotatingFile in temporary directories, with a TestClock advanced by
 * hand so that backup names are predictable. Every line is a fixed 10-byte record, so a byte limit
 * maps directly to lines per file: 30 bytes hold three. The cases cover size rotation with a
 * backup count, gzip compression, age-based removal, several rotations within one millisecond,
 * reopening an existing file, names without an extension, creation of directories, oversized lines
 * and concurrent writers.
 */
#include "pkg/logger/rotate.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/logger/test_helpers.h"

namespace portix::logger {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Names = std::vector<std::string>;

using test_helpers::FileNames;
using test_helpers::kZoneSet;
using test_helpers::ReadFile;
using test_helpers::TempDir;

// 2024-05-01T08:30:00+08:00, moved by hand.
class TestClock {
 public:
  // The offset is atomic so the clock can be read while another thread advances it.
  SystemTime Now() const { return SystemTime(seconds(1714523400)) + milliseconds(ms_.load()); }
  void Advance(milliseconds d) { ms_ += d.count(); }
  // The returned Clock captures `this`, so the TestClock has to outlive any RotatingFile that uses
  // it.
  Clock AsClock() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<int64_t> ms_{0};
};

std::string ReadGzip(const fs::path& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (gz == nullptr) return "<cannot open>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

// A 10-byte line "line-NNNN\n".
std::string Line(int i) {
  char buf[16];
  // Zero padding keeps each line at exactly 10 bytes for i below 10000, and makes text order match
  // number order, which the concurrent test relies on.
  std::snprintf(buf, sizeof(buf), "line-%04d\n", i);
  return buf;
}

TEST(SplitExtensionTest, SplitsTheFileNameOnly) {
  struct Case {
    std::string name;
    std::string base;
    std::string ext;
  };
  // "svc." keeps its lone dot as the extension, since that dot is not the first character of the
  // name.
  const Case cases[] = {
      {"svc.log", "svc", ".log"},
      {"/var/log/svc.log", "/var/log/svc", ".log"},
      {"svc", "svc", ""},
      {".svc", ".svc", ""},
      {"/var/log/.svc", "/var/log/.svc", ""},
      {"a.b.log", "a.b", ".log"},
      {"/var/log.d/svc", "/var/log.d/svc", ""},
      {"svc.", "svc", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [base, ext] = SplitExtension(c.name);
    EXPECT_EQ(base, c.base);
    EXPECT_EQ(ext, c.ext);
  }
}

TEST(RotatingFileTest, RotatesBySizeAndKeepsTheNewestBackups) {
  // Backup names are local times, so this test needs the time zone that kZoneSet reports as set.
  ASSERT_TRUE(kZoneSet);
  TempDir dir;
  TestClock clock;
  RotatingFile file(RotateOptions{.filename = (dir.path() / "svc.log").string(),
                                  .backups = 2,
                                  .clock = clock.AsClock(),
                                  .max_size_bytes = 30});
  // Three lines fill a file; the fourth starts a new one.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(file.Write(Line(i)).ok());
    // Each write comes one second after the previous one, so a rotation during write i is named
    // after i seconds.
    clock.Advance(seconds(1));
  }
  // Rotations happened while writing lines 3, 6 and 9 (clock at 3 s, 6 s, 9 s); the oldest
  // backup is gone.
  EXPECT_EQ(FileNames(dir.path()), (Names{"svc-2024-05-01T08-30-06.000.log",
                                          "svc-2024-05-01T08-30-09.000.log", "svc.log"}));
  EXPECT_EQ(ReadFile(dir.path() / "svc-2024-05-01T08-30-06.000.log"), Line(3) + Line(4) + Line(5));
  EXPECT_EQ(ReadFile(dir.path() / "svc-2024-05-01T08-30-09.000.log"), Line(6) + Line(7) + Line(8));
  EXPECT_EQ(ReadFile(dir.path() / "svc.log"), Line(9));
}

TEST(RotatingFileTest, CompressesRotatedFiles) {
  TempDir dir;
  TestClock clock;
  RotatingFile file(RotateOptions{.filename = (dir.path() / "svc.log").string(),
                                  .compress = true,
                                  .clock = clock.AsClock(),
                                  .max_size_bytes = 20});
  // With a 20-byte limit, writes 2 and 4 rotate, at 2 s and 4 s, and the Mill run after each
  // rotation compresses the new backup.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(file.Write(Line(i)).ok());
    clock.Advance(seconds(1));
  }
  EXPECT_EQ(FileNames(dir.path()), (Names{"svc-2024-05-01T08-30-02.000.log.gz",
                                          "svc-2024-05-01T08-30-04.000.log.gz", "svc.log"}));
  EXPECT_EQ(ReadGzip(dir.path() / "svc-2024-05-01T08-30-02.000.log.gz"), Line(0) + Line(1));
  EXPECT_EQ(ReadGzip(dir.path() / "svc-2024-05-01T08-30-04.000.log.gz"), Line(2) + Line(3));
  EXPECT_EQ(ReadFile(dir.path() / "svc.log"), Line(4));
  // Backups() reports the .gz names, newest first.
  EXPECT_EQ(file.Backups(), (Names{(dir.path() / "svc-2024-05-01T08-30-04.000.log.gz").string(),
                                   (dir.path() / "svc-2024-05-01T08-30-02.000.log.gz").string()}));
}

TEST(RotatingFileTest, RemovesBackupsOlderThanMaxAge) {
  TempDir dir;
  TestClock clock;
  RotatingFile file(RotateOptions{.filename = (dir.path() / "svc.log").string(),
                                  .max_age_days = 2,
                                  .clock = clock.AsClock(),
                                  .max_size_bytes = 10});
  // A 10-byte limit holds one line, so every write after the first rotates.
  ASSERT_TRUE(file.Write(Line(0)).ok());
  ASSERT_TRUE(file.Write(Line(1)).ok());  // backup at 08:30:00 (day 0)
  clock.Advance(hours(24));
  ASSERT_TRUE(file.Write(Line(2)).ok());  // backup at day 1
  EXPECT_EQ(FileNames(dir.path()).size(), 3u);
  // After 71 hours in all the cutoff is 2024-05-02T07:30, one hour before the day-1 backup, so
  // only the day-0 backup falls behind it.
  clock.Advance(hours(47));
  // Backup at 2024-05-04T07:30; day 0 is now more than two days old, day 1 is not.
  ASSERT_TRUE(file.Write(Line(3)).ok());
  EXPECT_EQ(FileNames(dir.path()), (Names{"svc-2024-05-02T08-30-00.000.log",
                                          "svc-2024-05-04T07-30-00.000.log", "svc.log"}));
}

TEST(RotatingFileTest, RotationsWithinOneMillisecondLoseNothing) {
  TempDir dir;
  TestClock clock;  // never advances
  RotatingFile file(RotateOptions{.filename = (dir.path() / "svc.log").string(),
                                  .clock = clock.AsClock(),
                                  .max_size_bytes = 10});
  // Every rotation sees the same time, so OpenNew moves each backup name 1 ms further rather than
  // overwrite the previous one.
  std::string all;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(file.Write(Line(i)).ok());
    all += Line(i);
  }
  std::string seen;
  Names backups = file.Backups();
  ASSERT_EQ(backups.size(), 4u);
  // Backups() is newest first, so reading it in reverse and then the live file must give back the
  // writes in order.
  for (auto it = backups.rbegin(); it != backups.rend(); ++it) seen += ReadFile(*it);
  seen += ReadFile(dir.path() / "svc.log");
  EXPECT_EQ(seen, all);
}

TEST(RotatingFileTest, AppendsToAnExistingFileUntilItIsFull) {
  TempDir dir;
  TestClock clock;
  fs::path path = dir.path() / "svc.log";
  // The file already holds 10 bytes before any RotatingFile opens it.
  std::ofstream(path) << Line(0);
  {
    RotatingFile file(
        RotateOptions{.filename = path.string(), .clock = clock.AsClock(), .max_size_bytes = 20});
    // 10 existing bytes plus this line reach exactly the 20-byte limit, which is still allowed, so
    // the line is appended.
    ASSERT_TRUE(file.Write(Line(1)).ok());
  }
  EXPECT_EQ(ReadFile(path), Line(0) + Line(1));
  {
    // A full file is moved aside before the first write.
    RotatingFile file(
        RotateOptions{.filename = path.string(), .clock = clock.AsClock(), .max_size_bytes = 20});
    // The new writer finds 20 bytes, which cannot take 10 more, so OpenExistingOrNew rotates
    // before writing.
    ASSERT_TRUE(file.Write(Line(2)).ok());
  }
  EXPECT_EQ(ReadFile(path), Line(2));
  EXPECT_EQ(ReadFile(dir.path() / "svc-2024-05-01T08-30-00.000.log"), Line(0) + Line(1));
}

TEST(RotatingFileTest, NamesBackupsOfFilesWithoutExtension) {
  struct Case {
    std::string name;
    std::string backup;
  };
  // Without an extension the time goes at the end of the name, and a name whose only dot comes
  // first counts as having no extension.
  for (const Case& c :
       {Case{"svc", "svc-2024-05-01T08-30-00.000"}, Case{".svc", ".svc-2024-05-01T08-30-00.000"},
        Case{"svc_info.log", "svc_info-2024-05-01T08-30-00.000.log"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TestClock clock;
    RotatingFile file(RotateOptions{.filename = (dir.path() / c.name).string(),
                                    .clock = clock.AsClock(),
                                    .max_size_bytes = 10});
    ASSERT_TRUE(file.Write(Line(0)).ok());
    ASSERT_TRUE(file.Write(Line(1)).ok());
    Names want{c.backup, c.name};
    // Sorted to match the order in which FileNames is compared in the other tests.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(FileNames(dir.path()), want);
  }
}

TEST(RotatingFileTest, CreatesMissingDirectories) {
  TempDir dir;
  fs::path path = dir.path() / "a" / "b" / "svc.log";
  // A null clock falls back to the system clock, and the 100 MB default limit applies.
  RotatingFile file(RotateOptions{.filename = path.string(), .clock = nullptr});
  ASSERT_TRUE(file.Write(Line(0)).ok());
  EXPECT_EQ(ReadFile(path), Line(0));
}

TEST(RotatingFileTest, RefusesLinesLargerThanTheLimit) {
  TempDir dir;
  RotatingFile file(RotateOptions{
      .filename = (dir.path() / "svc.log").string(), .clock = nullptr, .max_size_bytes = 5});
  Error err = file.Write(Line(0));
  // The check comes before any file is opened.
  EXPECT_EQ(err.message(), "write length 10 exceeds maximum file size 5");
}

TEST(RotatingFileTest, ConcurrentWritersAcrossRotations) {
  TempDir dir;
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  {
    // 1200 lines of 10 bytes against a 1000-byte limit force many rotations, with Mill and
    // compression running while the other threads write.
    RotatingFile file(RotateOptions{.filename = (dir.path() / "svc.log").string(),
                                    .compress = true,
                                    .clock = nullptr,
                                    .max_size_bytes = 1000});
    // jthread joins on destruction, and the threads are destroyed before the RotatingFile, so
    // every write ends before the file closes.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) ASSERT_TRUE(file.Write(Line(t * kLines + i)).ok());
      });
    }
  }
  std::string all;
  // Each line must appear exactly once across the live file and all backups, plain or gzipped.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    all += entry.path().extension() == ".gz" ? ReadGzip(entry.path()) : ReadFile(entry.path());
  }
  std::vector<std::string> lines;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  // After sorting, line i must equal Line(i), which catches both lost and duplicated lines.
  std::sort(lines.begin(), lines.end());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (int i = 0; i < kThreads * kLines; ++i) ASSERT_EQ(lines[static_cast<size_t>(i)], Line(i));
}

}  // namespace
}  // namespace portix::logger
