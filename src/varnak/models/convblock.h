// The two-convolution block of the 2-D encoder and decoder.
#pragma once

#include <ATen/core/Generator.h>
#include <torch/nn/cloneable.h>
#include <torch/nn/module.h>
#include <torch/nn/modules/container/sequential.h>
#include <torch/nn/options/dropout.h>
#include <torch/nn/pimpl.h>
#include <torch/types.h>

#include <optional>

namespace varnak::models {

// Channel dropout (as torch::nn::Dropout2d: whole channels of a (B, C, H, W) batch zeroed with
// probability p in training, the others scaled by 1 / (1 - p)) that draws its masks from the
// generator installed on the calling thread by a DropoutGeneratorGuard, or from the tensor
// library's default generator when there is none; the draws are the same either way, so a
// generator holding the default one's state gives the same masks. Holds no tensors.
class ChannelDropoutImpl : public torch::nn::Cloneable<ChannelDropoutImpl> {
 public:
  explicit ChannelDropoutImpl(const torch::nn::Dropout2dOptions& options_ = {});

  void reset() override;
  void pretty_print(std::ostream& stream) const override;
  torch::Tensor forward(torch::Tensor input);

  torch::nn::Dropout2dOptions options;
};
TORCH_MODULE(ChannelDropout);

// While alive, channel dropout on the calling thread draws from `generator` (a CPU generator
// for CPU tensors); other threads are not affected. Nest innermost first on one thread.
class DropoutGeneratorGuard {
 public:
  explicit DropoutGeneratorGuard(at::Generator generator);
  ~DropoutGeneratorGuard();
  DropoutGeneratorGuard(const DropoutGeneratorGuard&) = delete;
  DropoutGeneratorGuard& operator=(const DropoutGeneratorGuard&) = delete;

 private:
  std::optional<at::Generator> previous_;
};

// Conv3x3 -> BatchNorm -> ReLU -> ChannelDropout -> Conv3x3 -> BatchNorm -> ReLU, all in the one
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
