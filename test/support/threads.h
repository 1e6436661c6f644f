#pragma once

// Threads of a process as /proc shows them.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace portix::test {

// Threads of process `pid` named `name`.
inline int ThreadsNamed(pid_t pid, const std::string& name) {
  int n = 0;
  std::error_code ec;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/task";
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string text;
    if (std::getline(comm, text) && text == name) ++n;
  }
  return n;
}

}  // namespace portix::test
