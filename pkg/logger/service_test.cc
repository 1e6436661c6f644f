/*
 * Tests for the service logger builder and the process default. Most tests inject CaptureWriter
 * instances and a frozen clock through CoreEnv, then compare the captured lines exactly. One test
 * instead redirects the real file descriptors 1 and 2 into temporary files. File tests write into
 * a TempDir and read the produced files back. HookList stands in for the lifecycle so a test can
 * call the stop hook itself.
 */
#include "pkg/logger/service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "pkg/logger/test_helpers.h"

namespace portix::logger {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

using test_helpers::FileNames;
using test_helpers::kZoneSet;
using test_helpers::ReadFile;
using test_helpers::TempDir;

// 2024-05-01T08:30:00+08:00, standing still.
Clock WholeSecondClock() {
  // A clock that never advances keeps every timestamp identical, so expected lines can be written
  // out literally.
  return [] { return SystemTime(seconds(1714523400)); };
}

// Keeps the lines written to it.
class CaptureWriter final : public WriteSyncer {
 public:
  // Guarded by a mutex because the stdout writer path may run on another thread; lines() returns a
  // copy taken under the lock.
  Error Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return {};
  }
  // Only counts calls, which lets tests check that a stop hook reached this writer.
  Error Sync() override {
    std::lock_guard lock(mu_);
    ++syncs_;
    return {};
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int syncs() const {
    std::lock_guard lock(mu_);
    return syncs_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  int syncs_ = 0;
};

// Collects the hooks appended to it.
class HookList final : public di::Lifecycle {
 public:
  // Keeps every hook so a test can invoke on_stop itself and check that failed builds appended
  // nothing.
  void Append(di::Hook hook) override { hooks.push_back(std::move(hook)); }
  std::vector<di::Hook> hooks;
};

// The messages of the text lines, in order (messages are the third tab-separated column).
std::vector<std::string> Messages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    // For "ts\tinfo\tdone\t{...}\n", a and b are the first two tabs and c the third, so "done" is
    // taken. For a line with no trailing tab or newline, c is npos and substr stops at the end of
    // the line.
    size_t a = line.find('\t');
    size_t b = line.find('\t', a + 1);
    size_t c = line.find_first_of("\t\n", b + 1);
    out.push_back(line.substr(b + 1, c - b - 1));
  }
  return out;
}

void LogEveryLevel(const Logger& log) {
  log.Debug("debug");
  log.Info("info");
  log.Warn("warn");
  log.Error("error");
}

using Names = std::vector<std::string>;

TEST(ServiceLoggerTest, RoutesLevelsBetweenStandardStreams) {
  // Referencing the flag makes the fixed zone part of the test, so expected "+08:00" times hold.
  ASSERT_TRUE(kZoneSet);
  struct Case {
    const char* name;
    std::vector<Output> outputs;
    Level level;
    Names out;
    Names err;
  };
  // Each row records which levels reach each stream. Stdout alone covers through fatal. Stdout
  // alongside stderr stops at info. Stderr always takes warn and error. The "level error" row
  // shows stdout getting nothing while error still reaches stderr once.
  const Case cases[] = {
      {"default outputs", {}, Level::kInfo, {"info"}, {"warn", "error"}},
      {"stderr and stdout",
       {Output::kStderr, Output::kStdout},
       Level::kInfo,
       {"info"},
       {"warn", "error"}},
      {"stdout and stderr at debug",
       {Output::kStdout, Output::kStderr},
       Level::kDebug,
       {"debug", "info"},
       {"warn", "error"}},
      {"stdout alone at debug",
       {Output::kStdout},
       Level::kDebug,
       {"debug", "info", "warn", "error"},
       {}},
      {"stdout alone at warn", {Output::kStdout}, Level::kWarn, {"warn", "error"}, {}},
      {"stderr alone", {Output::kStderr}, Level::kInfo, {}, {"warn", "error"}},
      {"stderr alone ignores the level", {Output::kStderr}, Level::kError, {}, {"warn", "error"}},
      {"level error", {Output::kStderr, Output::kStdout}, Level::kError, {}, {"warn", "error"}},
  };
  // A fresh pair of writers per case, so the lines of one case do not leak into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<CaptureWriter>();
    auto err = std::make_shared<CaptureWriter>();
    Config config;
    config.output = c.outputs;
    config.level = c.level;
    Result<Logger> log = NewServiceLogger(config, nullptr, CoreEnv{out, err, WholeSecondClock()});
    ASSERT_TRUE(log.has_value()) << log.error().message();
    LogEveryLevel(*log);
    EXPECT_EQ(Messages(out->lines()), c.out);
    EXPECT_EQ(Messages(err->lines()), c.err);
  }
}

