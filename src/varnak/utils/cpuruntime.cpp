#include "varnak/utils/cpuruntime.h"

#include "varnak/utils/blockcache.h"

#include <ATen/Parallel.h>
#include <dlfcn.h>
#include <link.h>
#include <malloc.h>
#include <sched.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace varnak::utils {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTunable = "glibc.malloc.hugetlb";
constexpr const char* kNoBinding = "false";
// Set for the restarted process, which never restarts again.
constexpr const char* kRestarted = "VARNAK_RESTARTED";

void limit_openblas_threads() {
  using SetThreads = void (*)(int);
  if (auto fn = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads")))
    fn(1);
}

// A run of decimal digits (surrounding blanks allowed) as a number; none for anything else or
// a value too large for int64.
std::optional<int64_t> parse_count(std::string text) {
  const auto blank = [](unsigned char ch) { return std::isspace(ch) != 0; };
  text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
  text.erase(std::find_if_not(text.rbegin(), text.rend(), blank).base(), text.end());
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t value = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + (ch - '0');
  }
  return value;
}

std::optional<std::string> first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::optional<int64_t> read_count(const fs::path& path) {
  const auto line = first_line(path);
  return line ? parse_count(*line) : std::nullopt;
}

// The value of `key` in a file of "key value" lines (memory.stat, /proc/meminfo's "Key: n kB").
std::optional<int64_t> keyed_value(const fs::path& path, const std::string& key) {
  std::ifstream in(path);
  std::string name;
  int64_t value = 0;
  std::string rest;
  while (in >> name >> value) {
    std::getline(in, rest);
    if (name == key) return value;
  }
  return std::nullopt;
}

// The control-group directories whose limits apply to this process, innermost first: for
// every hierarchy (v2, and each v1 hierarchy holding `v1_controller`), the process's own group
// and its ancestors up to the hierarchy's root. Inside a container the group's path may name a
// directory of the host that is not mounted there; the mounted root is then the group itself.
struct GroupDirs {
  std::vector<fs::path> v2;
  std::vector<fs::path> v1;
};

std::vector<fs::path> path_to_root(const fs::path& base, const std::string& group) {
  std::vector<fs::path> dirs;
  std::error_code ec;
  if (!fs::is_directory(base, ec)) return dirs;
  fs::path leaf = base;
  const size_t start = group.find_first_not_of('/');
  const std::string relative = start == std::string::npos ? std::string() : group.substr(start);
  if (!relative.empty() && fs::is_directory(base / relative, ec)) leaf = base / relative;
  for (fs::path dir = leaf;; dir = dir.parent_path()) {
    dirs.push_back(dir);
    if (dir == base || dir.parent_path() == dir) break;
  }
  return dirs;
}

GroupDirs group_dirs_of(const fs::path& root, const std::string& v1_controller) {
  GroupDirs groups;
  std::ifstream in(root / "proc/self/cgroup");
  std::string line;
  const fs::path cgroup = root / "sys/fs/cgroup";
  while (std::getline(in, line)) {
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string id = line.substr(0, first);
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string group = line.substr(second + 1);
    if (id == "0" && controllers.empty()) {
      // The unified hierarchy: at the mount point itself, or under unified/ beside v1 ones.
      std::error_code ec;
      const fs::path base =
          fs::exists(cgroup / "cgroup.controllers", ec) ? cgroup : cgroup / "unified";
      auto dirs = path_to_root(base, group);
      groups.v2.insert(groups.v2.end(), dirs.begin(), dirs.end());
      continue;
    }
    std::stringstream names(controllers);
    std::string name;
    bool holds = false;
    while (std::getline(names, name, ',')) holds = holds || name == v1_controller;
    if (!holds) continue;
    std::error_code ec;
    const fs::path base = fs::is_directory(cgroup / controllers, ec) ? cgroup / controllers
                                                                     : cgroup / v1_controller;
    auto dirs = path_to_root(base, group);
    groups.v1.insert(groups.v1.end(), dirs.begin(), dirs.end());
  }
  return groups;
}

// As group_dirs_of; a tree that cannot be walked (a directory that cannot be read, a symbolic
// link loop) gives no control-group information rather than an error: this runs before the
// programs handle errors, and on the runner's worker threads.
GroupDirs group_dirs(const fs::path& root, const std::string& v1_controller) {
  try {
    return group_dirs_of(root, v1_controller);
  } catch (const std::exception&) {
    return {};
  }
}

