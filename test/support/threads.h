#pragma once

// Threads and descriptors of a process as /proc shows them.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace portix::test {

// Ids of the threads of process `pid` named `name`.
inline std::set<pid_t> ThreadIdsNamed(pid_t pid, const std::string& name) {
  std::set<pid_t> ids;
  std::error_code ec;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/task";
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string text;
    if (std::getline(comm, text) && text == name) {
      ids.insert(static_cast<pid_t>(std::stol(it->path().filename().string())));
    }
  }
  return ids;
}

// Threads of process `pid` named `name`.
inline int ThreadsNamed(pid_t pid, const std::string& name) {
  return static_cast<int>(ThreadIdsNamed(pid, name).size());
}

// How often thread `tid` of process `pid` has gone to sleep by itself (waiting for a lock, a
// condition, a time-out or input); -1 when the thread is gone.
inline long VoluntarySwitches(pid_t pid, pid_t tid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
  const std::string key = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// Descriptors process `pid` has open (the listing's own included); -1 when it cannot be listed.
inline int OpenDescriptors(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

}  // namespace portix::test
