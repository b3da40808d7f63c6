// Contracting half of the 2-D U-shaped stage: four ConvBlock levels and a bottleneck.
#pragma once

#include <torch/nn/module.h>
#include <torch/nn/modules/pooling.h>
#include <torch/nn/pimpl.h>
#include <torch/types.h>

#include <utility>
#include <vector>

#include "varnak/models/convblock.h"  // ConvBlock is offered here too

namespace varnak::models {

// Attributes, in creation order: enc1 (in_channels -> bf), enc2 (bf -> 2bf), enc3 (2bf -> 4bf),
// enc4 (4bf -> 8bf), pool (2 x 2 max pooling, stride 2, shared by the four down-steps) and
// bottleneck (8bf -> 16bf), with bf = base_filters.
class Encoder2DImpl : public torch::nn::Module {
 public:
  explicit Encoder2DImpl(int64_t in_channels, int64_t base_filters = 64);

  // x: (B, in_channels, H, W). Returns the bottleneck (B, 16bf, H/16, W/16) and the level
  // outputs [e1, e2, e3, e4] before pooling, finest first (sizes rounded down at each
  // halving). H and W must be at least 16; smaller sides fail in the pooling.
  std::pair<torch::Tensor, std::vector<torch::Tensor>> forward(const torch::Tensor& x);

  ConvBlock enc1{nullptr}, enc2{nullptr}, enc3{nullptr}, enc4{nullptr};
  torch::nn::MaxPool2d pool{nullptr};
  ConvBlock bottleneck{nullptr};
};
TORCH_MODULE(Encoder2D);

}  // namespace varnak::models