// The smallest CPU quota (in CPUs, rounded up) of the groups; none without one.
std::optional<int64_t> cpu_quota(const fs::path& root) {
  std::optional<int64_t> cpus;
  const auto take = [&cpus](int64_t quota, int64_t period) {
    if (quota <= 0 || period <= 0) return;
    const int64_t n = std::max<int64_t>((quota + period - 1) / period, 1);
    cpus = cpus ? std::min(*cpus, n) : n;
  };
  const GroupDirs groups = group_dirs(root, "cpu");
  for (const fs::path& dir : groups.v2) {
    const auto line = first_line(dir / "cpu.max");
    if (!line) continue;
    std::istringstream fields(*line);
    std::string quota, period;
    fields >> quota >> period;
    const auto q = parse_count(quota), p = parse_count(period);
    if (q && p) take(*q, *p);  // "max" is no quota
  }
  for (const fs::path& dir : groups.v1) {
    const auto q = first_line(dir / "cpu.cfs_quota_us");  // -1: no quota
    const auto p = read_count(dir / "cpu.cfs_period_us");
    if (q && p) {
      if (const auto quota = parse_count(*q)) take(*quota, *p);
    }
  }
  return cpus;
}

struct GroupMemory {
  int64_t limit = 0;
  int64_t used = 0;  // without the inactive file cache
};

// The memory limits of the groups that have one, below `machine_bytes`.
std::vector<GroupMemory> memory_limits(const fs::path& root, int64_t machine_bytes) {
  std::vector<GroupMemory> limits;
  const auto add = [&](const fs::path& dir, const char* limit_file, const char* usage_file,
                       const char* inactive_key) {
    const auto limit = read_count(dir / limit_file);  // "max" reads as none
    if (!limit || *limit >= machine_bytes) return;
    const int64_t usage = read_count(dir / usage_file).value_or(0);
    const int64_t inactive = keyed_value(dir / "memory.stat", inactive_key).value_or(0);
    limits.push_back({*limit, std::max<int64_t>(usage - inactive, 0)});
  };
  const GroupDirs groups = group_dirs(root, "memory");
  for (const fs::path& dir : groups.v2) add(dir, "memory.max", "memory.current", "inactive_file");
  for (const fs::path& dir : groups.v1) {
    add(dir, "memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file");
  }
  return limits;
}

std::optional<int64_t> meminfo_bytes(const fs::path& root, const std::string& key) {
  const auto kib = keyed_value(root / "proc/meminfo", key + ":");
  return kib ? std::optional<int64_t>(*kib * 1024) : std::nullopt;
}

// The CPUs of the OpenMP places when the OpenMP runtime binds its threads (OMP_PROC_BIND, or
// OMP_PLACES alone): it builds the places from the affinity mask it finds as it loads, before
// `main`, and then pins the calling thread to the first place, so that the mask no longer tells
// what the process was granted; their union does. None without binding, or when the runtime
// offers no places (looked up at run time: no link to a particular OpenMP runtime).
std::optional<cpu_set_t> openmp_bound_cpus() {
  using Count = int (*)();
  using PlaceCount = int (*)(int);
  using PlaceIds = void (*)(int, int*);
  const auto proc_bind = reinterpret_cast<Count>(dlsym(RTLD_DEFAULT, "omp_get_proc_bind"));
  const auto num_places = reinterpret_cast<Count>(dlsym(RTLD_DEFAULT, "omp_get_num_places"));
  const auto place_procs =
      reinterpret_cast<PlaceCount>(dlsym(RTLD_DEFAULT, "omp_get_place_num_procs"));
  const auto place_ids = reinterpret_cast<PlaceIds>(dlsym(RTLD_DEFAULT, "omp_get_place_proc_ids"));
  if (!proc_bind || !num_places || !place_procs || !place_ids) return std::nullopt;
  if (proc_bind() == 0) return std::nullopt;  // omp_proc_bind_false
  cpu_set_t set;
  CPU_ZERO(&set);
  const int places = num_places();
  for (int place = 0; place < places; ++place) {
    std::vector<int> ids(static_cast<size_t>(std::max(place_procs(place), 0)));
    if (ids.empty()) continue;
    place_ids(place, ids.data());
    for (const int id : ids) {
      if (id >= 0 && id < CPU_SETSIZE) CPU_SET(id, &set);
    }
  }
  if (CPU_COUNT(&set) == 0) return std::nullopt;
  return set;
}

int64_t affinity_cpus() {
  if (const auto bound = openmp_bound_cpus()) return CPU_COUNT(&*bound);
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? online : 1;
}

