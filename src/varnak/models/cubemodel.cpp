#include "varnak/models/cubemodel.h"

#include "varnak/utils/amp.h"

#include <algorithm>

namespace varnak::models {

HyperspectralNetImpl::HyperspectralNetImpl(const HyperspectralNetOptions& options) {
  const auto& o = options;
  hullnorm = register_module("hullnorm", preprocessing::ContinuumRemoval(o.use_fp16()));
  spectral_3d = register_module(
      "spectral_3d", Spectral3DStack(o.num_bands(), o.num_filters(), o.num_blocks()));
  const int64_t spectral_out = spectral_3d->out_channels;
  chanweight = register_module("chanweight", SEBlock(spectral_out));
  encoder = register_module("encoder", Encoder2D(spectral_out, o.base_filters()));
  decoder = register_module("decoder", Decoder2D(o.num_classes(), o.base_filters()));
}

torch::Tensor HyperspectralNetImpl::forward(const torch::Tensor& x) {
  torch::Tensor h;
  {
    // Continuum removal always in full precision, whatever the caller's autocast says.
    utils::AutocastGuard full_precision(false);
    h = hullnorm(x.to(torch::kFloat));
  }
  h = spectral_3d(h);
  h = chanweight(h);
  auto [b, skips] = encoder(h);
  return decoder(b, skips);
}

int64_t training_peak_bytes(const HyperspectralNetOptions& options, int64_t height,
                            int64_t width) {
  // Dominated by the spectral features: num_filters (bands, height, width) volumes per 3-D
  // block kept for the backward pass (convolution output, normalisation and activation), plus
  // the gradients and work buffers of the block being differentiated.
  const double area = static_cast<double>(height) * static_cast<double>(width);
  const double volume = static_cast<double>(options.num_bands()) * area;
  const double spectral = volume * static_cast<double>(options.num_filters()) *
                          (3.0 * static_cast<double>(std::max<int64_t>(options.num_blocks(), 0)) +
                           6.0);
  const double planar = area * static_cast<double>(options.base_filters()) * 64.0;
  return static_cast<int64_t>(4.0 * (spectral + planar)) + (int64_t{64} << 20);
}

int64_t forward_peak_bytes(const HyperspectralNetOptions& options, int64_t height, int64_t width) {
  // The spectral features again, now only those alive at once: a block's input, its
  // convolution output and its normalisation, and the volume the 2-D stages start from.
  const double area = static_cast<double>(height) * static_cast<double>(width);
  const double volume = static_cast<double>(options.num_bands()) * area;
  const double spectral = volume * static_cast<double>(options.num_filters()) *
                          (static_cast<double>(std::max<int64_t>(options.num_blocks(), 0)) + 2.0);
  const double planar = area * static_cast<double>(options.base_filters()) * 16.0;
  return static_cast<int64_t>(4.0 * (spectral + planar)) + (int64_t{64} << 20);
}

}  // namespace varnak::models
