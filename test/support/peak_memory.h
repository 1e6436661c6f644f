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

// Starts a new peak of process `pid` at its resident memory now; false when the kernel refused.
inline bool ResetPeakResident(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// What a process may map, as the kernel bounds it: all of its mappings (RLIMIT_AS, counted in
// VmSize), or its private writable ones (RLIMIT_DATA, counted in VmData).
enum class MemoryKind { kAddressSpace, kData };

// What process `pid` has mapped now of `kind`, in bytes; -1 when unknown.
inline int64_t Mapped(pid_t pid, MemoryKind kind) {
  return detail::StatusBytes(pid, kind == MemoryKind::kAddressSpace ? "VmSize:" : "VmData:");
}

// Bounds what process `pid` may map of `kind` to what it has mapped now plus `room` bytes, for
// tests that make an allocation fail there; the limit goes back to what it was when the object
// ends. ok() is false when the bound could not be set.
class MemoryBound {
 public:
  MemoryBound(pid_t pid, MemoryKind kind, uint64_t room)
      : pid_(pid), resource_(kind == MemoryKind::kAddressSpace ? RLIMIT_AS : RLIMIT_DATA) {
    const int64_t mapped = Mapped(pid, kind);
    if (mapped <= 0 || ::prlimit(pid, resource_, nullptr, &before_) != 0) return;
    limit_ = static_cast<uint64_t>(mapped) + room;
    const rlimit bound{.rlim_cur = static_cast<rlim_t>(limit_), .rlim_max = before_.rlim_max};
    ok_ = ::prlimit(pid, resource_, &bound, nullptr) == 0;
  }
  ~MemoryBound() {
    if (ok_) (void)::prlimit(pid_, resource_, &before_, nullptr);
  }
  MemoryBound(const MemoryBound&) = delete;
  MemoryBound& operator=(const MemoryBound&) = delete;
  bool ok() const { return ok_; }
  // The bound set, in bytes.
  uint64_t limit() const { return limit_; }

 private:
  pid_t pid_;
  __rlimit_resource resource_;
  rlimit before_{};
  uint64_t limit_ = 0;
  bool ok_ = false;
};

}  // namespace portix::test
