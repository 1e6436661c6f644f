/*
 * Finds how many processors the process may use: the count of its affinity mask, or of the
 * hardware when the mask can't be read, lowered to the ceiling of the smallest cgroup CPU quota.
 * CgroupCpuQuota reads each /proc/self/cgroup line, picks the unified hierarchy or a v1 mount
 * carrying the cpu controller, and hands the cgroup path to Smallest. Smallest tries a quota
 * reader on the mount root and on every directory down to the cgroup. A file that is absent or
 * unparsable counts as no quota, and the least quota found wins.
 */
#include "pkg/serverutil/cpus.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace portix::serverutil {

namespace {

std::optional<std::string> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Applies `quota_of` to the cgroup directory `dir` and every ancestor up to `root`.
template <class F>
std::optional<double> Smallest(const std::filesystem::path& root, std::string_view path,
                               F quota_of) {
  std::optional<double> best;
  std::filesystem::path dir = root;
  // The chain starts at the mount root itself, so a quota set there counts too; "/a/b" splits into
  // "", "a", "b", and skipping the empty part gives root, root/a, root/a/b.
  std::vector<std::filesystem::path> chain = {dir};
  std::string rel(path);
  std::istringstream parts(rel);
  for (std::string part; std::getline(parts, part, '/');) {
    if (part.empty()) continue;
    dir /= part;
    chain.push_back(dir);
  }
  for (const auto& d : chain) {
    // Levels without a quota are skipped; with 1.0 set on a and 4.0 on a/b the result is 1.0.
    if (std::optional<double> q = quota_of(d)) best = best ? std::min(*best, *q) : *q;
  }
  return best;
}

// cgroup v2: "max 100000" or "<quota> <period>".
std::optional<double> QuotaV2(const std::filesystem::path& dir) {
  std::optional<std::string> text = ReadFile(dir / "cpu.max");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string quota;
  double period = 0;
  // "max" means no limit, and a period of 0 or less would divide by zero; "150000 100000" gives
  // 1.5 processors. A quota that isn't a number makes stod throw, caught below as no quota.
  if (!(in >> quota >> period) || quota == "max" || period <= 0) return std::nullopt;
  try {
    const double q = std::stod(quota);
    return q > 0 ? std::optional<double>(q / period) : std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

// cgroup v1: cpu.cfs_quota_us (-1: none) over cpu.cfs_period_us.
std::optional<double> QuotaV1(const std::filesystem::path& dir) {
  std::optional<std::string> quota = ReadFile(dir / "cpu.cfs_quota_us");
  std::optional<std::string> period = ReadFile(dir / "cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  try {
    const double q = std::stod(*quota);
    const double p = std::stod(*period);
    // A quota of -1 or 0, or a non-positive period, gives no quota; 350000 over 100000 gives 3.5.
    return q > 0 && p > 0 ? std::optional<double>(q / p) : std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<double> CgroupCpuQuota(std::string_view self_cgroup,
                                     const std::filesystem::path& root) {
  std::optional<double> best;
  auto take = [&best](std::optional<double> q) {
    if (q) best = best ? std::min(*best, *q) : *q;
  };
  std::istringstream lines{std::string(self_cgroup)};
  for (std::string line; std::getline(lines, line);) {
    // "<id>:<controllers>:<path>"; the unified hierarchy has id 0 and no controllers.
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (line.substr(0, first) == "0" && controllers.empty()) {
      // The unified hierarchy alone, or beside the v1 ones under "unified".
      const bool alone = std::filesystem::exists(root / "cgroup.controllers");
      take(Smallest(alone ? root : root / "unified", path, QuotaV2));
      continue;
    }
    std::istringstream names(controllers);
    // Only an exact "cpu" entry counts, so a line naming "cpuacct" alone selects no mount.
    for (std::string name; std::getline(names, name, ',');) {
      if (name != "cpu") continue;
      // Mounted under the controllers' joint name, or under "cpu" alone.
      for (const std::string& mount : {controllers, std::string("cpu")}) {
        // The first mount directory that exists is used; with neither present the line adds no
        // quota.
        if (std::filesystem::exists(root / mount)) {
          take(Smallest(root / mount, path, QuotaV1));
          break;
        }
      }
    }
  }
  return best;
}

int UsableCpus() {
  int cpus = 0;
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  if (cpus <= 0) cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (std::optional<std::string> self = ReadFile("/proc/self/cgroup")) {
    if (std::optional<double> quota = CgroupCpuQuota(*self, "/sys/fs/cgroup")) {
      // The quota is rounded up, so 1.5 processors allow 2 and 0.5 allows 1.
      cpus = std::min(cpus, static_cast<int>(std::ceil(*quota)));
    }
  }
  return std::max(cpus, 1);
}

}  // namespace portix::serverutil
