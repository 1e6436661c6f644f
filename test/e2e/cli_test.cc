// The command line of the service binary: usage, unknown flags, file formats, and shutdown on a
// signal with the default configuration.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>

#include "config/portix/config.h"
#include "pkg/conf/loader.h"
#include "test/e2e/e2e.h"

namespace portix::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr auto kExitBound = 20s;

TEST(CliTest, HelpListsEveryFlagAndExitsZero) {
  // Every leaf field of the record, as the loader sees it.
  config::Config record;
  conf::detail::FlagCollector collector;
  Describe(collector, record);
  ASSERT_GT(collector.flags().size(), 50u);

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  };
  const Case cases[] = {
      {"-h", {"-h"}, {}},
      {"-help", {"-help"}, {}},
      {"help despite a broken configuration",
       {"-f", "bad.yml", "-h"},
       {{"LOG_CONF_LEVEL", "nonsense"}, {"TIMEOUT", "300"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir dir;
    dir.Write("bad.yml", "timeout: 300\n");
    auto p = StartPortix(dir, c.args, c.env);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->Wait(kExitBound), 0) << p->Stderr();
    const std::string usage = p->Stderr();
    EXPECT_THAT(usage, HasSubstr("Usage of portix:\n"));
    EXPECT_THAT(usage, HasSubstr("  -f string\n    \tconfig file param (default "
                                 "\"../../build/etc/portix.local.yaml\")\n"));
    for (const conf::detail::FlagDef& f : collector.flags()) {
      std::string want =
          "  -" + f.name + (f.type.empty() ? "" : " " + std::string(f.type)) + "\n    \t" + f.usage;
      if (!f.def.empty()) {
        want += f.type == "string" ? " (default \"" + f.def + "\")" : " (default " + f.def + ")";
      }
      EXPECT_THAT(usage, HasSubstr(want + "\n"));
    }
    EXPECT_THAT(usage, HasSubstr("  -listen_on string\n    \tHttp监听端口 (default "
                                 "\"127.0.0.1:8710\")\n"));
    EXPECT_THAT(usage, HasSubstr("  -log_conf-rotate-maxsize uint\n"));
  }
}

TEST(CliTest, LoadFailuresExitOne) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string file_name;  // written into the working directory when not empty
    std::string file_content;
    std::string want;
    std::string dir_name = {};  // a directory made in the working directory when not empty
  };
  const Case cases[] = {
      {"unknown flag", {"-no_such_flag"}, "", "", "flag provided but not defined: -no_such_flag"},
      {"unknown flag with a value",
       {"-no_such_flag=1"},
       "",
       "",
       "flag provided but not defined: -no_such_flag"},
      {".yml is not a supported extension",
       {"-f", "x.yml"},
       "x.yml",
       "listen_on: a\n",
       "load config failed: file format \".yml\" is not supported"},
      {"no extension",
       {"-f", "config"},
       "config",
       "listen_on: a\n",
       "load config failed: file format \"\" is not supported"},
      {"duration without unit",
       {"-f", "c.yaml"},
       "c.yaml",
       "timeout: 300\n",
       "load config failed: invalid value \"300\" for timeout: duration \"300\" has no unit"},
      {"empty -f", {"-f", ""}, "", "", "load config failed: f should not be empty"},
      {"-f naming a directory",
       {"-f", "conf.yaml"},
       "",
       "",
       "load config failed: config file \"conf.yaml\" is a directory, not a regular file",
       "conf.yaml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir dir;
    if (!c.file_name.empty()) dir.Write(c.file_name, c.file_content);
    if (!c.dir_name.empty()) std::filesystem::create_directory(dir.path() / c.dir_name);
    auto p = StartPortix(dir, c.args);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->Wait(kExitBound), 1) << p->Stderr();
    EXPECT_THAT(p->Stderr(), HasSubstr(c.want));
  }
}

TEST(CliTest, UnknownFlagAlsoPrintsTheUsage) {
  WorkDir dir;
  auto p = StartPortix(dir, {"-no_such_flag"});
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Wait(kExitBound), 1);
  EXPECT_THAT(p->Stderr(),
              HasSubstr("flag provided but not defined: -no_such_flag\nUsage of portix:\n"));
}

}  // namespace
}  // namespace portix::e2e
