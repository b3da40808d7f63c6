// Process-wide CPU settings for the programs, made first thing in `main`.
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

namespace varnak::utils {

// Call at the top of `main` with its argv, before anything else runs; may not return (it
// replaces the process with the same program and arguments). Without /proc/self/exe, or when
// the restart fails, it carries on in this process with the OpenBLAS setting alone.
void configure_cpu_runtime(char** argv);

}  // namespace varnak::utils
