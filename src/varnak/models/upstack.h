// Expanding half of the 2-D U-shaped stage: four up-sampling levels and a 1 x 1 scorer.
#pragma once

#include <torch/nn/module.h>
#include <torch/nn/modules/conv.h>
#include <torch/nn/pimpl.h>
#include <torch/types.h>

#include <vector>

#include "varnak/models/convblock.h"  // ConvBlock is offered here too

namespace varnak::models {

// Attributes, in creation order, with f = base_filters:
//   up4 (16f -> 8f), dec4 (16f -> 8f), up3 (8f -> 4f), dec3 (8f -> 4f),
//   up2 (4f -> 2f), dec2 (4f -> 2f), up1 (2f -> f), dec1 (2f -> f), final (f -> num_classes).
// The up-steps are 2 x 2 transposed convolutions with stride 2, the dec blocks ConvBlocks, and
// final a 1 x 1 convolution.
class Decoder2DImpl : public torch::nn::Module {
 public:
  explicit Decoder2DImpl(int64_t num_classes, int64_t base_filters = 32);

  // b: bottleneck (N, 16f, h, w); skips: exactly four tensors [e1, e2, e3, e4], finest first,
  // as Encoder2D returns them. Returns raw scores (N, num_classes, H1, W1) at e1's size.
  // Throws std::invalid_argument when skips does not hold exactly four tensors.
  torch::Tensor forward(const torch::Tensor& b, const std::vector<torch::Tensor>& skips);

  // `x` itself when its height and width equal target's; otherwise x resized to target's
  // height and width (bilinear, corners not aligned). Batch and channels are left alone.
  torch::Tensor _match_size(const torch::Tensor& x, const torch::Tensor& target);

  torch::nn::ConvTranspose2d up4{nullptr};
  ConvBlock dec4{nullptr};
  torch::nn::ConvTranspose2d up3{nullptr};
  ConvBlock dec3{nullptr};
  torch::nn::ConvTranspose2d up2{nullptr};
  ConvBlock dec2{nullptr};
  torch::nn::ConvTranspose2d up1{nullptr};
  ConvBlock dec1{nullptr};
  torch::nn::Conv2d final{nullptr};
};
TORCH_MODULE(Decoder2D);

}  // namespace varnak::models