TEST(ServiceLoggerTest, ConsoleLinesArePlainText) {
  auto out = std::make_shared<CaptureWriter>();
  auto err = std::make_shared<CaptureWriter>();
  Result<Logger> log = NewServiceLogger(Config{}, nullptr, CoreEnv{out, err, WholeSecondClock()});
  ASSERT_TRUE(log.has_value());
  // Fields added through With come before the call's own fields in the trailing JSON column.
  log->With(String("method", "Sync")).Info("done", Int("count", 2));
  log->Warn("slow");
  EXPECT_EQ(out->lines(),
            Names{"2024-05-01T08:30:00+08:00\tinfo\tdone\t{\"method\":\"Sync\",\"count\":2}\n"});
  EXPECT_EQ(err->lines(), Names{"2024-05-01T08:30:00+08:00\twarn\tslow\n"});
}

TEST(ServiceLoggerTest, DefaultWritersAreTheStandardStreams) {
  TempDir dir;
  struct Case {
    const char* name;
    int fd;
    Level level;
  };
  // Stdout is exercised at info and stderr at error, since only those levels reach the respective
  // stream with the default outputs.
  for (Case c : {Case{"stdout", STDOUT_FILENO, Level::kInfo},
                 Case{"stderr", STDERR_FILENO, Level::kError}}) {
    SCOPED_TRACE(c.name);
    // No CoreEnv is passed, so the process-wide writers on file descriptors 1 and 2 are used.
    Result<Logger> log = NewServiceLogger(Config{}, nullptr);
    ASSERT_TRUE(log.has_value());
    fs::path capture = dir.path() / c.name;
    int file = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    // Flushes C stdio buffers first, so earlier process output does not end up in the capture
    // file.
    fflush(nullptr);
    int saved = ::dup(c.fd);
    ::dup2(file, c.fd);
    log->Log(c.level, "to the stream");
    // Sync must wait for the stdout writer thread before the descriptor is restored, or the line
    // could land in the wrong place; a falsy Error means success.
    EXPECT_FALSE(log->Sync());  // standard output is written by a thread of its own
    ::dup2(saved, c.fd);
    ::close(saved);
    ::close(file);
    std::string text = ReadFile(capture);
    EXPECT_NE(text.find("\t" + ToText(c.level) + "\tto the stream\n"), std::string::npos) << text;
  }
}

