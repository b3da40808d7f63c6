#include "varnak/models/voxelconv.h"

#include "varnak/models/voxelkernel.h"

#include <ATen/autocast_mode.h>
#include <torch/autograd.h>
#include <torch/nn/modules/activation.h>
#include <torch/nn/modules/batchnorm.h>
#include <torch/nn/modules/conv.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>

namespace varnak::models {

namespace {

std::atomic<bool> reference_forced{false};

// A 3-D convolution (stride 1, padding kernel/2) on a band-major volume (N, D, C, H, W). With
// odd kernel extents on a CPU that has AVX2 and FMA, the forward pass and both gradients run
// the direct kernels of voxelkernel.h; otherwise LibTorch's conv3d runs on the channel-major
// view of the same volume.
class BandConv : public torch::autograd::Function<BandConv> {
 public:
  // x (N, D, C, H, W) contiguous -> (N, D', O, H', W') contiguous.
  static torch::Tensor forward(torch::autograd::AutogradContext* ctx, const torch::Tensor& x,
                               const torch::Tensor& weight, const torch::Tensor& bias) {
    ctx->save_for_backward({x, weight});
    ctx->saved_data["bias"] = bias.defined();
    if (voxel::kernels_take(weight)) return voxel::conv_forward(x, weight, bias);
    const torch::Tensor y = at::convolution(x.transpose(1, 2).contiguous(), weight, bias,
                                            {1, 1, 1}, padding(weight), {1, 1, 1}, false,
                                            {0, 0, 0}, 1);
    return y.transpose(1, 2).contiguous();
  }

  static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                 torch::autograd::variable_list grads) {
    const auto saved = ctx->get_saved_variables();
    const torch::Tensor& x = saved[0];
    const torch::Tensor& weight = saved[1];
    const bool has_bias = ctx->saved_data["bias"].toBool();
    const std::array<bool, 3> mask = {ctx->needs_input_grad(0), ctx->needs_input_grad(1),
                                      has_bias && ctx->needs_input_grad(2)};
    const torch::Tensor grad_y = grads[0].contiguous();
    torch::Tensor grad_x, grad_weight, grad_bias;
    if (voxel::kernels_take(weight)) {
      if (mask[0]) grad_x = voxel::conv_input_grad(grad_y, weight);
      if (mask[1] || mask[2]) {
        auto [gw, gb] = voxel::conv_param_grads(grad_y, x, weight, mask[1], mask[2]);
        grad_weight = gw;
        grad_bias = gb;
      }
    } else {
      auto [gx, gw, gb] = at::convolution_backward(
          grad_y.transpose(1, 2).contiguous(), x.transpose(1, 2).contiguous(), weight,
          std::vector<int64_t>{weight.size(0)}, {1, 1, 1}, padding(weight), {1, 1, 1}, false,
          {0, 0, 0}, 1, mask);
      if (mask[0]) grad_x = gx.transpose(1, 2).contiguous();
      grad_weight = gw;
      grad_bias = gb;
    }
    return {grad_x, mask[1] ? grad_weight : torch::Tensor(),
            mask[2] ? grad_bias : torch::Tensor()};
  }

 private:
  static std::vector<int64_t> padding(const torch::Tensor& weight) {
    return {weight.size(2) / 2, weight.size(3) / 2, weight.size(4) / 2};
  }
};

bool fast_tensor(const torch::Tensor& t) {
  return t.defined() && t.device().is_cpu() && t.scalar_type() == torch::kFloat &&
         t.layout() == torch::kStrided;
}

}  // namespace

void force_reference_voxel_conv(bool force) { reference_forced = force; }
bool reference_voxel_conv_forced() { return reference_forced; }

Single3DBlockImpl::Single3DBlockImpl(int64_t in_filters, int64_t out_filters,
                                     Kernel3d kernel_size) {
  namespace nn = torch::nn;
  const Kernel3d padding = {kernel_size[0] / 2, kernel_size[1] / 2, kernel_size[2] / 2};
  nn::Sequential seq;
  seq->push_back(nn::Conv3d(nn::Conv3dOptions(in_filters, out_filters, kernel_size)
                                .padding(torch::ExpandingArray<3>(padding))));
  seq->push_back(nn::BatchNorm3d(out_filters));
  seq->push_back(nn::ReLU(nn::ReLUOptions().inplace(true)));
  block = register_module("block", seq);
}

