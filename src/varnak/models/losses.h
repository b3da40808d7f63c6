// Training losses of the segmentation networks.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <functional>
#include <string>

namespace varnak::models {

// criterion(scores, target) -> zero-dimensional float32 loss that carries gradients.
// scores: (N, C, ...) class scores, any floating type (half precision is computed in float32);
// target: (N, ...) class ids 0 .. C-1 on the same device. Pixels whose target is the ignore
// index count for nothing; when no pixel counts, the loss is 0 (not NaN) and back-propagates
// zero gradients.
using Criterion = std::function<at::Tensor(const at::Tensor& scores, const at::Tensor& target)>;

struct CriterionOptions {
  std::string loss_type = "ce";
  double focal_gamma = 2.0;
  int64_t ignore_index = 0;
};

// Loss types, all averaged over the n counted pixels (target != ignore_index):
//   "ce"          mean cross-entropy: sum of -log softmax(scores)[target] / n.
//   "squared_ce"  the square of that mean ("ce" squared, not the mean of squared pixel losses).
//   "focal"       mean of (1 - p_t)^gamma * CE per pixel, p_t = softmax probability of the true
//                 class; gamma 0 gives "ce". gamma must be finite and >= 0 (else
//                 std::invalid_argument).
//   "dice"        "ce" + (1 - mean soft Dice), the Dice of class c being
//                 (2 * sum(p_c * y_c) + 1) / (sum(p_c) + sum(y_c) + 1) over the counted pixels,
//                 averaged over every class but the ignore index (p = softmax, y = one-hot).
// Any other loss_type: std::invalid_argument naming the four.
Criterion build_criterion(const CriterionOptions& options);

}  // namespace varnak::models
