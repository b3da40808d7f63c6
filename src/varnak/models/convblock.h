// The two-convolution block of the 2-D encoder and decoder.
#pragma once

#include <torch/nn/module.h>
#include <torch/nn/modules/container/sequential.h>
#include <torch/nn/pimpl.h>
#include <torch/types.h>

namespace varnak::models {

// Conv3x3 -> BatchNorm -> ReLU -> Dropout2d -> Conv3x3 -> BatchNorm -> ReLU, all in the one
// sequential attribute `block` (indices 0 to 6; the ReLUs and the dropout hold no tensors).
// Keeps height and width and maps `in_channels` to `out_channels` channels.
class ConvBlockImpl : public torch::nn::Module {
 public:
  ConvBlockImpl(int64_t in_channels, int64_t out_channels, double dropout = 0.3);

  // x: (B, in_channels, H, W) -> (B, out_channels, H, W).
  torch::Tensor forward(const torch::Tensor& x);

  torch::nn::Sequential block{nullptr};
};
TORCH_MODULE(ConvBlock);

}  // namespace varnak::models
