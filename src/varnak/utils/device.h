// The compute device of a run: CUDA when available, otherwise the CPU.
#pragma once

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

}  // namespace varnak::utils
