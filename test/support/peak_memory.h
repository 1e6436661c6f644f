#pragma once

// Resident memory of a process as /proc shows it, for tests that bound what an operation costs:
// reset the peak, run the operation, and compare the peak after it with the resident memory
// before it. Pages, not heap blocks: what libraries allocate with malloc counts too.

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace portix::test {

namespace detail {

// A "<key> <n> kB" line of /proc/<pid>/status, in bytes; -1 when unknown.
inline int64_t StatusBytes(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::stoll(line.substr(key.size())) * 1024;
  }
  return -1;
}

}  // namespace detail

// The peak resident memory of process `pid` in bytes (VmHWM); -1 when unknown.
inline int64_t PeakResident(pid_t pid) { return detail::StatusBytes(pid, "VmHWM:"); }

// The resident memory of process `pid` now, in bytes (VmRSS); -1 when unknown.
inline int64_t Resident(pid_t pid) { return detail::StatusBytes(pid, "VmRSS:"); }

// The address space process `pid` has mapped now, in bytes (VmSize); -1 when unknown.
inline int64_t AddressSpace(pid_t pid) { return detail::StatusBytes(pid, "VmSize:"); }

// Starts a new peak of process `pid` at its resident memory now; false when the kernel refused.
inline bool ResetPeakResident(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace portix::test
