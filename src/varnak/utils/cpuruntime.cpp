#include "varnak/utils/cpuruntime.h"

#include "varnak/utils/blockcache.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace varnak::utils {
namespace {

constexpr const char* kTunable = "glibc.malloc.hugetlb";

void limit_openblas_threads() {
  using SetThreads = void (*)(int);
  if (auto fn = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads")))
    fn(1);
}

}  // namespace

void configure_cpu_runtime(char** argv) {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (argv && argv[0] && !(tunables && std::strstr(tunables, kTunable))) {
    std::string value = tunables && *tunables ? std::string(tunables) + ":" : std::string();
    value += std::string(kTunable) + "=1";
    setenv("GLIBC_TUNABLES", value.c_str(), 1);
    // OpenBLAS sizes its pool when it loads; this keeps it from starting idle threads at all.
    setenv("OPENBLAS_NUM_THREADS", "1", 1);
    execv("/proc/self/exe", argv);
    // Still here: the restart failed; carry on with what can be set at run time.
  }
  limit_openblas_threads();
  install_block_cache();
}

}  // namespace varnak::utils
