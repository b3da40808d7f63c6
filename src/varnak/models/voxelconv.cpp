#include "varnak/models/voxelconv.h"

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

// A 3-D convolution (stride 1, padding kernel/2) written as a 2-D one. The volume is kept
// band-major, (N, D, C, H, W); for every output band position the kd input bands of its
// window are laid side by side as kd * C channels (offset-major, zero bands past either end),
// the bands go into the batch, and the Conv3d weight (O, C, kd, kh, kw) read as
// (O, kd * C, kh, kw) convolves rows and columns. LibTorch's 2-D kernels handle this shape far
// better than its 3-D ones handle a handful of channels, above all in the backward pass (the
// weight and input gradients of an 8-to-8 conv3d cost several times its forward pass).
//
// Only a volume with one input channel (where conv3d falls to its slow reference path) goes
// through the windows, forward and backward; the windows are then kd times that one channel,
// and they are built again in the backward pass from the saved input rather than kept. A volume
// with several channels stays with conv3d both ways (only its band-major layout is ours): its
// windows would cost kd times a multi-channel volume, twice, for little gain.

struct BandGeometry {
  int64_t n, d, c, h, w;  // input volume (band-major)
  int64_t kd, kh, kw;     // kernel
  int64_t pd;             // band padding
  int64_t d_out;          // output band positions

  BandGeometry(const torch::Tensor& x, const torch::Tensor& weight)
      : n(x.size(0)), d(x.size(1)), c(x.size(2)), h(x.size(3)), w(x.size(4)),
        kd(weight.size(2)), kh(weight.size(3)), kw(weight.size(4)), pd(kd / 2),
        d_out(d + 2 * pd - kd + 1) {}

  // For window offset k, the output band positions [lo, hi) whose input band j + k - pd exists.
  int64_t lo(int64_t k) const { return std::min(d_out, std::max<int64_t>(0, pd - k)); }
  int64_t hi(int64_t k) const { return std::max(lo(k), std::min(d_out, d + pd - k)); }

  std::vector<int64_t> padding2d() const { return {kh / 2, kw / 2}; }
};

// (N, D, C, H, W) -> (N * D', kd * C, H, W), in one pass over the windows.
torch::Tensor band_windows(const torch::Tensor& x, const BandGeometry& g) {
  torch::Tensor windows = torch::empty({g.n, g.d_out, g.kd, g.c, g.h, g.w}, x.options());
  for (int64_t k = 0; k < g.kd; ++k) {
    torch::Tensor slot = windows.select(2, k);
    const int64_t lo = g.lo(k), hi = g.hi(k);
    if (lo > 0) slot.narrow(1, 0, lo).zero_();
    if (hi > lo) slot.narrow(1, lo, hi - lo).copy_(x.narrow(1, lo + k - g.pd, hi - lo));
    if (hi < g.d_out) slot.narrow(1, hi, g.d_out - hi).zero_();
  }
  return windows.view({g.n * g.d_out, g.kd * g.c, g.h, g.w});
}

// The gradient of band_windows: every window slot adds back onto the band it was copied from.
torch::Tensor fold_band_windows(const torch::Tensor& grad_windows, const BandGeometry& g) {
  const torch::Tensor slots = grad_windows.view({g.n, g.d_out, g.kd, g.c, g.h, g.w});
  torch::Tensor grad = torch::zeros({g.n, g.d, g.c, g.h, g.w}, grad_windows.options());
  for (int64_t k = 0; k < g.kd; ++k) {
    const int64_t lo = g.lo(k), hi = g.hi(k);
    if (hi > lo) {
      grad.narrow(1, lo + k - g.pd, hi - lo).add_(slots.select(2, k).narrow(1, lo, hi - lo));
    }
  }
  return grad;
}

// (O, C, kd, kh, kw) -> (O, kd * C, kh, kw), offset-major like the windows.
torch::Tensor weight_2d(const torch::Tensor& weight) {
  return weight.permute({0, 2, 1, 3, 4})
      .reshape({weight.size(0), weight.size(2) * weight.size(1), weight.size(3), weight.size(4)});
}

class BandConv : public torch::autograd::Function<BandConv> {
 public:
  // x (N, D, C, H, W) contiguous -> (N, D', O, H', W') contiguous.
  static torch::Tensor forward(torch::autograd::AutogradContext* ctx, const torch::Tensor& x,
                               const torch::Tensor& weight, const torch::Tensor& bias) {
    const BandGeometry g(x, weight);
    ctx->save_for_backward({x, weight});
    ctx->saved_data["bias"] = bias.defined();
    torch::Tensor y;
    if (g.c > 1) {
      y = at::convolution(x.permute({0, 2, 1, 3, 4}).contiguous(), weight, bias, {1, 1, 1},
                          {g.pd, g.kh / 2, g.kw / 2}, {1, 1, 1}, false, {0, 0, 0}, 1);
      return y.permute({0, 2, 1, 3, 4}).contiguous();
    }
    y = at::convolution(band_windows(x, g), weight_2d(weight), bias, {1, 1}, g.padding2d(),
                        {1, 1}, false, {0, 0}, 1);
    return y.view({g.n, g.d_out, y.size(1), y.size(2), y.size(3)});
  }

  static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                 torch::autograd::variable_list grads) {
    const auto saved = ctx->get_saved_variables();
    const torch::Tensor& x = saved[0];
    const torch::Tensor& weight = saved[1];
    const BandGeometry g(x, weight);
    const bool has_bias = ctx->saved_data["bias"].toBool();
    const std::array<bool, 3> mask = {ctx->needs_input_grad(0), ctx->needs_input_grad(1),
                                      has_bias && ctx->needs_input_grad(2)};
    const torch::Tensor grad_y = grads[0].contiguous();
    if (g.c > 1) {
      // Many input channels: LibTorch's own conv3d gradients. The windows would hold kd times
      // the input volume twice over (about 0.9 GB per layer on a 100 x 100 x 198 scene) for
      // little gain.
      auto [grad_x3, grad_weight, grad_bias] = at::convolution_backward(
          grad_y.permute({0, 2, 1, 3, 4}).contiguous(), x.permute({0, 2, 1, 3, 4}).contiguous(),
          weight, std::vector<int64_t>{weight.size(0)}, {1, 1, 1},
          {g.pd, g.kh / 2, g.kw / 2}, {1, 1, 1}, false, {0, 0, 0}, 1, mask);
      torch::Tensor grad_x;
      if (mask[0]) grad_x = grad_x3.permute({0, 2, 1, 3, 4}).contiguous();
      return {grad_x, mask[1] ? grad_weight : torch::Tensor(),
              mask[2] ? grad_bias : torch::Tensor()};
    }
    const torch::Tensor grad_2d =
        grad_y.view({g.n * g.d_out, grad_y.size(2), grad_y.size(3), grad_y.size(4)});
    const torch::Tensor w2 = weight_2d(weight);
    auto [grad_windows, grad_w2, grad_bias] = at::convolution_backward(
        grad_2d, band_windows(x, g), w2, std::vector<int64_t>{weight.size(0)}, {1, 1},
        g.padding2d(), {1, 1}, false, {0, 0}, 1, mask);
    torch::Tensor grad_x, grad_weight;
    if (mask[0]) grad_x = fold_band_windows(grad_windows, g);
    if (mask[1]) {
      grad_weight = grad_w2.view({weight.size(0), g.kd, g.c, g.kh, g.kw})
                        .permute({0, 2, 1, 3, 4})
                        .contiguous();
    }
    return {grad_x, grad_weight, mask[2] ? grad_bias : torch::Tensor()};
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
