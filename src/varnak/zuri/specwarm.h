// Pre-training of the spectral encoder on single-pixel spectra, with a temporary linear head that
// is dropped afterwards, and the encoder weights file (default "specwarmed.pt").
#pragma once

#include "varnak/models/bandencoder.h"

#include <torch/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace varnak::zuri {

struct PretrainSSMOptions {
  int64_t d_model = 64;                // fingerprint width, also the head's input width
  int64_t d_state = 16;                // encoder filters per branch
  std::optional<int64_t> num_classes;  // head outputs; none: largest value of `labels` + 1
  int64_t epochs = 300;
  double lr = 0.001;
  int64_t batch_size = 512;            // mini-batch size for training and validation
  std::string device = "cuda";         // device of the encoder, the head and every batch
  std::string save_path = "specwarmed.pt";
};

// Trains a fresh SpectralSSMEncoder(d_model, d_state) jointly with a temporary
// Linear(d_model, num_classes) head on the spectra of `data` (float (C, H, W)) at `train_coords`
// (int64 (N, 2) of (row, column)) against `labels` (integer (H, W)) at the same pixels: AdamW
// (weight decay 1e-4) over shuffled mini-batches drawn with torch::randperm from the global
// generator, and every tenth epoch the validation accuracy at `val_coords`, which drives a
// plateau scheduler ("max", patience 20, factor 0.5, min_lr 1e-5) and keeps a CPU copy of the
// encoder's state whenever it is strictly higher than before. Loads the kept state (the final
// one when no validation scored above 0.0), writes it atomically to `save_path` as a weight file
// that `torch.load(path, weights_only=True)` reads (keys under "ssm.", no head), prints its
// header, settings, one line per validation epoch and a closing line, and returns the encoder on
// `device` in the mode that the last epoch left.
//
// Bad input throws std::invalid_argument before anything is built or written: no training pixel,
// coordinates that are not (N, 2) integers inside the scene, labels at the coordinates outside
// 0 .. num_classes - 1, a label map that does not match the cube, batch_size, d_model or d_state
// below 1. When there is no validation pixel, the validation epochs are skipped (one line says
// so) and the final weights are kept. A save_path that cannot be written throws
// std::runtime_error after training and leaves any file there untouched.
models::SpectralSSMEncoder pretrain_ssm(const torch::Tensor& data, const torch::Tensor& labels,
                                        const torch::Tensor& train_coords,
                                        const torch::Tensor& val_coords,
                                        const PretrainSSMOptions& options = {});

// The image rows that one encoder pass of fingerprint_map takes.
constexpr int64_t kFingerprintRows = 32;

// One fingerprint of `encoder` per pixel of `data` (numeric (C, H, W), any device): float32
// (H, W, d_model) on the CPU, dense in that order. The scene passes the encoder
// kFingerprintRows rows at a time on `device`, with gradient tracking off, each chunk's result
// copied to the CPU and the device's cached memory released after it; the buffers the chunks
// left idle on the CPU go back to the system at the end. The caller chooses the encoder's mode;
// in evaluation mode a pixel's fingerprint does not depend on the rows passed beside it.
// Errors of the encoder pass through.
torch::Tensor fingerprint_map(models::SpectralSSMEncoder& encoder, const torch::Tensor& data,
                              const torch::Device& device);

}  // namespace varnak::zuri
