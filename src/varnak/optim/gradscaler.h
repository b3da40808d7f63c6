// Dynamic loss scaling for mixed-precision training on CUDA (PyTorch's GradScaler).
#pragma once

#include <ATen/core/Tensor.h>
#include <torch/optim/optimizer.h>

#include <cstdint>

namespace varnak::optim {

struct GradScalerOptions {
  double init_scale = 65536.0;
  double growth_factor = 2.0;
  double backoff_factor = 0.5;
  int64_t growth_interval = 2000;
};

// Disabled (always without CUDA): scale() returns the loss unchanged, step() is a plain
// optimizer.step() and update() does nothing. Enabled: the loss is multiplied by the current
// scale before backward; step() divides the gradients by the scale and skips the optimiser step
// when any of them is inf or NaN; update() then halves the scale after a skipped step and doubles
// it after `growth_interval` clean steps in a row. One optimiser per scaler.
class GradScaler {
 public:
  // Asking for scaling without CUDA gives a disabled scaler.
  explicit GradScaler(bool enabled, GradScalerOptions options = {});

  bool is_enabled() const { return enabled_; }

  at::Tensor scale(const at::Tensor& loss);

  // Divides the gradients by the scale in place (once per step; step() calls it when needed),
  // e.g. before gradient clipping.
  void unscale_(torch::optim::Optimizer& optimizer);

  void step(torch::optim::Optimizer& optimizer);

  void update();

  // The current scale (1.0 when disabled).
  double get_scale() const;

 private:
  bool enabled_;
  GradScalerOptions options_;
  at::Tensor scale_;           // float32 (1,) on the loss's device, made by the first scale()
  at::Tensor growth_tracker_;  // int32 (1,): clean steps since the last change
  at::Tensor found_inf_;       // float32 (1,): 1 when the last unscale met inf or NaN
  bool unscaled_ = false;
  bool stepped_ = false;
};

}  // namespace varnak::optim
