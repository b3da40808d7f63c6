#include <dlfcn.h>
#include <gtest/gtest.h>
#include <ATen/Parallel.h>

#include <cstdlib>

#include "varnak/utils/cpuruntime.h"

namespace {

// With the allocator tunable already in the environment there is no restart: the call returns
// and only limits OpenBLAS (loaded here through LibTorch) to one thread.
TEST(CpuRuntime, ReturnsWhenTheTunableIsSetAndLimitsOpenBlas) {
  setenv("GLIBC_TUNABLES", "glibc.malloc.hugetlb=1", 1);
  char arg0[] = "test";
  char* argv[] = {arg0, nullptr};
  varnak::utils::configure_cpu_runtime(argv);
  using GetThreads = int (*)();
  auto get = reinterpret_cast<GetThreads>(dlsym(RTLD_DEFAULT, "openblas_get_num_threads"));
  if (!get) GTEST_SKIP() << "LibTorch is not linked against OpenBLAS here";
  EXPECT_EQ(get(), 1);
  // LibTorch's own thread pool is left alone.
  EXPECT_GE(at::get_num_threads(), 1);
}

}  // namespace
