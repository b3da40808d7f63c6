// The compute device of a run: CUDA when available, otherwise the CPU.
#pragma once

#include <ATen/core/Generator.h>
#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>

#include <cstdint>
#include <string>

namespace varnak::utils {

// The CUDA device (type cuda, no index) when LibTorch reports CUDA as available, else the CPU.
c10::Device choose_device();

// "cpu" or "cuda": the device's type alone, as in "Training on cpu".
std::string device_type_text(const c10::Device& device);

// The device for a configuration box: "cpu", or "cuda (<name of device 0>, <N> GB)" where N is
// the total memory of device 0 in GiB rounded to the nearest whole number (ties to even).
// Against a LibTorch built without CUDA the name and memory cannot be queried; a CUDA device
// is then shown as "cuda".
std::string device_text(const c10::Device& device);

// Releases the memory that the CUDA caching allocator keeps; nothing without CUDA.
void release_cached_memory();

// Seeds the process-wide generators of a run, in this order: LibTorch's CPU generator, that of
// the current CUDA device (nothing without CUDA) and the NumPy-compatible global generator
// (utils/nprandom), which takes seeds in [0, 2**32 - 1].
void seed_generators(int64_t seed);

// Keeps the state of LibTorch's default CPU generator over a scope: whatever the scope draws from
// it (building a network draws its initial weights), the generator is put back as it was when
// the scope is left, by an exception too.
class CpuGeneratorGuard {
 public:
  CpuGeneratorGuard();
  ~CpuGeneratorGuard();
  CpuGeneratorGuard(const CpuGeneratorGuard&) = delete;
  CpuGeneratorGuard& operator=(const CpuGeneratorGuard&) = delete;

 private:
  at::Generator generator_;
  at::Tensor state_;
};

}  // namespace varnak::utils
