/*
 * Rebuilds a score map at the finest skip's size by repeating one step four times: upsample by
 * two, fit to the skip's height and width, join along the channels, convolve. The skips are
 * consumed coarsest first, the reverse of their order in the list.
 */
#include "varnak/models/upstack.h"

#include <torch/nn/functional/upsampling.h>

#include <stdexcept>
#include <string>

namespace varnak::models {
namespace {

// Kernel and stride are both 2, so a side n becomes (n - 1) * 2 + 2 = 2n with no overlap between
// neighbouring outputs.
torch::nn::ConvTranspose2d up_step(int64_t in_channels, int64_t out_channels) {
  return torch::nn::ConvTranspose2d(
      torch::nn::ConvTranspose2dOptions(in_channels, out_channels, 2).stride(2));
}

}  // namespace

Decoder2DImpl::Decoder2DImpl(int64_t num_classes, int64_t base_filters) {
  const int64_t f = base_filters;
  up4 = register_module("up4", up_step(16 * f, 8 * f));
  // The input width is 8f from up4 plus 8f from the skip e4; with f = 32 that is 256 + 256 = 512.
  dec4 = register_module("dec4", ConvBlock(16 * f, 8 * f));
  up3 = register_module("up3", up_step(8 * f, 4 * f));
  dec3 = register_module("dec3", ConvBlock(8 * f, 4 * f));
  up2 = register_module("up2", up_step(4 * f, 2 * f));
  dec2 = register_module("dec2", ConvBlock(4 * f, 2 * f));
  up1 = register_module("up1", up_step(2 * f, f));
  dec1 = register_module("dec1", ConvBlock(2 * f, f));
  final = register_module("final", torch::nn::Conv2d(torch::nn::Conv2dOptions(f, num_classes, 1)));
}

torch::Tensor Decoder2DImpl::_match_size(const torch::Tensor& x, const torch::Tensor& target) {
  // Sizes differ when the encoder halved an odd side: 25 pools to 12, comes back as 24, and must
  // be stretched to 25 or the join would fail.
  if (x.sizes().slice(2) == target.sizes().slice(2)) return x;
  namespace F = torch::nn::functional;
  return F::interpolate(x, F::InterpolateFuncOptions()
                               .size(std::vector<int64_t>(target.sizes().slice(2).vec()))
                               .mode(torch::kBilinear)
                               .align_corners(false));
}

torch::Tensor Decoder2DImpl::forward(const torch::Tensor& b,
                                     const std::vector<torch::Tensor>& skips) {
  // Checked before the fixed indexing below, which does no bounds check of its own.
  if (skips.size() != 4) {
    throw std::invalid_argument("Decoder2D expects exactly 4 skip tensors [e1, e2, e3, e4], got " +
                                std::to_string(skips.size()));
  }
  const torch::Tensor& e1 = skips[0];
  const torch::Tensor& e2 = skips[1];
  const torch::Tensor& e3 = skips[2];
  const torch::Tensor& e4 = skips[3];
  // At each level the up-sampled map comes first in the join, the skip second.
  torch::Tensor x = _match_size(up4(b), e4);
  x = dec4(torch::cat({x, e4}, 1));
  x = _match_size(up3(x), e3);
  x = dec3(torch::cat({x, e3}, 1));
  x = _match_size(up2(x), e2);
  x = dec2(torch::cat({x, e2}, 1));
  x = _match_size(up1(x), e1);
  x = dec1(torch::cat({x, e1}, 1));
  return final(x);
}

}  // namespace varnak::models
