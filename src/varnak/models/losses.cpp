/*
 * Turns a loss name into a callable that maps class scores and integer labels to one scalar.
 * Options are checked and captured by value when the callable is built, so later changes to them
 * have no effect on it. Each call first derives the shared per-pixel terms, then reduces them over
 * the counted pixels.
 */
#include "varnak/models/losses.h"

#include <ATen/ATen.h>

#include <cmath>
#include <stdexcept>

#include "varnak/utils/pytext.h"

namespace varnak::models {
namespace {

// The pieces every loss starts from, all in float32.
struct PixelTerms {
  at::Tensor log_probs;  // (N, C, ...) log-softmax of the scores
  at::Tensor nll;        // (N, ...) per-pixel cross-entropy, 0 at ignored pixels
  at::Tensor counted;    // (N, ...) bool, target != ignore_index
  at::Tensor denom;      // scalar float: number of counted pixels, at least 1
};

PixelTerms pixel_terms(const at::Tensor& scores, const at::Tensor& target, int64_t ignore_index) {
  PixelTerms t;
  const at::Tensor labels = target.to(at::kLong);
  t.log_probs = at::log_softmax(scores.to(at::kFloat), 1);
  t.nll = at::nll_loss_nd(t.log_probs, labels, /*weight=*/{}, at::Reduction::None, ignore_index);
  t.counted = labels.ne(ignore_index);
  // The floor of 1 makes a batch with only ignored pixels give 0 / 1 = 0 instead of 0 / 0 = NaN.
  t.denom = t.counted.sum().to(at::kFloat).clamp_min(1.0);
  return t;
}

at::Tensor mean_ce(const PixelTerms& t) { return t.nll.sum() / t.denom; }

// Recovers p_t as exp(-nll), so the class axis need not be indexed again. With gamma 2, a pixel at
// p_t = 0.9 keeps 0.01 of its cross-entropy and one at 0.5 keeps 0.25. Ignored pixels have nll 0
// and add nothing.
at::Tensor focal(const PixelTerms& t, double gamma) {
  // (1 - p_t) is kept away from 0 so that the power's gradient stays finite for gamma < 1.
  const at::Tensor one_minus_pt = (1.0 - at::exp(-t.nll)).clamp_min(1e-12);
  return (at::pow(one_minus_pt, gamma) * t.nll).sum() / t.denom;
}

at::Tensor dice(const PixelTerms& t, const at::Tensor& target, int64_t ignore_index) {
  const int64_t num_classes = t.log_probs.size(1);
  const at::Tensor probs = at::exp(t.log_probs);
  // One-hot targets over the class axis, counted pixels only (ignored targets may be out of range).
  const at::Tensor weight = t.counted.unsqueeze(1).to(at::kFloat);
  // Ignored pixels borrow class 0 because scatter_ rejects an index outside the class axis;
  // multiplying by weight then wipes that false entry.
  const at::Tensor safe = at::where(t.counted, target.to(at::kLong), at::zeros_like(target, at::kLong));
  const at::Tensor one_hot = at::zeros_like(probs).scatter_(1, safe.unsqueeze(1), 1.0) * weight;
  const at::Tensor p = probs * weight;

  std::vector<int64_t> reduce_dims = {0};
  for (int64_t d = 2; d < probs.dim(); ++d) reduce_dims.push_back(d);
  const at::Tensor intersection = (p * one_hot).sum(reduce_dims);
  const at::Tensor total = p.sum(reduce_dims) + one_hot.sum(reduce_dims);
  // The added ones make a class absent from both prediction and target score 1 / 1 = 1, which is
  // no loss. An intersection of 3 with a total of 8 gives 7 / 9.
  const at::Tensor per_class = (2.0 * intersection + 1.0) / (total + 1.0);

  std::vector<int64_t> classes;
  for (int64_t c = 0; c < num_classes; ++c) {
    if (c != ignore_index) classes.push_back(c);
  }
  // With one class and ignore index 0 nothing is left to average, and the mean would be NaN.
  if (classes.empty()) return at::zeros({}, probs.options());
  const at::Tensor index = at::tensor(classes, at::TensorOptions().dtype(at::kLong).device(probs.device()));
  return 1.0 - per_class.index_select(0, index).mean();
}

}  // namespace

Criterion build_criterion(const CriterionOptions& options) {
  const int64_t ignore = options.ignore_index;
  const std::string& type = options.loss_type;
  if (type == "ce") {
    return [ignore](const at::Tensor& scores, const at::Tensor& target) {
      return mean_ce(pixel_terms(scores, target, ignore));
    };
  }
  if (type == "squared_ce") {
    return [ignore](const at::Tensor& scores, const at::Tensor& target) {
      return mean_ce(pixel_terms(scores, target, ignore)).square();
    };
  }
  if (type == "focal") {
    const double gamma = options.focal_gamma;
    // Checked while building, so a bad gamma fails before the first training step; the other loss
    // types do not look at it.
    if (!std::isfinite(gamma) || gamma < 0) {
      throw std::invalid_argument("focal_gamma must be a finite number >= 0, got " +
                                  utils::py_float(gamma));
    }
    return [ignore, gamma](const at::Tensor& scores, const at::Tensor& target) {
      return focal(pixel_terms(scores, target, ignore), gamma);
    };
  }
  if (type == "dice") {
    return [ignore](const at::Tensor& scores, const at::Tensor& target) {
      const PixelTerms t = pixel_terms(scores, target, ignore);
      return mean_ce(t) + dice(t, target, ignore);
    };
  }
  throw std::invalid_argument("Unknown loss type: '" + type +
                              "'. Use 'ce', 'squared_ce', 'focal', or 'dice'.");
}

}  // namespace varnak::models
