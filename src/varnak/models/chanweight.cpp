/*
 * Scales each channel of an image batch by a factor computed from the channel means of the same
 * image. The constructor checks the hidden width before building any layer, then registers the
 * pooling and a two-layer gate, which forward applies in that order.
 */
#include "varnak/models/chanweight.h"

#include <torch/nn/modules/activation.h>
#include <torch/nn/modules/linear.h>

#include <stdexcept>
#include <string>

namespace varnak::models {
namespace {

int64_t hidden_width(int64_t channels, int64_t reduction) {
  // Must precede the division, which a zero would break. 40 channels at reduction 16 give 2 hidden
  // units; 8 channels give 0 and throw below.
  if (reduction < 1) {
    throw std::invalid_argument("SEBlock: reduction must be a positive integer, got " +
                                std::to_string(reduction));
  }
  const int64_t hidden = channels / reduction;
  if (hidden < 1) {
    throw std::invalid_argument(
        "SEBlock: the hidden width channels / reduction = " + std::to_string(channels) + " / " +
        std::to_string(reduction) + " rounds down to " + std::to_string(hidden) +
        "; it needs at least " + std::to_string(reduction) + " channels");
  }
  return hidden;
}

}  // namespace

SEBlockImpl::SEBlockImpl(int64_t channels, int64_t reduction) {
  namespace nn = torch::nn;
  const int64_t hidden = hidden_width(channels, reduction);
  pool = register_module("pool", nn::AdaptiveAvgPool2d(nn::AdaptiveAvgPool2dOptions(1)));
  nn::Sequential seq;
  seq->push_back(nn::Linear(channels, hidden));
  seq->push_back(nn::ReLU(nn::ReLUOptions().inplace(true)));
  seq->push_back(nn::Linear(hidden, channels));
  seq->push_back(nn::Sigmoid());
  fc = register_module("fc", seq);
}

torch::Tensor SEBlockImpl::forward(const torch::Tensor& x) {
  if (x.dim() != 4) {
    throw std::invalid_argument("SEBlock expects a 4-D input (B, C, H, W), got " +
                                std::to_string(x.dim()) + " dimensions");
  }
  const int64_t B = x.size(0), C = x.size(1);
  // Linear acts on the last axis, so the 1 x 1 spatial axes are dropped here and restored
  // afterwards for broadcasting over H and W.
  torch::Tensor y = pool->forward(x).view({B, C});
  y = fc->forward(y).view({B, C, 1, 1});
  return x * y;
}

}  // namespace varnak::models
