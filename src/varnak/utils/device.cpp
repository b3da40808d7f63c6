/*
 * Picks the compute device of a run, describes it in words, and seeds or preserves the random
 * generators. Code that needs CUDA headers depends on a compile-time switch, while availability is
 * asked at run time, so a CUDA build also runs where no CUDA device is available.
 */
#include "varnak/utils/device.h"

#include "varnak/utils/nprandom.h"

#include <ATen/CPUGeneratorImpl.h>
#include <torch/cuda.h>
#include <torch/utils.h>

#include <cmath>
#include <mutex>

#include <fmt/format.h>

// The CUDA runtime headers exist only next to a CUDA build of LibTorch; the Debian build is
// CPU-only, and there the device name and memory cannot be asked for.
#if __has_include(<cuda_runtime_api.h>) && __has_include(<ATen/cuda/CUDAContext.h>)
#include <ATen/cuda/CUDAContext.h>
#include <c10/cuda/CUDACachingAllocator.h>
#define VARNAK_HAVE_CUDA_RUNTIME 1
#else
#define VARNAK_HAVE_CUDA_RUNTIME 0
#endif

namespace varnak::utils {

c10::Device choose_device() {
  return torch::cuda::is_available() ? c10::Device(c10::DeviceType::CUDA)
                                     : c10::Device(c10::DeviceType::CPU);
}

std::string device_type_text(const c10::Device& device) {
  return c10::DeviceTypeName(device.type(), /*lower_case=*/true);
}

std::string device_text(const c10::Device& device) {
  if (!device.is_cuda() || !torch::cuda::is_available()) return device_type_text(device);
#if VARNAK_HAVE_CUDA_RUNTIME
  // Device 0 is described whatever index `device` carries. Dividing by 2^30 gives GiB: 25769803776
  // bytes show as "24 GB".
  const cudaDeviceProp* props = at::cuda::getDeviceProperties(0);
  const double gib = static_cast<double>(props->totalGlobalMem) / 1073741824.0;
  return fmt::format("cuda ({}, {:.0f} GB)", props->name, std::nearbyint(gib));
#else
  return device_type_text(device);
#endif
}

void release_cached_memory() {
#if VARNAK_HAVE_CUDA_RUNTIME
  if (torch::cuda::is_available()) c10::cuda::CUDACachingAllocator::emptyCache();
#endif
}

void seed_generators(int64_t seed) {
  torch::manual_seed(static_cast<uint64_t>(seed));
  torch::cuda::manual_seed(static_cast<uint64_t>(seed));
  np_seed(seed);
}

CpuGeneratorGuard::CpuGeneratorGuard() : generator_(at::detail::getDefaultCPUGenerator()) {
  // The generator's own mutex guards its state. The lock ends with the constructor, so draws
  // inside the guarded scope can take it; the destructor locks afresh to write the state back.
  std::lock_guard<std::mutex> lock(generator_.mutex());
  state_ = generator_.get_state();
}

CpuGeneratorGuard::~CpuGeneratorGuard() {
  std::lock_guard<std::mutex> lock(generator_.mutex());
  generator_.set_state(state_);
}

}  // namespace varnak::utils
