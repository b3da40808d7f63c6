/*
 * Keeps one loss scale and applies it around an optimiser step. The order per iteration is
 * scale(), backward, optionally unscale_(), step(), then update(). unscale_() leaves its verdict
 * in found_inf_; step() reads it to run or skip the optimiser, and update() reads it to adjust the
 * scale and then clears the per-step state.
 */
#include "varnak/optim/gradscaler.h"

#include <ATen/ATen.h>
#include <torch/cuda.h>

#include <map>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace varnak::optim {

GradScaler::GradScaler(bool enabled, GradScalerOptions options)
    : enabled_(enabled && torch::cuda::is_available()), options_(options) {}

at::Tensor GradScaler::scale(const at::Tensor& loss) {
  if (!enabled_) return loss;
  // The scale tensors are created here because the device is known only once a loss arrives.
  if (!scale_.defined()) {
    const auto opts = at::TensorOptions().device(loss.device());
    scale_ = at::full({1}, options_.init_scale, opts.dtype(at::kFloat));
    growth_tracker_ = at::zeros({1}, opts.dtype(at::kInt));
  }
  return loss * scale_.to(loss.device());
}

void GradScaler::unscale_(torch::optim::Optimizer& optimizer) {
  if (!enabled_) return;
  if (unscaled_) throw std::runtime_error("unscale_() has already been called since the last update()");
  if (stepped_) throw std::runtime_error("unscale_() is being called after step()");
  if (!scale_.defined()) throw std::runtime_error("unscale_() needs a scale() call first");

  // Inverting in double rounds to float only once; 65536 gives exactly 2^-16.
  const at::Tensor inv_scale = scale_.to(at::kDouble).reciprocal().to(at::kFloat);
  found_inf_ = at::zeros({1}, scale_.options());
  // The fused kernel takes gradients of one device and dtype at a time.
  std::map<std::tuple<int, int, int>, std::vector<at::Tensor>> groups;
  // Grouping finishes before any division, so a sparse gradient throws while all gradients are
  // still unchanged.
  for (auto& group : optimizer.param_groups()) {
    for (auto& param : group.params()) {
      at::Tensor grad = param.grad();
      if (!grad.defined()) continue;
      if (grad.is_sparse()) throw std::runtime_error("GradScaler does not handle sparse gradients");
      const auto key = std::make_tuple(static_cast<int>(grad.device().type()),
                                       static_cast<int>(grad.device().index()),
                                       static_cast<int>(grad.scalar_type()));
      groups[key].push_back(grad);
    }
  }
  for (auto& [key, grads] : groups) {
    (void)key;
    const auto device = grads.front().device();
    at::Tensor found = at::zeros({1}, scale_.options().device(device));
    at::_amp_foreach_non_finite_check_and_unscale_(grads, found, inv_scale.to(device));
    // Verdicts add up across groups, so one bad group makes the sum nonzero and skips the step for
    // every parameter.
    found_inf_.add_(found.to(found_inf_.device()));
  }
  unscaled_ = true;
}

void GradScaler::step(torch::optim::Optimizer& optimizer) {
  if (!enabled_) {
    optimizer.step();
    return;
  }
  if (stepped_) throw std::runtime_error("step() has already been called since the last update()");
  if (!unscaled_) unscale_(optimizer);
  if (found_inf_.item<double>() == 0.0) optimizer.step();
  // Set even when the optimiser was skipped, so a second step() throws until update() runs.
  stepped_ = true;
}

void GradScaler::update() {
  if (!enabled_ || !scale_.defined()) return;
  // Without an unscale since the last update there is no verdict, and both scale and growth count
  // stay as they are.
  if (found_inf_.defined()) {
    at::_amp_update_scale_(scale_, growth_tracker_, found_inf_, options_.growth_factor,
                           options_.backoff_factor, options_.growth_interval);
  }
  found_inf_ = at::Tensor();
  unscaled_ = false;
  stepped_ = false;
}

double GradScaler::get_scale() const {
  if (!enabled_) return 1.0;
  return scale_.defined() ? scale_.item<double>() : options_.init_scale;
}

}  // namespace varnak::optim
