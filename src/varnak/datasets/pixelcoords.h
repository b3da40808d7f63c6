// Checks of split coordinates handed across modules: (N, 2) arrays of (row, column) pixels.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <string>

namespace varnak::datasets {

// `coords` as int64 (N, 2) on the CPU, after checking that it is an (N, 2) integer array whose
// every pixel lies inside an H x W `map_name` (for example "scene" or "label map"). Otherwise
// std::invalid_argument "<context>: <name> must be ...".
at::Tensor checked_coords(const at::Tensor& coords, const std::string& context,
                          const std::string& name, int64_t H, int64_t W,
                          const std::string& map_name);

}  // namespace varnak::datasets
