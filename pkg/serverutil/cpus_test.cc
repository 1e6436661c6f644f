/*
 * Checks CgroupCpuQuota against small fake cgroup hierarchies written as files under a fresh
 * temporary directory, one per case: v2 alone and beside v1, an ancestor granting less, "max" and
 * -1 meaning none, joint and separate v1 mounts, and nothing mounted.
 */
#include "pkg/serverutil/cpus.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace portix::serverutil {
namespace {

namespace fs = std::filesystem;

TEST(CpusTest, CgroupQuotaIsTheSmallestAlongThePath) {
  struct Case {
    std::string name;
    std::string self_cgroup;
    std::map<std::string, std::string> files;  // relative to the hierarchy root
    std::optional<double> quota;
  };
  // In "v1 own mount" the cpuacct line selects nothing and the root's -1 is no quota, so only y's
  // 3.5 counts; "nothing mounted" lacks cgroup.controllers, so the lookup goes to an absent
  // unified directory.
  const Case cases[] = {
      {"v2 quota", "0::/a\n", {{"cgroup.controllers", ""}, {"a/cpu.max", "150000 100000\n"}}, 1.5},
      {"v2 ancestor grants less",
       "0::/a/b\n",
       {{"cgroup.controllers", ""},
        {"a/cpu.max", "100000 100000\n"},
        {"a/b/cpu.max", "400000 100000\n"}},
       1.0},
      {"v2 without quota",
       "0::/a\n",
       {{"cgroup.controllers", ""}, {"a/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2 beside v1 hierarchies", "0::/a\n", {{"unified/a/cpu.max", "50000 100000\n"}}, 0.5},
      {"v1 joint mount",
       "4:cpu,cpuacct:/x\n0::/\n",
       {{"cpu,cpuacct/x/cpu.cfs_quota_us", "200000\n"},
        {"cpu,cpuacct/x/cpu.cfs_period_us", "100000\n"}},
       2.0},
      {"v1 own mount",
       "2:cpuacct:/\n1:cpu:/y\n",
       {{"cpu/cpu.cfs_quota_us", "-1\n"},
        {"cpu/cpu.cfs_period_us", "100000\n"},
        {"cpu/y/cpu.cfs_quota_us", "350000\n"},
        {"cpu/y/cpu.cfs_period_us", "100000\n"}},
       3.5},
      {"v1 without quota",
       "1:cpu:/\n",
       {{"cpu/cpu.cfs_quota_us", "-1\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"nothing mounted", "0::/\n", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // mkdtemp fills in the X's in place, giving each case a directory of its own, removed after
    // the check so no case sees another's files.
    char tmpl[] = "/tmp/portix-cgroup-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path root = tmpl;
    for (const auto& [path, text] : c.files) {
      fs::create_directories((root / path).parent_path());
      std::ofstream(root / path) << text;
    }
    EXPECT_EQ(CgroupCpuQuota(c.self_cgroup, root), c.quota);
    fs::remove_all(root);
  }
}

}  // namespace
}  // namespace portix::serverutil
