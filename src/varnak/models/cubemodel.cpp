#include "varnak/models/cubemodel.h"

#include "varnak/utils/amp.h"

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

}  // namespace varnak::models
