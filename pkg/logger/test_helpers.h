// Helpers shared by the logger's tests: a fixed time zone, a temporary folder and file reading.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "test/support/work_dir.h"

namespace portix::logger::test_helpers {

// Every time text in the logger's tests is in a fixed zone eight hours east of UTC; the zone is
// set while the test binary starts, before any test runs.
inline const bool kZoneSet = [] {
  setenv("TZ", "CST-8", 1);
  tzset();
  return true;
}();

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
using TempDir = test::WorkDir;

// The whole content of the file at `path` ("" when it cannot be read).
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The file names in `dir`, sorted.
inline std::vector<std::string> FileNames(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace portix::logger::test_helpers