bool same_file(const char* a, const char* b) {
  struct stat sa = {};
  struct stat sb = {};
  return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The path this process was started from (as given to execve, so that the restarted process
// keeps the name that `ps`, `top` and `pgrep` show), when a restart can run this same program:
// none under secure execution (setuid, setgid, file capabilities: the C library drops
// GLIBC_TUNABLES, and the restart would not have it either), when the program was started
// through the dynamic loader (/proc/self/exe is the loader, whose own options the program's
// command line does not carry), or when that path no longer names the running program.
std::optional<std::string> restart_path() {
  if (getauxval(AT_SECURE) != 0) return std::nullopt;
  const auto execfn = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (execfn == nullptr || *execfn == '\0') return std::nullopt;
  if (const auto interp = program_interpreter();
      interp && same_file("/proc/self/exe", interp->c_str()))
    return std::nullopt;
  if (!same_file("/proc/self/exe", execfn)) return std::nullopt;
  return std::string(execfn);
}

}  // namespace

int64_t cpu_budget(const std::optional<std::string>& omp_num_threads, int64_t affinity,
                   const fs::path& root) {
  if (omp_num_threads) {
    const std::string first = omp_num_threads->substr(0, omp_num_threads->find(','));
    if (const auto n = parse_count(first); n && *n > 0) return *n;
  }
  int64_t budget = std::max<int64_t>(affinity, 1);
  if (const auto quota = cpu_quota(root)) budget = std::min(budget, *quota);
  return budget;
}

int64_t cpu_budget() {
  const char* omp = std::getenv("OMP_NUM_THREADS");
  return cpu_budget(omp ? std::optional<std::string>(omp) : std::nullopt, affinity_cpus(), "/");
}

std::optional<int64_t> total_memory_bytes(const fs::path& root) {
  auto total = meminfo_bytes(root, "MemTotal");
  if (!total) return std::nullopt;
  for (const GroupMemory& group : memory_limits(root, *total)) total = std::min(*total, group.limit);
  return total;
}

std::optional<int64_t> available_memory_bytes(const fs::path& root) {
  auto available = meminfo_bytes(root, "MemAvailable");
  const auto total = meminfo_bytes(root, "MemTotal");
  if (!available || !total) return std::nullopt;
  for (const GroupMemory& group : memory_limits(root, *total)) {
    available = std::min(*available, std::max<int64_t>(group.limit - group.used, 0));
  }
  return available;
}

std::optional<std::string> program_interpreter() {
  std::optional<std::string> interp;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type != PT_INTERP) continue;
          *static_cast<std::optional<std::string>*>(out) =
              reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
        }
        return 1;  // the main program comes first
      },
      &interp);
  return interp;
}

void release_free_memory() {
  release_cached_blocks();
  malloc_trim(0);
}

void configure_cpu_runtime(char** argv) {
  // Under OpenMP binding this thread was pinned to one CPU before `main`; the restarted process
  // inherits its mask, and so would every thread it starts. It gets the granted CPUs back, and
  // the restart turns binding off: the runtime would pin the threads of every member trained
  // side by side to the same first places.
  const auto bound = openmp_bound_cpus();
  if (bound) sched_setaffinity(0, sizeof *bound, &*bound);
  const char* proc_bind = std::getenv("OMP_PROC_BIND");
  const bool unbind = bound && !(proc_bind && std::strcmp(proc_bind, kNoBinding) == 0);
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  const bool tunable_missing = !(tunables && std::strstr(tunables, kTunable));
  // At most one restart: the restarted process goes on whatever its environment holds.
  const bool restarted = std::getenv(kRestarted) != nullptr;
  if (restarted) unsetenv(kRestarted);
  if (argv && argv[0] && !restarted && (tunable_missing || unbind)) {
    if (const auto path = restart_path()) {
      if (tunable_missing) {
        std::string value = tunables && *tunables ? std::string(tunables) + ":" : std::string();
        value += std::string(kTunable) + "=1";
        setenv("GLIBC_TUNABLES", value.c_str(), 1);
      }
      if (unbind) setenv("OMP_PROC_BIND", kNoBinding, 1);
      // OpenBLAS sizes its pool when it loads; this keeps it from starting idle threads at all.
      setenv("OPENBLAS_NUM_THREADS", "1", 1);
      setenv(kRestarted, "1", 1);
      execv(path->c_str(), argv);
      // Still here: the restart failed; carry on with what can be set at run time.
      unsetenv(kRestarted);
    }
  }
  limit_openblas_threads();
  // LibTorch counts the machine's cores, not the CPUs granted to the process.
  const int64_t budget = cpu_budget();
  if (at::get_num_threads() > budget) at::set_num_threads(static_cast<int>(budget));
  const auto memory = total_memory_bytes();
  install_block_cache(memory ? static_cast<std::size_t>(*memory / 4) : std::size_t{1} << 30);
}

}  // namespace varnak::utils
