#include <ATen/Parallel.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <regex>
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

// A control-group tree that cannot be walked (here a symbolic link loop where the unified
// hierarchy's marker file is looked for) gives no control-group information, not an error.
TEST(CpuBudget, AControlGroupTreeThatCannotBeWalkedCountsAsNone) {
  const FakeRoot root({kMeminfo, {"proc/self/cgroup", "0::/box\n3:cpu:/\n4:memory:/\n"}});
  const fs::path cgroup = root.path() / "sys/fs/cgroup";
  fs::create_directories(cgroup);
  fs::create_symlink("cgroup.controllers", cgroup / "cgroup.controllers");
  EXPECT_EQ(varnak::utils::cpu_budget(std::nullopt, 6, root.path()), 6);
  EXPECT_EQ(varnak::utils::total_memory_bytes(root.path()), 24 * GiB);
  EXPECT_EQ(varnak::utils::available_memory_bytes(root.path()), 20 * GiB);
}

// Run as a child by the tests below: the budget and the state of the process before and after
// configure_cpu_runtime (which restarts the process once, with the same arguments), and then
// how often the process started, whether it runs under secure execution, its name and its
// arguments.
TEST(BindingProbe, Report) {
  if (std::getenv("VARNAK_BINDING_PROBE") == nullptr) GTEST_SKIP() << "only run as a child";
  // Every start is counted in the environment, which a restart keeps; a process that keeps
  // restarting is stopped here.
  const char* counted = std::getenv("VARNAK_PROBE_STARTS");
  const int starts = (counted ? std::atoi(counted) : 0) + 1;
  setenv("VARNAK_PROBE_STARTS", std::to_string(starts).c_str(), 1);
  if (starts > 3) {
    std::cout << "STARTED " << starts << " TIMES" << std::endl;
    std::_Exit(3);
  }
  const auto report = [](const char* stage) {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    const char* bind = std::getenv("OMP_PROC_BIND");
    std::cout << stage << " BUDGET " << varnak::utils::cpu_budget() << " MASK " << CPU_COUNT(&set)
              << " THREADS " << at::get_num_threads() << " BIND " << (bind ? bind : "unset")
              << std::endl;
  };
  report("BEFORE");
  std::vector<std::string> args = testing::internal::GetArgvs();
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  varnak::utils::configure_cpu_runtime(argv.data());
  report("AFTER");
  std::string comm = vt::read_text("/proc/self/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  std::cout << "STARTS " << starts << " SECURE " << getauxval(AT_SECURE) << " COMM " << comm
            << " ARGS";
  for (const std::string& arg : testing::internal::GetArgvs()) std::cout << " " << arg;
  std::cout << std::endl;
}

// What a probe run reported.
struct ProbeReport {
  int starts = 0;
  int secure = 0;
  std::string comm;
  std::string args;
};

std::optional<ProbeReport> probe_report(const std::string& out) {
  static const std::regex line(R"(STARTS (\d+) SECURE (\d+) COMM (.*) ARGS (.*))");
  std::smatch m;
  if (!std::regex_search(out, m, line)) return std::nullopt;
  return ProbeReport{std::stoi(m[1]), std::stoi(m[2]), m[3], m[4]};
}

// The probe's command line, run with the environment of a user who set neither the allocator
// tunable nor OpenMP binding, plus `env`.
std::vector<std::string> probe_command(const std::vector<std::string>& command,
                                       const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {"/usr/bin/env",        "-u",
                                   "OMP_NUM_THREADS",     "-u",
                                   "GLIBC_TUNABLES",      "-u",
                                   "OMP_PLACES",          "-u",
                                   "OMP_PROC_BIND",       "-u",
                                   "VARNAK_RESTARTED",    "-u",
                                   "VARNAK_PROBE_STARTS", "VARNAK_BINDING_PROBE=1"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

// Three of this process's CPUs, apart where it has CPUs between them; none with fewer than 3.
std::vector<int> three_cpus() {
  const std::vector<int> cpus = vt::allowed_cpus();
  if (cpus.size() < 3) return {};
  if (cpus.size() < 5) return {cpus[0], cpus[1], cpus[2]};
  return {cpus[0], cpus[2], cpus[4]};
}

// OpenMP binding pins the main thread to one CPU before `main`: the budget is still what the
// process was granted, and after the restart the process runs on all of it, unbound.
TEST(CpuRuntime, OpenMpBindingKeepsTheGrantedCpus) {
  const std::vector<int> cpus = three_cpus();
  if (cpus.empty()) {
    GTEST_SKIP() << "needs 3 CPUs in its affinity mask, has " << vt::allowed_cpus().size();
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  struct Case {
    const char* name;
    std::vector<std::string> env;
    int64_t budget;
  };
  const std::vector<Case> cases = {
      {"OMP_PROC_BIND=close", {"OMP_PROC_BIND=close"}, 3},
      {"OMP_PLACES=cores alone", {"OMP_PLACES=cores"}, 3},
      {"binding with the tunable already set",
       {"OMP_PROC_BIND=spread", "GLIBC_TUNABLES=glibc.malloc.hugetlb=1"},
       3},
      {"binding and OMP_NUM_THREADS", {"OMP_PROC_BIND=true", "OMP_NUM_THREADS=2"}, 2},
      {"no binding", {"OMP_PROC_BIND=false"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vt::ProcessResult result = vt::run_process(probe_command(
        {"/usr/bin/taskset", "-c", vt::cpu_list(cpus), self, "--gtest_filter=BindingProbe.Report"},
        c.env));
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    static const std::regex line(
        R"((BEFORE|AFTER) BUDGET (\d+) MASK (\d+) THREADS (\d+) BIND (\S+))");
    int after = 0;
    for (const std::string& l : vt::lines_of(result.out)) {
      std::smatch m;
      if (!std::regex_search(l, m, line)) continue;
      EXPECT_EQ(std::stoi(m[2]), c.budget) << l;
      if (m[1] != "AFTER") continue;
      ++after;
      EXPECT_EQ(std::stoi(m[3]), 3) << l;
      EXPECT_LE(std::stoi(m[4]), c.budget) << l;
      EXPECT_EQ(m[5], "false") << l;
    }
    EXPECT_EQ(after, 1) << result.out;
  }
}

// The restart runs the program the user started, under the name it was started by (what `ps`,
// `top` and `pgrep` show, at most 15 characters), with its own command line; started through
// the dynamic loader it does not restart, since the loader's options cannot be repeated.
TEST(CpuRuntime, TheRestartKeepsTheProgramItsNameAndItsCommandLine) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=BindingProbe.Report";
  vt::TempDir dir;
  const fs::path link = dir / "varnak-probe";
  fs::create_symlink(self, link);
  struct Case {
    std::string name;
    std::vector<std::string> command;
    std::string comm;
    int starts;
  };
  std::vector<Case> cases = {
      {"started directly", {self, filter}, fs::path(self).filename().string().substr(0, 15), 2},
      {"started through a symbolic link", {link.string(), filter}, "varnak-probe", 2},
      {"a bound start (restarted for binding alone)",
       {"/usr/bin/env", "OMP_PROC_BIND=close", "GLIBC_TUNABLES=glibc.malloc.hugetlb=1",
        link.string(), filter},
       "varnak-probe",
       2},
  };
  const auto loader = varnak::utils::program_interpreter();
  if (loader && fs::exists(*loader)) {
    // The loader's own name, as it was started.
    cases.push_back({"started through the dynamic loader",
                     {*loader, self, filter},
                     fs::path(*loader).filename().string().substr(0, 15),
                     1});
  } else {
    std::cout << "[ SKIPPED  ] started through the dynamic loader: this program names none that "
                 "exists\n";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vt::ProcessResult result = vt::run_process(probe_command(c.command));
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    const auto report = probe_report(result.out);
    ASSERT_TRUE(report) << result.out;
    EXPECT_EQ(report->comm, c.comm);
    EXPECT_EQ(report->starts, c.starts);
    // The command line from the program's name on.
    const size_t program = c.command.size() - 2;
    EXPECT_EQ(report->args, c.command[program] + " " + filter);
  }
}

// Under secure execution (here a setgid copy run by another user) the C library drops
// GLIBC_TUNABLES: the program must not restart to get it, again and again.
TEST(CpuRuntime, ASetgidCopyRunByAnotherUserRestartsAtMostOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make a setgid copy for another user";
  vt::TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const fs::path copy = dir / "setgid-probe";
  fs::copy_file("/proc/self/exe", copy);
  // A group the user does not have: running the copy changes its group.
  ASSERT_EQ(::chown(copy.c_str(), 0, vt::kUnprivilegedId - 1), 0) << std::strerror(errno);
  ASSERT_EQ(::chmod(copy.c_str(), 02755), 0) << std::strerror(errno);
  std::string skip;
  const std::vector<std::string> command =
      vt::unprivileged_command({copy.string(), "--gtest_filter=BindingProbe.Report"}, {}, skip);
  if (command.empty()) GTEST_SKIP() << skip;
  const vt::ProcessResult result = vt::run_process(probe_command(command));
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  const auto report = probe_report(result.out);
  ASSERT_TRUE(report) << result.out;
  if (report->secure == 0) {
    GTEST_SKIP() << "the setgid bit is not honoured here (a file system mounted nosuid?)";
  }
  EXPECT_LE(report->starts, 2) << result.out;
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
