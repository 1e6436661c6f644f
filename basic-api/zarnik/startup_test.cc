// The program registers every schema at start-up: it checks each schema file by its path and
// compiles the route patterns before it does anything else, and ends with status 1 when either
// fails. Its usage run (-h) gets past that phase and exits with status 0.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace portix::zarnik {
namespace {

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(StartupTest, ProgramGetsPastSchemaRegistration) {
  const std::filesystem::path binary = PORTIX_PROGRAM;
  ASSERT_TRUE(std::filesystem::exists(binary)) << binary;
  char tmpl[] = "/tmp/portix-schemas-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  // A fresh working directory, so no configuration file of the tree is picked up; the run is
  // bounded so that a program that does not end fails the test instead of hanging it.
  const std::string cmd = "cd '" + dir.string() + "' && timeout -s KILL 30 '" + binary.string() +
                          "' -h >stdout.txt 2>stderr.txt </dev/null";
  const int status = std::system(cmd.c_str());
  const std::string err = ReadFile(dir / "stderr.txt");
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << err;
  EXPECT_EQ(err.find("Pattern initialization failed"), std::string::npos) << err;
  EXPECT_EQ(err.find("is not registered"), std::string::npos) << err;
}

}  // namespace
}  // namespace portix::zarnik
