#include "varnak/preprocessing/hullnorm.h"

#include <ATen/ATen.h>
#include <ATen/core/grad_mode.h>

#include <stdexcept>
#include <string>

namespace varnak::preprocessing {

ContinuumRemovalImpl::ContinuumRemovalImpl(bool use_fp16) : use_fp16(use_fp16) {}

torch::Tensor ContinuumRemovalImpl::forward(torch::Tensor x) {
  if (use_fp16) x = x.clamp_min(1e-6);
  if (x.dim() != 4) {
    throw std::invalid_argument("ContinuumRemoval expects a 4-D input (B, C, H, W), got " +
                                std::to_string(x.dim()) + " dimensions");
  }
  const int64_t B = x.size(0), C = x.size(1), H = x.size(2), W = x.size(3);

  // Pixel matrix: one row per pixel in (batch, row, column) order, bands along the row.
  torch::Tensor spectra = x.permute({0, 2, 3, 1}).reshape({B * H * W, C});
  torch::Tensor band_indices =
      torch::linspace(0, 1, C, torch::TensorOptions().device(x.device())).unsqueeze(0);
  torch::Tensor spec_min = std::get<0>(spectra.min(/*dim=*/1, /*keepdim=*/true));
  torch::Tensor spec_max = std::get<0>(spectra.max(/*dim=*/1, /*keepdim=*/true));
  torch::Tensor removed;
  if (at::GradMode::is_enabled() && x.requires_grad()) {
    const torch::Tensor continuum = spec_min + (spec_max - spec_min) * band_indices;
    removed = spectra / (continuum + 1e-8);
  } else {
    // Nothing to differentiate: the same values in one (B*H*W, C) buffer beside the spectra,
    // the line, then the line plus 1e-8, then the quotient.
    removed = (spec_max - spec_min) * band_indices;
    removed.add_(spec_min).add_(1e-8);
    at::div_out(removed, spectra, removed);
  }
  return removed.reshape({B, H, W, C}).permute({0, 3, 1, 2});
}

}  // namespace varnak::preprocessing
