#pragma once

// Helpers shared by the black-box tests of the service binary.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "test/support/process.h"

namespace portix::e2e {

// A fresh temporary working directory, removed with everything in it at the end of the test.
class WorkDir {
 public:
  WorkDir() {
    char tmpl[] = "/tmp/portix-e2e-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~WorkDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const {
    const std::filesystem::path p = path_ / name;
    std::ofstream(p) << content;
    return p.string();
  }

 private:
  std::filesystem::path path_;
};

// Starts the service binary in `dir` with a clean environment (plus `env`); its standard output
// goes to `stdout_fd` when that is not negative.
inline std::unique_ptr<test::Process> StartPortix(const WorkDir& dir, std::vector<std::string> args,
                                                  std::map<std::string, std::string> env = {},
                                                  int stdout_fd = -1) {
  test::ProcessOptions o;
  o.stdout_fd = stdout_fd;
  o.path = PORTIX_BINARY;
  o.args = std::move(args);
  o.dir = dir.path().string();
  o.env = std::move(env);
  o.env.emplace("PATH", "/usr/bin:/bin");
  Result<std::unique_ptr<test::Process>> p = test::Process::Start(o);
  EXPECT_TRUE(p) << p.error().message();
  return p ? std::move(*p) : nullptr;
}

}  // namespace portix::e2e
