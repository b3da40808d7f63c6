#include "varnak/models/bandencoder.h"

#include <ATen/core/grad_mode.h>
#include <torch/nn/modules/activation.h>
#include <torch/nn/modules/batchnorm.h>
#include <torch/nn/modules/conv.h>
#include <torch/nn/modules/linear.h>
#include <torch/nn/modules/normalization.h>
#include <torch/nn/modules/pooling.h>

#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "varnak/utils/amp.h"

namespace varnak::models {
namespace {

namespace nn = torch::nn;

// Two "same"-padded convolutions over the bands, each normalised and followed by exact GELU.
nn::Sequential branch(int64_t filters, int64_t kernel) {
  // Keeps the band count for odd kernels: 7 pads 3, and C + 6 - 7 + 1 = C. An even kernel would
  // drop one band per convolution. The branches must agree in length to be concatenated.
  const int64_t padding = (kernel - 1) / 2;
  nn::Sequential seq;
  seq->push_back(nn::Conv1d(nn::Conv1dOptions(1, filters, kernel).padding(padding)));
  seq->push_back(nn::BatchNorm1d(filters));
  seq->push_back(nn::GELU());
  seq->push_back(nn::Conv1d(nn::Conv1dOptions(filters, filters, kernel).padding(padding)));
  seq->push_back(nn::BatchNorm1d(filters));
  seq->push_back(nn::GELU());
  return seq;
}

void require_rank(const torch::Tensor& x, int64_t rank, const char* what) {
  if (x.dim() != rank) {
    throw std::invalid_argument(std::string(what) + ", got a tensor with " +
                                std::to_string(x.dim()) + " dimensions");
  }
}

// The gate's first piece, the mean over the bands. The pass without gradients takes it branch by
// branch, which gives what it gives on the joined branches only for a piece that treats every
// channel on its own; a gate that begins with anything else is refused rather than computed
// otherwise than the tracked pass.
nn::AdaptiveAvgPool1dImpl& gate_band_mean(const nn::SequentialImpl& gate) {
  const std::shared_ptr<nn::Module> first = gate.is_empty() ? nullptr : gate.ptr(0);
  auto* mean = first ? first->as<nn::AdaptiveAvgPool1d>() : nullptr;
  if (!mean)
    throw std::logic_error(
        "SpectralSSM: the gate must begin with the mean over the bands (AdaptiveAvgPool1d), "
        "found " + (first ? first->name() : std::string("an empty gate")));
  return *mean;
}

}  // namespace

SpectralSSMImpl::SpectralSSMImpl(int64_t d_model, int64_t d_state)
    : SpectralSSMImpl(SpectralSSMOptions().d_model(d_model).d_state(d_state)) {}

SpectralSSMImpl::SpectralSSMImpl(const SpectralSSMOptions& options) : d_model(options.d_model()) {
  const int64_t filters = options.d_state();
  const int64_t total_filters = 3 * filters;
  narrow_branch = register_module("narrow_branch", branch(filters, 7));
  mid_branch = register_module("mid_branch", branch(filters, 15));
  wide_branch = register_module("wide_branch", branch(filters, 31));

  nn::Sequential gate;
  gate->push_back(nn::AdaptiveAvgPool1d(nn::AdaptiveAvgPool1dOptions(1)));
  gate->push_back(nn::Flatten());
  // With 16 filters per branch the gate narrows 48 channels to 24 and widens them again.
  gate->push_back(nn::Linear(total_filters, total_filters / 2));
  gate->push_back(nn::GELU());
  gate->push_back(nn::Linear(total_filters / 2, total_filters));
  gate->push_back(nn::Sigmoid());
  se_gate = register_module("se_gate", gate);

  nn::Sequential proj;
  proj->push_back(nn::Linear(total_filters, d_model));
  // Normalises each row by itself, unlike the batch norm in the branches, which mixes pixels of a
  // batch in training mode.
  proj->push_back(nn::LayerNorm(nn::LayerNormOptions({d_model})));
  out_proj = register_module("out_proj", proj);
}

torch::Tensor SpectralSSMImpl::forward(const torch::Tensor& x) {
  require_rank(x, 2, "SpectralSSM expects pixel spectra (N, C)");
  const torch::Tensor x_1d = x.unsqueeze(1);  // (N, 1, C)
  if (at::GradMode::is_enabled()) {
    // The branches' outputs live only until they are joined; the product keeps f_concat for
    // the backward pass.
    const torch::Tensor f_concat = torch::cat(
        {narrow_branch->forward(x_1d), mid_branch->forward(x_1d), wide_branch->forward(x_1d)},
        1);                                                             // (N, 3F, C)
    const torch::Tensor gate = se_gate->forward(f_concat);              // (N, 3F)
    return out_proj->forward((f_concat * gate.unsqueeze(-1)).mean(2));  // gate, then the mean
  }
  // Without gradients the same values without the joined (N, 3F, C) copy: the gate's channel
  // means are taken branch by branch, each branch's output is scaled by its share of the gate
  // in place, and only the per-channel means over the bands are joined.
  nn::AdaptiveAvgPool1dImpl& band_mean = gate_band_mean(*se_gate);
  std::vector<torch::Tensor> features;
  for (nn::Sequential* branch : {&narrow_branch, &mid_branch, &wide_branch})
    features.push_back((*branch)->forward(x_1d));  // (N, F, C)
  std::vector<torch::Tensor> pooled;
  for (const torch::Tensor& f : features) pooled.push_back(band_mean.forward(f));
  torch::Tensor gate = torch::cat(pooled, 1);  // (N, 3F, 1)
  for (auto layer = std::next(se_gate->begin()); layer != se_gate->end(); ++layer)
    gate = layer->forward(gate);
  std::vector<torch::Tensor> means;
  int64_t channel = 0;
  for (torch::Tensor& f : features) {
    f.mul_(gate.narrow(1, channel, f.size(1)).unsqueeze(-1));
    channel += f.size(1);
    means.push_back(f.mean(2));
    f = torch::Tensor();
  }
  return out_proj->forward(torch::cat(means, 1));
}

SpectralSSMEncoderImpl::SpectralSSMEncoderImpl(const SpectralSSMEncoderOptions& options)
    : d_model(options.d_model()) {
  continuum = register_module("continuum", preprocessing::ContinuumRemoval(options.use_fp16()));
  ssm = register_module("ssm", SpectralSSM(SpectralSSMOptions()
                                               .d_model(options.d_model())
                                               .d_state(options.d_state())));
}

torch::Tensor SpectralSSMEncoderImpl::forward(const torch::Tensor& x) {
  require_rank(x, 4, "SpectralSSMEncoder expects a 4-D input (B, C, H, W)");
  const int64_t B = x.size(0), C = x.size(1), H = x.size(2), W = x.size(3);
  torch::Tensor cube;
  {
    // Continuum removal always in full precision, whatever the caller's autocast says.
    utils::AutocastGuard full_precision(false);
    // Switching autocast off does not convert input that is already half precision or integer,
    // hence the explicit cast. The inner scope ends the guard before ssm runs.
    cube = continuum(x.to(torch::kFloat));
  }
  // Bands must move last before the reshape, or a row would mix values of different pixels. Pixel
  // (b, h, w) becomes row (b * H + h) * W + w; the final reshape relies on that same order.
  torch::Tensor pixels = cube.permute({0, 2, 3, 1}).reshape({B * H * W, C});
  torch::Tensor fingerprints = ssm(pixels);
  return fingerprints.reshape({B, H, W, d_model}).permute({0, 3, 1, 2});
}

int64_t encoder_peak_bytes(const SpectralSSMEncoderOptions& options, int64_t num_bands,
                           int64_t pixels) {
  // Per spectrum and band: the three branches' outputs (3F values), the last branch's
  // convolution input, work buffer and output beside them (measured together at about twice
  // the outputs; counted as three times), and the continuum removal's spectra and quotient.
  const double per_band = 9.0 * static_cast<double>(options.d_state()) + 4.0;
  return static_cast<int64_t>(4.0 * per_band * static_cast<double>(num_bands) *
                              static_cast<double>(pixels)) +
         (int64_t{16} << 20);
}

}  // namespace varnak::models