bool Single3DBlockImpl::uses_band_path(const torch::Tensor& x) const {
  const auto& conv = *block->ptr(0)->as<torch::nn::Conv3dImpl>();
  return !reference_forced && fast_tensor(x) && fast_tensor(conv.weight) &&
         (!conv.bias.defined() || fast_tensor(conv.bias)) && !at::autocast::is_cpu_enabled() &&
         x.numel() > 0;
}

torch::Tensor Single3DBlockImpl::forward(const torch::Tensor& x) {
  const auto& conv = *block->ptr(0)->as<torch::nn::Conv3dImpl>();
  // Anything the band-major computation does not take (and every malformed input, for
  // LibTorch's own error) goes through the modules as they stand.
  if (x.dim() != 5 || x.size(1) != conv.weight.size(1) || !uses_band_path(x)) {
    return block->forward(x);
  }
  return forward_band_major(x.transpose(1, 2).contiguous()).transpose(1, 2).contiguous();
}

torch::Tensor Single3DBlockImpl::forward_band_major(const torch::Tensor& x) {
  auto& conv = *block->ptr(0)->as<torch::nn::Conv3dImpl>();
  torch::Tensor y = BandConv::apply(x, conv.weight, conv.bias);  // (N, D', O, H', W')
  const auto sizes = y.sizes().vec();
  // Per-channel statistics over the same N * D' * H' * W' values as in the (N, O, D', H', W')
  // layout: the band positions are folded into the batch, a unit axis keeps the input 5-D.
  y = y.view({sizes[0] * sizes[1], sizes[2], sizes[3], sizes[4], 1});
  y = block->ptr(1)->as<torch::nn::BatchNorm3dImpl>()->forward(y);
  y = block->ptr(2)->as<torch::nn::ReLUImpl>()->forward(y);
  return y.view(sizes);
}

Spectral3DStackImpl::Spectral3DStackImpl(int64_t num_bands, int64_t num_filters,
                                         int64_t num_blocks, Kernel3d kernel_size) {
  torch::nn::Sequential seq;
  int64_t in_filters = 1;
  for (int64_t i = 0; i < num_blocks; ++i) {
    seq->push_back(Single3DBlock(in_filters, num_filters, kernel_size));
    in_filters = num_filters;
  }
  stack = register_module("stack", seq);
  out_channels = num_filters * num_bands;
}

torch::Tensor Spectral3DStackImpl::forward(const torch::Tensor& x) {
  if (x.dim() != 4) {
    throw std::invalid_argument("Spectral3DStack expects a 4-D input (B, C, H, W), got " +
                                std::to_string(x.dim()) + " dimensions");
  }
  if (!stack->is_empty() && stack->ptr(0)->as<Single3DBlockImpl>()->uses_band_path(x)) {
    // Band-major from the first block to the last: (B, C, H, W) is already (B, C, 1, H, W).
    torch::Tensor y = x.unsqueeze(2).contiguous();
    for (size_t i = 0; i < stack->size(); ++i) {
      y = stack->ptr(i)->as<Single3DBlockImpl>()->forward_band_major(y);
    }
    // (B, D', F, H', W') -> filter-major channels f * D' + c.
    return y.transpose(1, 2).reshape({y.size(0), y.size(2) * y.size(1), y.size(3), y.size(4)});
  }
  torch::Tensor y = x.unsqueeze(1);  // (B, 1, C, H, W): bands become the depth axis
  // An empty stack passes its input on, as an empty sequential container does in PyTorch.
  if (!stack->is_empty()) y = stack->forward(y);
  // Lengths from the result (an even kernel extent lengthens its axis), no reordering.
  return y.reshape({y.size(0), y.size(1) * y.size(2), y.size(3), y.size(4)});
}

}  // namespace varnak::models
