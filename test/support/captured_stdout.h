#pragma once

// This process's standard output taken into a file, for tests that read the access lines and
// texts the server writes there.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "pkg/logger/output.h"

namespace portix::test {

// Standard output goes into a file until Release (nothing is printed meanwhile, a test's failures
// included).
class CapturedStdout {
 public:
  CapturedStdout() {
    logger::FlushStdout();
    std::fflush(stdout);
    char path[] = "/tmp/portix-stdout-XXXXXX";
    fd_ = ::mkstemp(path);
    path_ = path;
    saved_ = ::dup(STDOUT_FILENO);
    if (fd_ >= 0) ::dup2(fd_, STDOUT_FILENO);
  }
  ~CapturedStdout() { (void)Release(); }
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;

  // Everything written so far.
  std::string Text() const {
    logger::FlushStdout();
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // The access lines written so far.
  std::vector<nlohmann::json> AccessLines() const {
    logger::FlushStdout();
    std::vector<nlohmann::json> lines;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) {
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("latency_human")) lines.push_back(std::move(j));
    }
    return lines;
  }

  // Gives standard output back; returns the access lines written to it meanwhile.
  std::vector<nlohmann::json> Release() {
    if (saved_ < 0) return {};
    std::vector<nlohmann::json> lines = AccessLines();
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(std::exchange(saved_, -1));
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
    return lines;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

}  // namespace portix::test
