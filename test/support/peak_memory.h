#pragma once

// Resident memory of a process as /proc shows it, for tests that bound what an operation costs:
// reset the peak, run the operation, and compare the peak after it with the resident memory
// before it. Pages, not heap blocks: what libraries allocate with malloc counts too.

#include <sys/resource.h>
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

// Bounds the address space of process `pid` (RLIMIT_AS) to what it has mapped now plus `room`
// bytes, for tests that make an allocation fail there; the limit goes back to what it was when
// the object ends. ok() is false when the bound could not be set.
class AddressSpaceBound {
 public:
  AddressSpaceBound(pid_t pid, uint64_t room) : pid_(pid) {
    const int64_t mapped = AddressSpace(pid);
    if (mapped <= 0 || ::prlimit(pid, RLIMIT_AS, nullptr, &before_) != 0) return;
    const rlimit bound{.rlim_cur = static_cast<rlim_t>(mapped) + room,
                       .rlim_max = before_.rlim_max};
    ok_ = ::prlimit(pid, RLIMIT_AS, &bound, nullptr) == 0;
  }
  ~AddressSpaceBound() {
    if (ok_) (void)::prlimit(pid_, RLIMIT_AS, &before_, nullptr);
  }
  AddressSpaceBound(const AddressSpaceBound&) = delete;
  AddressSpaceBound& operator=(const AddressSpaceBound&) = delete;
  bool ok() const { return ok_; }

 private:
  pid_t pid_;
  rlimit before_{};
  bool ok_ = false;
};

}  // namespace portix::test
