#include "varnak/models/convblock.h"

#include <torch/nn/modules/activation.h>
#include <torch/nn/modules/batchnorm.h>
#include <torch/nn/modules/conv.h>
#include <torch/nn/modules/dropout.h>

namespace varnak::models {

ConvBlockImpl::ConvBlockImpl(int64_t in_channels, int64_t out_channels, double dropout) {
  namespace nn = torch::nn;
  // One layer per statement: the initial weights depend on the order of construction.
  nn::Sequential seq;
  seq->push_back(nn::Conv2d(nn::Conv2dOptions(in_channels, out_channels, 3).padding(1)));
  seq->push_back(nn::BatchNorm2d(out_channels));
  seq->push_back(nn::ReLU(nn::ReLUOptions().inplace(true)));
  seq->push_back(nn::Dropout2d(nn::Dropout2dOptions(dropout)));
  seq->push_back(nn::Conv2d(nn::Conv2dOptions(out_channels, out_channels, 3).padding(1)));
  seq->push_back(nn::BatchNorm2d(out_channels));
  seq->push_back(nn::ReLU(nn::ReLUOptions().inplace(true)));
  block = register_module("block", seq);
}

torch::Tensor ConvBlockImpl::forward(const torch::Tensor& x) { return block->forward(x); }

}  // namespace varnak::models
