// Squeeze-and-excitation: one learned weight in (0, 1) per channel, from the channel means.
#pragma once

#include <torch/nn/module.h>
#include <torch/nn/modules/container/sequential.h>
#include <torch/nn/modules/pooling.h>
#include <torch/nn/pimpl.h>
#include <torch/types.h>

namespace varnak::models {

// Attributes, in creation order: `pool` (adaptive average pooling to 1 x 1) and `fc`
// (Linear(channels, h) -> ReLU in place -> Linear(h, channels) -> Sigmoid), where the hidden
// width h is channels / reduction rounded down.
class SEBlockImpl : public torch::nn::Module {
 public:
  // Throws std::invalid_argument when reduction < 1 or the hidden width
  // channels / reduction is below 1 (a block without hidden units would scale every channel
  // by the constant sigmoid(bias) and learn nothing from its input).
  explicit SEBlockImpl(int64_t channels, int64_t reduction = 16);

  // x: (B, channels, H, W) -> same shape, every channel scaled by its weight.
  // Throws std::invalid_argument when x is not 4-D.
  torch::Tensor forward(const torch::Tensor& x);

  torch::nn::AdaptiveAvgPool2d pool{nullptr};
  torch::nn::Sequential fc{nullptr};
};
TORCH_MODULE(SEBlock);

}  // namespace varnak::models
