/*
 * Halves the scene four times while widening the channels, and keeps each level's output from
 * before its pooling so that the decoder can join it back at the same resolution.
 */
#include "varnak/models/downstack.h"

namespace varnak::models {

Encoder2DImpl::Encoder2DImpl(int64_t in_channels, int64_t base_filters) {
  const int64_t bf = base_filters;
  enc1 = register_module("enc1", ConvBlock(in_channels, bf));
  enc2 = register_module("enc2", ConvBlock(bf, 2 * bf));
  enc3 = register_module("enc3", ConvBlock(2 * bf, 4 * bf));
  enc4 = register_module("enc4", ConvBlock(4 * bf, 8 * bf));
  pool = register_module("pool", torch::nn::MaxPool2d(torch::nn::MaxPool2dOptions(2).stride(2)));
  bottleneck = register_module("bottleneck", ConvBlock(8 * bf, 16 * bf));
}

std::pair<torch::Tensor, std::vector<torch::Tensor>> Encoder2DImpl::forward(
    const torch::Tensor& x) {
  torch::Tensor e1 = enc1(x);
  torch::Tensor e2 = enc2(pool(e1));
  torch::Tensor e3 = enc3(pool(e2));
  torch::Tensor e4 = enc4(pool(e3));
  // Pooling rounds down, so a side of 100 goes 50, 25, 12 and reaches 6 here.
  torch::Tensor b = bottleneck(pool(e4));
  return {b, {e1, e2, e3, e4}};
}

}  // namespace varnak::models
