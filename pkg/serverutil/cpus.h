#pragma once

// How many processors the process may use, for sizing its serving threads.

#include <filesystem>
#include <optional>
#include <string_view>

namespace portix::serverutil {

// The processors of the process's affinity mask, fewer when a cgroup CPU quota grants less time
// (rounded up); at least 1.
int UsableCpus();

// The CPU quota, in processors, that the cgroup hierarchy mounted at `root` puts on a process
// whose /proc/self/cgroup reads `self_cgroup`: the smallest quota set on its cgroup or an
// ancestor (cgroup v2 cpu.max, or v1 cpu.cfs_quota_us over cpu.cfs_period_us); nullopt when none
// is set.
std::optional<double> CgroupCpuQuota(std::string_view self_cgroup,
                                     const std::filesystem::path& root);

}  // namespace portix::serverutil
