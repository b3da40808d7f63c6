#include "varnak/models/voxelconv.h"

#include <torch/nn/modules/activation.h>
#include <torch/nn/modules/batchnorm.h>
#include <torch/nn/modules/conv.h>

#include <stdexcept>
#include <string>

namespace varnak::models {

Single3DBlockImpl::Single3DBlockImpl(int64_t in_filters, int64_t out_filters,
                                     Kernel3d kernel_size) {
  namespace nn = torch::nn;
  const Kernel3d padding = {kernel_size[0] / 2, kernel_size[1] / 2, kernel_size[2] / 2};
  nn::Sequential seq;
  seq->push_back(nn::Conv3d(nn::Conv3dOptions(in_filters, out_filters, kernel_size)
                                .padding(torch::ExpandingArray<3>(padding))));
  seq->push_back(nn::BatchNorm3d(out_filters));
  seq->push_back(nn::ReLU(nn::ReLUOptions().inplace(true)));
  block = register_module("block", seq);
}

torch::Tensor Single3DBlockImpl::forward(const torch::Tensor& x) { return block->forward(x); }

Spectral3DStackImpl::Spectral3DStackImpl(int64_t num_bands, int64_t num_filters,
                                         int64_t num_blocks, Kernel3d kernel_size) {
  torch::nn::Sequential seq;
  int64_t in_filters = 1;
  for (int64_t i = 0; i < num_blocks; ++i) {
    seq->push_back(Single3DBlock(in_filters, num_filters, kernel_size));
    in_filters = num_filters;
  }
  stack = register_module("stack", seq);
  out_channels = num_filters * num_bands;
}

torch::Tensor Spectral3DStackImpl::forward(const torch::Tensor& x) {
  if (x.dim() != 4) {
    throw std::invalid_argument("Spectral3DStack expects a 4-D input (B, C, H, W), got " +
                                std::to_string(x.dim()) + " dimensions");
  }
  torch::Tensor y = x.unsqueeze(1);  // (B, 1, C, H, W): bands become the depth axis
  // An empty stack passes its input on, as an empty sequential container does in PyTorch.
  if (!stack->is_empty()) y = stack->forward(y);
  // Lengths from the result (an even kernel extent lengthens its axis), no reordering.
  return y.reshape({y.size(0), y.size(1) * y.size(2), y.size(3), y.size(4)});
}

}  // namespace varnak::models
