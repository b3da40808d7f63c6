// Per-pixel spectral encoder: multi-scale 1-D convolutions over the bands, a channel gate and
// a projection to a fingerprint of fixed width.
#pragma once

#include <torch/arg.h>
#include <torch/nn/module.h>
#include <torch/nn/modules/container/sequential.h>
#include <torch/nn/pimpl.h>
#include <torch/types.h>

#include "varnak/preprocessing/hullnorm.h"

namespace varnak::models {

struct SpectralSSMOptions {
  // Fingerprint width.
  TORCH_ARG(int64_t, d_model) = 64;
  // Filters F of each of the three branches.
  TORCH_ARG(int64_t, d_state) = 16;
};

// Maps pixel spectra (N, C) to fingerprints (N, d_model). Attributes, in creation order:
// narrow_branch, mid_branch, wide_branch (Conv1d -> BatchNorm1d -> GELU, twice, kernels 7, 15
// and 31 with "same" padding), se_gate (mean over bands -> Flatten -> Linear(T, T/2) -> GELU ->
// Linear(T/2, T) -> Sigmoid, T = 3F) and out_proj (Linear(T, d_model) -> LayerNorm).
// No recurrence: all band positions are computed at once.
class SpectralSSMImpl : public torch::nn::Module {
 public:
  explicit SpectralSSMImpl(const SpectralSSMOptions& options = {});
  SpectralSSMImpl(int64_t d_model, int64_t d_state = 16);

  // x: floating (N, C) -> (N, d_model). Throws std::invalid_argument when x is not 2-D. Without
  // gradients the gate's mean over the bands is taken branch by branch, with the same values;
  // there a gate that does not begin with that mean (AdaptiveAvgPool1d) throws
  // std::logic_error.
  torch::Tensor forward(const torch::Tensor& x);

  int64_t d_model;
  torch::nn::Sequential narrow_branch{nullptr};
  torch::nn::Sequential mid_branch{nullptr};
  torch::nn::Sequential wide_branch{nullptr};
  torch::nn::Sequential se_gate{nullptr};
  torch::nn::Sequential out_proj{nullptr};
};
TORCH_MODULE(SpectralSSM);

struct SpectralSSMEncoderOptions {
  // Fingerprint width, handed to SpectralSSM.
  TORCH_ARG(int64_t, d_model) = 64;
  // Filters per branch, handed to SpectralSSM.
  TORCH_ARG(int64_t, d_state) = 16;
  // Clamp switch of the continuum removal (no mixed precision).
  TORCH_ARG(bool, use_fp16) = false;
};

// Continuum removal, then SpectralSSM on every pixel: (B, C, H, W) -> (B, d_model, H, W).
// Children, in creation order: continuum, ssm. No layer mixes neighbouring pixels, so in
// evaluation mode a pixel's fingerprint does not depend on what else is in the batch.
class SpectralSSMEncoderImpl : public torch::nn::Module {
 public:
  explicit SpectralSSMEncoderImpl(const SpectralSSMEncoderOptions& options = {});

  // x: any numeric (B, C, H, W); converted to 32-bit float and continuum-removed with CUDA
  // autocast off, then encoded under the caller's autocast setting. The result is a permuted
  // view in (B, H, W, d_model) memory order. Throws std::invalid_argument when x is not 4-D.
  torch::Tensor forward(const torch::Tensor& x);

  preprocessing::ContinuumRemoval continuum{nullptr};
  SpectralSSM ssm{nullptr};
  int64_t d_model;
};
TORCH_MODULE(SpectralSSMEncoder);

// Estimated peak memory, in bytes, of one pass of an encoder of these sizes over `pixels`
// spectra of `num_bands` bands, without gradients, on the CPU. It errs high: a default encoder
// on 3,200 spectra of 198 bands measured about 0.24 GiB above what it started from, the
// estimate says 0.36 GiB.
int64_t encoder_peak_bytes(const SpectralSSMEncoderOptions& options, int64_t num_bands,
                           int64_t pixels);

}  // namespace varnak::models
