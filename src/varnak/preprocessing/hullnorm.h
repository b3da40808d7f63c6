// Continuum removal: every pixel spectrum divided by a straight line from its minimum to its
// maximum over the band index.
#pragma once

#include <torch/nn/module.h>
#include <torch/nn/pimpl.h>
#include <torch/types.h>

namespace varnak::preprocessing {

// Normalises every pixel spectrum of a (B, C, H, W) batch on its own. For a spectrum s with
// minimum m and maximum M the output at band c is
//     s[c] / (m + (M - m) * c / (C - 1) + 1e-8)
// (the ramp is a single 0 when C is 1). The line starts at the smallest value on the first band
// and ends at the largest on the last; it is not a convex hull. No parameters, no buffers.
//
// `use_fp16` clamps the input from below at 1e-6 first, so every quotient is finite; it
// switches no mixed precision. Without it, spectra with values at or below zero can give
// infinite or undefined outputs, which are passed on as they are.
//
// The result has the input's shape; it is a permuted view in (B, H, W, C) memory order. The
// element type follows type promotion with the 32-bit ramp (a 64-bit input stays 64-bit).
class ContinuumRemovalImpl : public torch::nn::Module {
 public:
  explicit ContinuumRemovalImpl(bool use_fp16 = false);

  // x: floating (B, C, H, W). Throws std::invalid_argument for any other rank.
  torch::Tensor forward(torch::Tensor x);

  bool use_fp16;
};
TORCH_MODULE(ContinuumRemoval);

}  // namespace varnak::preprocessing
