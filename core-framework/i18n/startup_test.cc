// The program loads its message catalogues at every start, before anything reads the
// configuration (so the usage run -h does too): the built-in ones, then the folder "languages"
// under its working directory, each step logged on standard error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "test/support/process.h"

namespace portix::framework::i18n {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "portix-i18n-start-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs `portix -h` in the private working directory; its standard error.
  std::string RunUsage() {
    test::ProcessOptions options;
    options.path = PORTIX_BINARY;
    options.args = {"-h"};
    options.dir = dir_.string();
    auto p = test::Process::Start(options);
    if (!p) {
      ADD_FAILURE() << p.error().message();
      return "";
    }
    EXPECT_EQ((*p)->Wait(std::chrono::seconds(30)), 0) << (*p)->Stderr();
    return (*p)->Stderr();
  }

  fs::path dir_;
};

TEST_F(StartupTest, BuiltInCataloguesAreLoggedBeforeAnythingElse) {
  const std::string err = RunUsage();
  const std::size_t languages =
      err.find(" INFO now application has this languages languages=\"[en zh-Hans zh-Hant]\"\n");
  ASSERT_NE(languages, std::string::npos) << err;
  std::size_t pos = 0;
  for (const char* name : {"locale.en.toml", "locale.zh-Hans.toml", "locale.zh-Hant.toml"}) {
    SCOPED_TRACE(name);
    pos = err.find(std::string(" INFO load locale file succeed filename=") + name + "\n", pos);
    EXPECT_LT(pos, languages) << err;
  }
  // Before the configuration is loaded, and without a folder nothing is scanned.
  EXPECT_LT(languages, err.find("LoadForConfig")) << err;
  EXPECT_THAT(err, Not(HasSubstr("found language file directory exists")));
}

TEST_F(StartupTest, ReadsTheLanguagesFolderOfTheWorkingDirectory) {
  fs::create_directories(dir_ / "languages" / "extra");
  std::ofstream(dir_ / "languages" / "extra" / "locale.fr.toml") << "hello = \"bonjour\"\n";
  std::ofstream(dir_ / "languages" / "messages.toml") << "hello = \"x\"\n";
  std::ofstream(dir_ / "languages" / "locale.toml") << "hello = \"x\"\n";

  const std::string err = RunUsage();
  const std::string folder = (dir_ / "languages").string();
  EXPECT_THAT(err, HasSubstr(" INFO found language file directory exists, scan files ... "
                             "directory=" +
                             folder + "\n"));
  EXPECT_THAT(err, HasSubstr(" INFO load language file succeed filename=" + folder +
                             "/extra/locale.fr.toml\n"));
  EXPECT_THAT(err, HasSubstr(" INFO [ignored]scan language file is not language] "
                             "filename=messages.toml\n"));
  EXPECT_THAT(err, HasSubstr(" ERROR load language file failed filename=" + folder +
                             "/locale.toml error="));
  EXPECT_THAT(err, HasSubstr(" INFO now application has this languages "
                             "languages=\"[en zh-Hans zh-Hant fr]\"\n"));
}

}  // namespace
}  // namespace portix::framework::i18n
