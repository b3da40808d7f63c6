// 3-D convolutions over (bands, rows, columns): the spectral stage of the segmentation network.
#pragma once

#include <torch/nn/module.h>
#include <torch/nn/modules/container/sequential.h>
#include <torch/nn/pimpl.h>
#include <torch/types.h>

#include <array>

namespace varnak::models {

using Kernel3d = std::array<int64_t, 3>;

// Conv3d (padding kernel/2 on each axis, bias kept) -> BatchNorm3d -> ReLU (in place), in the
// sequential attribute `block`. An odd kernel extent keeps its axis; an even one lengthens it
// by one.
//
// On a CPU with AVX2 and FMA the block does not leave its convolution to LibTorch's conv3d: a
// volume with few channels is what its kernels handle worst (the gradients of an 8-to-8
// convolution cost several times its forward pass, and a 1-channel volume falls to a slow
// reference path). The block runs direct kernels of its own instead (voxelkernel.h), with the
// weights of `block[0]` as they are: keys, shapes, initial values and the stored dictionary
// are those of the Conv3d. Outputs and gradients agree with conv3d's to float rounding. Other
// devices and element types use the Conv3d module itself.
class Single3DBlockImpl : public torch::nn::Module {
 public:
  Single3DBlockImpl(int64_t in_filters, int64_t out_filters, Kernel3d kernel_size = {7, 3, 3});

  // x: (N, in_filters, D, H, W) -> (N, out_filters, D', H', W').
  torch::Tensor forward(const torch::Tensor& x);

  // The same block on a band-major volume: x (N, D, in_filters, H, W) -> (N, D', out_filters,
  // H', W'), both contiguous. The layout the stack keeps between its blocks; only for tensors
  // that `uses_band_path` accepts.
  torch::Tensor forward_band_major(const torch::Tensor& x);

  // Whether the band-major computation serves x (CPU, 32-bit float, no CPU autocast) unless
  // the reference path is forced.
  bool uses_band_path(const torch::Tensor& x) const;

  torch::nn::Sequential block{nullptr};
};
TORCH_MODULE(Single3DBlock);

// `num_blocks` Single3DBlocks under the sequential attribute `stack` (block 0 from one input
// channel, every later one from `num_filters`). The band axis of a (B, C, H, W) cube is the
// depth axis of the convolutions; the result is flattened back to 2-D feature maps with
// filter-major channels: output channel f * C' + c is filter f at band position c.
class Spectral3DStackImpl : public torch::nn::Module {
 public:
  explicit Spectral3DStackImpl(int64_t num_bands, int64_t num_filters = 8, int64_t num_blocks = 3,
                               Kernel3d kernel_size = {7, 3, 3});

  // x: (B, C, H, W) -> (B, num_filters * C', H', W'); with odd kernel extents C' = C,
  // H' = H, W' = W. Throws std::invalid_argument when x is not 4-D. With no blocks the
  // output equals the input.
  torch::Tensor forward(const torch::Tensor& x);

  torch::nn::Sequential stack{nullptr};
  // num_filters * num_bands: the output channel count for an input of num_bands bands.
  int64_t out_channels;
};
TORCH_MODULE(Spectral3DStack);

// For benchmarks and tests: while true, every Single3DBlock runs LibTorch's own Conv3d module
// (the reference computation). Process-wide; false by default.
void force_reference_voxel_conv(bool force);
bool reference_voxel_conv_forced();

}  // namespace varnak::models
