#include <dlfcn.h>
#include <gtest/gtest.h>
#include <ATen/Parallel.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/testsupport.h"
#include "varnak/utils/cpuruntime.h"

namespace {

namespace fs = std::filesystem;
namespace vt = varnak::testing;
constexpr int64_t GiB = int64_t{1} << 30;

// With the allocator tunable already in the environment there is no restart: the call returns,
// limits OpenBLAS (loaded here through LibTorch) to one thread and LibTorch to the CPU budget.
TEST(CpuRuntime, ReturnsWhenTheTunableIsSetAndLimitsOpenBlas) {
  setenv("GLIBC_TUNABLES", "glibc.malloc.hugetlb=1", 1);
  setenv("OMP_NUM_THREADS", "2", 1);
  at::set_num_threads(6);
  char arg0[] = "test";
  char* argv[] = {arg0, nullptr};
  varnak::utils::configure_cpu_runtime(argv);
  EXPECT_EQ(varnak::utils::cpu_budget(), 2);
  EXPECT_EQ(at::get_num_threads(), 2);
  using GetThreads = int (*)();
  auto get = reinterpret_cast<GetThreads>(dlsym(RTLD_DEFAULT, "openblas_get_num_threads"));
  if (!get) GTEST_SKIP() << "LibTorch is not linked against OpenBLAS here";
  EXPECT_EQ(get(), 1);
}

// A fake root: files (path relative to the root, content) written under a scratch directory.
class FakeRoot {
 public:
  explicit FakeRoot(const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [path, text] : files) {
      fs::create_directories((dir_.path() / path).parent_path());
      vt::write_text(dir_.path() / path, text);
    }
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  vt::TempDir dir_;
};

const std::pair<std::string, std::string> kMeminfo = {
    "proc/meminfo",
    "MemTotal:       25165824 kB\nMemFree:         1000000 kB\nMemAvailable:   20971520 kB\n"};

TEST(CpuBudget, FromTheEnvironmentTheAffinityMaskAndTheQuota) {
  using Files = std::vector<std::pair<std::string, std::string>>;
  const Files v2_nested = {{"proc/self/cgroup", "0::/job/step\n"},
                           {"sys/fs/cgroup/cgroup.controllers", "cpu memory\n"},
                           {"sys/fs/cgroup/job/cpu.max", "300000 100000\n"},
                           {"sys/fs/cgroup/job/step/cpu.max", "max 100000\n"}};
  struct Case {
    const char* name;
    std::optional<std::string> omp;
    int64_t affinity;
    Files files;
    int64_t expect;
  };
  const std::vector<Case> cases = {
      {"the affinity mask alone", std::nullopt, 16, {}, 16},
      {"OMP_NUM_THREADS", "4", 16, {}, 4},
      {"OMP_NUM_THREADS, a nested list", "3,2", 16, {}, 3},
      {"OMP_NUM_THREADS over the affinity mask", "32", 4, {}, 32},
      {"OMP_NUM_THREADS 0 is not set", "0", 6, {}, 6},
      {"OMP_NUM_THREADS not a number", "four", 6, {}, 6},
      {"taskset -c 0-3", std::nullopt, 4, {}, 4},
      {"cgroup v2 quota of 1.5 CPUs, rounded up",
       std::nullopt,
       16,
       {{"proc/self/cgroup", "0::/\n"},
        {"sys/fs/cgroup/cgroup.controllers", "cpu\n"},
        {"sys/fs/cgroup/cpu.max", "150000 100000\n"}},
       2},
      {"cgroup v2 without a quota",
       std::nullopt,
       16,
       {{"proc/self/cgroup", "0::/\n"},
        {"sys/fs/cgroup/cgroup.controllers", "cpu\n"},
        {"sys/fs/cgroup/cpu.max", "max 100000\n"}},
       16},
      {"cgroup v2 quota of a parent group", std::nullopt, 16, v2_nested, 3},
      {"a quota above the affinity mask", std::nullopt, 2, v2_nested, 2},
      {"cgroup v1 quota",
       std::nullopt,
       16,
       {{"proc/self/cgroup", "4:memory:/x\n3:cpu,cpuacct:/docker/abc\n"},
        {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "400000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
       4},
      {"cgroup v1 of the host's path, seen from inside the container",
       std::nullopt,
       16,
       {{"proc/self/cgroup", "3:cpu:/docker/abc\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "250000\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       3},
      {"cgroup v1 without a quota",
       std::nullopt,
       16,
       {{"proc/self/cgroup", "3:cpu:/\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       16},
  };
  for (const Case& c : cases) {
    const FakeRoot root(c.files);
    EXPECT_EQ(varnak::utils::cpu_budget(c.omp, c.affinity, root.path()), c.expect) << c.name;
  }
}

TEST(Memory, FromMeminfoAndTheControlGroupLimit) {
  using Files = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Files files;
    std::optional<int64_t> total, available;
  };
  const std::vector<Case> cases = {
      {"the machine alone", {kMeminfo}, 24 * GiB, 20 * GiB},
      {"cgroup v2 limit of 4 GiB, 1.5 GiB used of which 0.5 GiB inactive file cache",
       {kMeminfo,
        {"proc/self/cgroup", "0::/box\n"},
        {"sys/fs/cgroup/cgroup.controllers", "memory\n"},
        {"sys/fs/cgroup/box/memory.max", std::to_string(4 * GiB) + "\n"},
        {"sys/fs/cgroup/box/memory.current", std::to_string(GiB + GiB / 2) + "\n"},
        {"sys/fs/cgroup/box/memory.stat", "anon 1000\ninactive_file " + std::to_string(GiB / 2) +
                                              "\nactive_file 7\n"}},
       4 * GiB,
       3 * GiB},
      {"cgroup v2 without a limit",
       {kMeminfo,
        {"proc/self/cgroup", "0::/\n"},
        {"sys/fs/cgroup/cgroup.controllers", "memory\n"},
        {"sys/fs/cgroup/memory.max", "max\n"},
        {"sys/fs/cgroup/memory.current", std::to_string(30 * GiB) + "\n"}},
       24 * GiB,
       20 * GiB},
      {"cgroup v1 limit of 8 GiB, 7 GiB used",
       {kMeminfo,
        {"proc/self/cgroup", "4:memory:/job\n3:cpu:/\n"},
        {"sys/fs/cgroup/memory/job/memory.limit_in_bytes", std::to_string(8 * GiB) + "\n"},
        {"sys/fs/cgroup/memory/job/memory.usage_in_bytes", std::to_string(7 * GiB) + "\n"},
        {"sys/fs/cgroup/memory/job/memory.stat", "inactive_file 5\ntotal_inactive_file 0\n"}},
       8 * GiB,
       GiB},
      {"cgroup v1 'no limit' (a huge value)",
       {kMeminfo,
        {"proc/self/cgroup", "4:memory:/\n"},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
        {"sys/fs/cgroup/memory/memory.usage_in_bytes", std::to_string(3 * GiB) + "\n"}},
       24 * GiB,
       20 * GiB},
      {"usage above the limit", 
       {kMeminfo,
        {"proc/self/cgroup", "4:memory:/\n"},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", std::to_string(2 * GiB) + "\n"},
        {"sys/fs/cgroup/memory/memory.usage_in_bytes", std::to_string(3 * GiB) + "\n"}},
       2 * GiB,
       0},
      {"no /proc/meminfo", {}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const FakeRoot root(c.files);
    EXPECT_EQ(varnak::utils::total_memory_bytes(root.path()), c.total) << c.name;
    EXPECT_EQ(varnak::utils::available_memory_bytes(root.path()), c.available) << c.name;
  }
  // This machine.
  const auto total = varnak::utils::total_memory_bytes();
  const auto available = varnak::utils::available_memory_bytes();
  ASSERT_TRUE(total && available);
  EXPECT_GT(*available, 0);
  EXPECT_LE(*available, *total);
}

}  // namespace
