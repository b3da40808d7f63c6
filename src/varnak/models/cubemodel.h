// The segmentation network: continuum removal, 3-D spectral stack, squeeze-and-excitation,
// 2-D encoder and decoder.
#pragma once

#include <torch/arg.h>
#include <torch/nn/module.h>
#include <torch/nn/pimpl.h>
#include <torch/types.h>

#include "varnak/models/chanweight.h"
#include "varnak/models/downstack.h"
#include "varnak/models/upstack.h"
#include "varnak/models/voxelconv.h"
#include "varnak/preprocessing/hullnorm.h"

namespace varnak::models {

struct HyperspectralNetOptions {
  HyperspectralNetOptions(int64_t num_bands, int64_t num_classes)
      : num_bands_(num_bands), num_classes_(num_classes) {}

  // Bands C of the input cubes.
  TORCH_ARG(int64_t, num_bands);
  // Output channels K, class 0 included.
  TORCH_ARG(int64_t, num_classes);
  // Filters of every 3-D block.
  TORCH_ARG(int64_t, num_filters) = 8;
  // Number of 3-D blocks.
  TORCH_ARG(int64_t, num_blocks) = 3;
  // Width of the first encoder level; the decoder gets the same.
  TORCH_ARG(int64_t, base_filters) = 32;
  // Clamp switch of the continuum removal (no mixed precision).
  TORCH_ARG(bool, use_fp16) = false;
};

// Maps a batch of cubes (B, C, H, W) to raw per-pixel class scores (B, K, H, W).
// Children, in creation order: hullnorm, spectral_3d, chanweight, encoder, decoder. The
// channel count of the spectral stage, num_filters * num_bands, sizes chanweight and encoder.
class HyperspectralNetImpl : public torch::nn::Module {
 public:
  explicit HyperspectralNetImpl(const HyperspectralNetOptions& options);

  // x: any numeric (B, num_bands, H, W) with H, W >= 16. The input is converted to 32-bit
  // float and continuum-removed with CUDA autocast switched off; the later stages run under
  // the caller's autocast setting. Wrong rank, band count or a too small scene throw.
  torch::Tensor forward(const torch::Tensor& x);

  preprocessing::ContinuumRemoval hullnorm{nullptr};
  Spectral3DStack spectral_3d{nullptr};
  SEBlock chanweight{nullptr};
  Encoder2D encoder{nullptr};
  Decoder2D decoder{nullptr};
};
TORCH_MODULE(HyperspectralNet);

// Estimated peak memory, in bytes, of training a network of these widths with one optimiser
// step on a whole (num_bands, height, width) scene as one batch, on the CPU. It errs high: a
// default network on a 198 x 100 x 100 scene measured about 0.7 GiB at its peak, the estimate
// says 1.1 GiB.
int64_t training_peak_bytes(const HyperspectralNetOptions& options, int64_t height,
                            int64_t width);

// Estimated peak memory, in bytes, of one evaluation pass without gradients of a network of
// these widths on a whole (num_bands, height, width) scene, on the CPU. It errs high: a default
// network on a 198 x 100 x 100 scene measured about 0.3 GiB above what it started from, the
// estimate says 0.4 GiB.
int64_t forward_peak_bytes(const HyperspectralNetOptions& options, int64_t height, int64_t width);

}  // namespace varnak::models
