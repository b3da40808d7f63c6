// Process-wide CPU settings for the programs, made first thing in `main`, and the facts of the
// machine (or container) they are planned from: the CPUs the process may use and its memory.
//
// Two things cost more than the arithmetic when a whole scene is one batch:
//  - OpenBLAS keeps its own pool of threads that busy-wait beside LibTorch's OpenMP threads;
//    LibTorch already parallelises around its BLAS calls, so OpenBLAS is kept to one thread.
//  - Large activation buffers are fresh mappings from the kernel, faulted in 4 KiB page by page.
//    glibc's allocator can ask for transparent huge pages instead (its "glibc.malloc.hugetlb"
//    tunable), which it reads only at process start: the program therefore starts itself once
//    more with the tunable added to GLIBC_TUNABLES, unless that variable already sets it.
// On a 100 x 100 x 198 scene the two halve the time of a training step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace varnak::utils {

// Call at the top of `main` with its argv, before anything else runs; may not return (it
// replaces the process with the same program and arguments, started from the same path so that
// it keeps its name). Under OpenMP binding (OMP_PROC_BIND or OMP_PLACES), which pins the
// calling thread to one CPU as the OpenMP runtime loads, the thread gets the CPUs of the OpenMP
// places back and the restart (made for that alone when the tunable is already set) runs with
// OMP_PROC_BIND=false: threads are not pinned, and members trained side by side spread over the
// granted CPUs. The process restarts at most once (the restarted one finds VARNAK_RESTARTED in
// its environment and removes it), and not at all under secure execution (setuid, setgid, file
// capabilities), when started through the dynamic loader ("ld-linux-x86-64.so.2 program ...")
// or when its path no longer names the running program. Then, or when the restart fails, it
// carries on in this process with the run-time settings alone: OpenBLAS on one thread,
// LibTorch's thread count lowered to cpu_budget(), and the block cache (utils/blockcache)
// installed with a quarter of total_memory_bytes() as its idle limit.
void configure_cpu_runtime(char** argv);

// The CPUs this process may keep busy: OMP_NUM_THREADS when it is set to a positive number
// (the first of a list), otherwise the CPUs it was granted (the affinity mask, or under OpenMP
// binding the union of the OpenMP places, which the runtime built from the mask before it
// pinned this thread) lowered to the CPU quota of the process's control group, rounded up, when
// it has one. At least 1.
int64_t cpu_budget();

// The same from given facts: the value of OMP_NUM_THREADS (none when unset), the number of
// CPUs in the affinity mask, and the directory under which proc/self/cgroup and sys/fs/cgroup
// are read ("/" for the real ones; tests point it at a fake tree). cgroup v2 (cpu.max) and v1
// (cpu.cfs_quota_us / cpu.cfs_period_us) quotas are read for the process's group and each of
// its ancestors; the smallest counts. A tree that cannot be read gives no quota.
int64_t cpu_budget(const std::optional<std::string>& omp_num_threads, int64_t affinity_cpus,
                   const std::filesystem::path& root);

// The memory of the machine or container: MemTotal of /proc/meminfo lowered to the memory
// limit of the process's control group (v2 memory.max, v1 memory.limit_in_bytes; "max" or a
// value beyond the machine's memory means none). None when /proc/meminfo cannot be read. A
// fixed property: plans made from it do not depend on the load.
std::optional<int64_t> total_memory_bytes(const std::filesystem::path& root = "/");

// The memory a new allocation can have now: MemAvailable lowered to the control group's limit
// minus what the group uses, not counting its inactive file cache, which the kernel reclaims
// before it kills (v2 memory.current and memory.stat's inactive_file, v1 memory.usage_in_bytes
// and total_inactive_file). None when /proc/meminfo cannot be read.
std::optional<int64_t> available_memory_bytes(const std::filesystem::path& root = "/");

// The dynamic loader that the main program names (its PT_INTERP), e.g.
// "/lib64/ld-linux-x86-64.so.2"; none for a static program.
std::optional<std::string> program_interpreter();

// Hands memory that the process holds but no longer uses back to the system: the block cache's
// idle buffers, and the free pages that glibc's allocator keeps in its arenas (one per thread
// that allocated: worker threads that have ended leave theirs behind, partly free). Call
// between stages that need different buffers, e.g. between the nodes of a tree.
void release_free_memory();

}  // namespace varnak::utils