TEST(ServiceLoggerTest, FileNamesPerLevel) {
  struct Case {
    const char* name;
    std::string filename;  // relative to the temp dir
    Level level;
    bool mixture;
    // file name -> messages it holds
    std::vector<std::pair<std::string, Names>> want;
  };
  // Names are built from the last extension only ("svc.2024.log" becomes "svc.2024_warn.log"). A
  // leading dot or no dot means no extension is split off. Mixture puts all levels, including
  // above error, into the one configured file.
  const Case cases[] = {
      {"extension",
       "svc.log",
       Level::kInfo,
       false,
       {{"svc_error.log", {"error"}}, {"svc_info.log", {"info"}}, {"svc_warn.log", {"warn"}}}},
      {"debug adds a file",
       "svc.log",
       Level::kDebug,
       false,
       {{"svc_debug.log", {"debug"}},
        {"svc_error.log", {"error"}},
        {"svc_info.log", {"info"}},
        {"svc_warn.log", {"warn"}}}},
      {"level error", "svc.log", Level::kError, false, {{"svc_error.log", {"error"}}}},
      {"no dot",
       "svc",
       Level::kInfo,
       false,
       {{"svc_error", {"error"}}, {"svc_info", {"info"}}, {"svc_warn", {"warn"}}}},
      {"leading dot",
       ".svc",
       Level::kInfo,
       false,
       {{".svc_error", {"error"}}, {".svc_info", {"info"}}, {".svc_warn", {"warn"}}}},
      {"last dot only",
       "svc.2024.log",
       Level::kWarn,
       false,
       {{"svc.2024_error.log", {"error"}}, {"svc.2024_warn.log", {"warn"}}}},
      {"mixture",
       "svc.log",
       Level::kInfo,
       true,
       {{"svc.log", {"info", "warn", "error", "above error"}}}},
      {"mixture at debug",
       "svc.log",
       Level::kDebug,
       true,
       {{"svc.log", {"debug", "info", "warn", "error", "above error"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Config config;
    config.output = {Output::kFile};
    config.filename = (dir.path() / c.filename).string();
    config.level = c.level;
    config.mixture = c.mixture;
    config.format = FileFormat::kText;
    {
      Result<Logger> log = NewServiceLogger(
          config, nullptr,
          CoreEnv{.stdout_writer = nullptr, .stderr_writer = nullptr, .clock = WholeSecondClock()});
      ASSERT_TRUE(log.has_value()) << log.error().message();
      LogEveryLevel(*log);
      // DPanic is above error, so only the mixture cases have a file that receives it.
      log->Log(Level::kDPanic, "above error");
    }
    Names want_names;
    for (const auto& [file, messages] : c.want) {
      want_names.push_back(file);
      std::string text = ReadFile(dir.path() / file);
      std::vector<std::string> lines;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      EXPECT_EQ(Messages(lines), messages) << file;
    }
    // Checks that no extra files were created, for example one per level above error.
    EXPECT_EQ(FileNames(dir.path()), want_names);
  }
}

TEST(ServiceLoggerTest, FileDirectoryDotIsNotAnExtension) {
  TempDir dir;
  fs::create_directories(dir.path() / "log.d");
  Config config;
  config.output = {Output::kFile};
  config.filename = (dir.path() / "log.d" / "svc").string();
  // At level error only one file core is made, so exactly one file is expected.
  config.level = Level::kError;
  {
    Result<Logger> log = NewServiceLogger(config, nullptr);
    ASSERT_TRUE(log.has_value());
    log->Error("e");
  }
  EXPECT_EQ(FileNames(dir.path()), Names{"log.d"});
  // The dot in the directory name "log.d" is not treated as an extension separator.
  EXPECT_EQ(FileNames(dir.path() / "log.d"), Names{"svc_error"});
}

TEST(ServiceLoggerTest, FileLinesInBothForms) {
  struct Case {
    FileFormat format;
    std::string want;
  };
  // One row per format; JSON puts level, ts and msg first, followed by the fields.
  for (const Case& c :
       {Case{FileFormat::kJson,
             "{\"level\":\"info\",\"ts\":\"2024-05-01T08:30:00+08:00\",\"msg\":\"m\",\"n\":1}\n"},
        Case{FileFormat::kText, "2024-05-01T08:30:00+08:00\tinfo\tm\t{\"n\":1}\n"}}) {
    SCOPED_TRACE(ToText(c.format));
    TempDir dir;
    Config config;
    config.output = {Output::kFile};
    config.filename = (dir.path() / "svc.log").string();
    config.mixture = true;
    config.format = c.format;
    Result<Logger> log = NewServiceLogger(
        config, nullptr,
        CoreEnv{.stdout_writer = nullptr, .stderr_writer = nullptr, .clock = WholeSecondClock()});
    ASSERT_TRUE(log.has_value());
    log->Info("m", Int("n", 1));
    EXPECT_EQ(ReadFile(dir.path() / "svc.log"), c.want);
  }
}

TEST(ServiceLoggerTest, Failures) {
  struct Case {
    const char* name;
    std::vector<Output> outputs;
    std::string want;
  };
  // The unnamed Output value 7 renders as "unknown", and the message lists the whole output list.
  const Case cases[] = {
      {"file without filename",
       {Output::kStdout, Output::kFile},
       "create output fail: filename should configure when use file output"},
      {"output without an entry",
       {Output::kStdout, static_cast<Output>(7)},
       "unsupport output: [stdout unknown]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HookList lifecycle;
    Config config;
    config.output = c.outputs;
    Result<Logger> log = NewServiceLogger(config, &lifecycle);
    ASSERT_FALSE(log.has_value());
    EXPECT_EQ(log.error().message(), c.want);
    // A failed build must not leave a stop hook behind.
    EXPECT_TRUE(lifecycle.hooks.empty());
  }
}

TEST(ServiceLoggerTest, FilenameFailureStaysTestable) {
  Config config;
  config.output = {Output::kFile};
  Result<Logger> log = NewServiceLogger(config, nullptr);
  ASSERT_FALSE(log.has_value());
  // The constructor's error survives as the single cause under the wrapping message.
  ASSERT_EQ(log.error().causes().size(), 1u);
  EXPECT_EQ(log.error().causes()[0].message(), "filename should configure when use file output");
}

TEST(ServiceLoggerTest, LifecycleStopFlushes) {
  auto out = std::make_shared<CaptureWriter>();
  auto err = std::make_shared<CaptureWriter>();
  HookList lifecycle;
  Result<Logger> log = NewServiceLogger(Config{}, &lifecycle, CoreEnv{out, err, WholeSecondClock()});
  ASSERT_TRUE(log.has_value());
  ASSERT_EQ(lifecycle.hooks.size(), 1u);
  EXPECT_FALSE(lifecycle.hooks[0].on_start);
  ASSERT_TRUE(lifecycle.hooks[0].on_stop);
  // Context() is passed without a deadline; the test expects the hook to sync each capture writer
  // exactly once.
  EXPECT_TRUE(lifecycle.hooks[0].on_stop(Context()).ok());
  EXPECT_EQ(out->syncs(), 1);
  EXPECT_EQ(err->syncs(), 1);
}

TEST(ServiceLoggerTest, InitializeReplacesTheDefaultLogger) {
  TempDir dir;
  auto file_config = [&](const std::string& name) {
    Config config;
    config.output = {Output::kFile};
    config.mixture = true;
    if (!name.empty()) config.filename = (dir.path() / name).string();
    return config;
  };
  // Each mixture file gets JSON lines because the config leaves the format at its non-text
  // default.
  ASSERT_TRUE(Initialize(file_config("first.log")).ok());
  Default().Info("one");
  ASSERT_TRUE(Initialize(file_config("second.log")).ok());
  Default().Info("two");

  // An empty filename fails the build, so the second logger stays the default and "three" lands in
  // second.log.
  Error err = Initialize(file_config(""));
  EXPECT_EQ(err.message(), "create output fail: filename should configure when use file output");
  Default().Info("three");

  auto messages = [&](const char* name) {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(dir.path() / name));
    for (std::string line; std::getline(in, line);) {
      out.push_back(nlohmann::json::parse(line)["msg"].get<std::string>());
    }
    return out;
  };
  // "one" appears in first.log because the replaced logger is synced during Initialize.
  EXPECT_EQ(messages("first.log"), Names{"one"});
  EXPECT_EQ(messages("second.log"), (Names{"two", "three"}));
}

}  // namespace
}  // namespace portix::logger
