// Direct CPU kernels for the 3-D convolutions of the spectral stage: stride 1, padding
// kernel/2 on every axis, odd kernel extents, 32-bit floats.
//
// Volumes are band-major, (N, D, C, H, W), contiguous; weights are Conv3d weights
// (O, C, kd, kh, kw). LibTorch's conv3d handles a volume with a handful of channels poorly
// (its gradients cost several times its forward pass, and a 1-channel volume falls to a slow
// reference path); these kernels keep a small block of output channels times a few 8-float
// vectors of one row in registers and run the kernel window over it. Every output value is
// summed in a fixed order, whatever the thread count: results are the same from run to run
// and for any number of threads.
#pragma once

#include <torch/types.h>

#include <array>

namespace varnak::models::voxel {

// Whether this CPU runs the kernels (AVX2 with FMA); without them callers use LibTorch.
bool kernels_available();

// Whether the kernels take a convolution with these weights: odd kernel extents, float32.
bool kernels_take(const torch::Tensor& weight);

// conv3d(x, weight, bias) on band-major volumes: x (N, D, C, H, W) -> (N, D, O, H, W).
// bias may be undefined.
torch::Tensor conv_forward(const torch::Tensor& x, const torch::Tensor& weight,
                           const torch::Tensor& bias);

// The gradient of conv_forward's input: grad_y (N, D, O, H, W) -> (N, D, C, H, W).
torch::Tensor conv_input_grad(const torch::Tensor& grad_y, const torch::Tensor& weight);

// The gradients of conv_forward's weight (O, C, kd, kh, kw) and bias (O); either may be left
// out (an undefined tensor in its place).
std::array<torch::Tensor, 2> conv_param_grads(const torch::Tensor& grad_y, const torch::Tensor& x,
                                              const torch::Tensor& weight, bool want_weight,
                                              bool want_bias);

}  // namespace varnak::models::voxel
