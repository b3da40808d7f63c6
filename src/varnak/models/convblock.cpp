/*
 * Builds the two-convolution block and its channel dropout, whose random source can be replaced
 * per thread. The shared state is a thread-local optional generator: DropoutGeneratorGuard swaps
 * one in and restores the former on destruction, and ChannelDropoutImpl::forward looks it up on
 * each call, so models need no generator argument. While the slot is empty, forward uses the
 * library's own dropout.
 */
#include "varnak/models/convblock.h"

#include <torch/nn/functional/dropout.h>
#include <torch/nn/modules/activation.h>
#include <torch/nn/modules/batchnorm.h>
#include <torch/nn/modules/conv.h>

#include <ostream>
#include <utility>
#include <vector>

namespace varnak::models {
namespace {

// Returns a reference so the guard can replace the content. Each new thread starts with an empty
// slot, so a guard does not reach worker threads started under it.
std::optional<at::Generator>& thread_dropout_generator() {
  thread_local std::optional<at::Generator> generator;
  return generator;
}

}  // namespace

ChannelDropoutImpl::ChannelDropoutImpl(const torch::nn::Dropout2dOptions& options_)
    : options(options_) {
  ChannelDropoutImpl::reset();
}

void ChannelDropoutImpl::reset() {
  // Phrased as what must hold, so a NaN probability fails too. Cloning calls reset as well and
  // repeats the check.
  TORCH_CHECK(options.p() >= 0. && options.p() <= 1.,
              "dropout probability has to be between 0 and 1, but got ", options.p());
}

void ChannelDropoutImpl::pretty_print(std::ostream& stream) const {
  stream << "torch::nn::Dropout2d(p=" << options.p() << ", inplace=" << std::boolalpha
         << options.inplace() << ")";
}

torch::Tensor ChannelDropoutImpl::forward(torch::Tensor input) {
  const std::optional<at::Generator>& generator = thread_dropout_generator();
  if (!generator) {
    return torch::nn::functional::detail::dropout2d(input, options.p(), is_training(),
                                                    options.inplace());
  }
  // The steps of ATen's feature dropout, with the mask drawn from the thread's generator.
  const double p = options.p();
  // Returns before any draw, so evaluation mode or p = 0 leaves the generator's state untouched.
  if (p == 0 || !is_training() || input.numel() == 0) return input;
  TORCH_CHECK(input.dim() == 3 || input.dim() == 4,
              "ChannelDropout: expected a 3-D or 4-D input, got ", input.dim(), " dimensions");
  const bool batched = input.dim() == 4;
  torch::Tensor x = batched ? input : input.unsqueeze(0);
  torch::Tensor result;
  // Handled apart because 1 - p is 0 here and the division below would produce NaN; nothing is
  // drawn.
  if (p == 1) {
    result = options.inplace() ? x.mul_(torch::zeros({}, x.options()))
                               : x.mul(torch::zeros({}, x.options()));
  } else {
    std::vector<int64_t> sizes{x.size(0), x.size(1)};
    // An input of (8, 32, 16, 16) gets a mask of (8, 32, 1, 1): one draw per channel and image,
    // broadcast over all its pixels.
    sizes.resize(static_cast<size_t>(x.dim()), 1);
    torch::Tensor noise = x.new_empty(sizes);
    noise.bernoulli_(1 - p, *generator);
    // Kept channels are scaled up to preserve the expected value: at p = 0.3 the mask holds 0 or 1
    // / 0.7, about 1.43.
    noise.div_(1 - p);
    result = options.inplace() ? x.mul_(noise) : x.mul(noise);
  }
  return batched ? result : result.squeeze(0);
}

DropoutGeneratorGuard::DropoutGeneratorGuard(at::Generator generator)
    : previous_(std::exchange(thread_dropout_generator(), std::move(generator))) {}

DropoutGeneratorGuard::~DropoutGeneratorGuard() {
  // Guards on one thread must end in reverse order of creation, or an older generator would be put
  // back over a newer one.
  thread_dropout_generator() = std::move(previous_);
}

ConvBlockImpl::ConvBlockImpl(int64_t in_channels, int64_t out_channels, double dropout) {
  namespace nn = torch::nn;
  // One layer per statement: the initial weights depend on the order of construction.
  nn::Sequential seq;
  seq->push_back(nn::Conv2d(nn::Conv2dOptions(in_channels, out_channels, 3).padding(1)));
  seq->push_back(nn::BatchNorm2d(out_channels));
  seq->push_back(nn::ReLU(nn::ReLUOptions().inplace(true)));
  // Positions are part of the parameter names: 0, 1, 4 and 5 hold tensors, so adding or removing a
  // layer here would rename the later ones and break the match with saved weights.
  seq->push_back(ChannelDropout(nn::Dropout2dOptions(dropout)));
  seq->push_back(nn::Conv2d(nn::Conv2dOptions(out_channels, out_channels, 3).padding(1)));
  seq->push_back(nn::BatchNorm2d(out_channels));
  seq->push_back(nn::ReLU(nn::ReLUOptions().inplace(true)));
  block = register_module("block", seq);
}

torch::Tensor ConvBlockImpl::forward(const torch::Tensor& x) { return block->forward(x); }

}  // namespace varnak::models
