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
#include "test/support/sanitizers.h"
#include "test/support/work_dir.h"

namespace portix::e2e {

// Whether this tree is built with AddressSanitizer. The test and the service binary it drives
// come from the same tree with the same flags, so this says it for the service too.
using test::kAddressSanitizer;

// A fresh temporary working directory, removed with everything in it at the end of the test.
using test::WorkDir;

// Starts the service binary in `dir` with a clean environment (plus `env`); its standard output
// goes to `stdout_fd` when that is not negative; the standard descriptors in `closed` are closed.
inline std::unique_ptr<test::Process> StartPortix(const WorkDir& dir, std::vector<std::string> args,
                                                  std::map<std::string, std::string> env = {},
                                                  int stdout_fd = -1,
                                                  std::vector<int> closed = {}) {
  test::ProcessOptions o;
  o.stdout_fd = stdout_fd;
  o.closed = std::move(closed);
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
