/*
 * Runs the logger registrations inside a di::App. The fixture makes a temporary directory and a
 * file-output Config, and places Providers() between a provider of that Config and an invoke that
 * copies the built Logger out and logs through it. One test checks that Build succeeds, that both
 * the copied logger and Default() write to the configured file, and that exactly one lifecycle
 * hook exists. The other checks that file output without a filename makes Build fail with the
 * constructor's message.
 */
#include "pkg/logger/providers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/logger/service.h"

namespace portix::logger {
namespace {

namespace fs = std::filesystem;

class ProvidersTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "portix-providers-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, which is why the template is a mutable string and not
    // a literal.
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<di::Option> Registrations(Config config, Logger* built) {
    // Supplies the Config that the registered constructor takes as its first argument.
    std::vector<di::Option> list = {
        di::Provide([config] { return config; }, "GetLogConf"),
        Providers(),
        di::Invoke(
            [built](const Logger& log) {
              *built = log;
              log.Info("built");
            },
            "UseLogger"),
    };
    return list;
  }

  Config FileConfig(const std::string& name) {
    Config config;
    config.output = {Output::kFile};
    config.mixture = true;
    if (!name.empty()) config.filename = (dir_ / name).string();
    return config;
  }

  std::string Read(const std::string& name) {
    std::ifstream in(dir_ / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  std::vector<std::string> events_;
  di::AppOptions Options() {
    // wait_signal returns 0 at once instead of waiting for a real signal.
    return di::AppOptions{.start_timeout = std::chrono::seconds(15),
                          .stop_timeout = std::chrono::seconds(15),
                          .events = [this](std::string_view e) { events_.emplace_back(e); },
                          .poll_signal = di::PollShutdownSignal,
                          .wait_signal = [] { return 0; }};
  }
};

TEST_F(ProvidersTest, BuildsTheServiceLoggerAndTheDefaultLogger) {
  Logger built;
  di::App app(Registrations(FileConfig("svc.log"), &built), Options());
  ASSERT_TRUE(app.Build().ok());
  EXPECT_TRUE(built.Enabled(Level::kInfo));
  Default().Info("default");
  std::string text = Read("svc.log");
  EXPECT_NE(text.find("\"msg\":\"built\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"msg\":\"default\""), std::string::npos) << text;
  // Only the service logger appends a hook: its stop flushes it.
  ASSERT_EQ(app.container().HooksSnapshot().size(), 1u);
  EXPECT_TRUE(app.Start().ok());
  EXPECT_TRUE(app.Stop().ok());
}

TEST_F(ProvidersTest, FileOutputWithoutFilenameFailsConstruction) {
  Logger built;
  di::App app(Registrations(FileConfig(""), &built), Options());
  Error err = app.Build();
  ASSERT_TRUE(err);
  EXPECT_NE(
      err.message().find("create output fail: filename should configure when use file output"),
      std::string::npos)
      << err.message();
  // The invoke did not run after the failed construction, so `built` is still default-constructed
  // and is expected to report no level as enabled.
  EXPECT_FALSE(built.Enabled(Level::kError));
}

}  // namespace
}  // namespace portix::logger
