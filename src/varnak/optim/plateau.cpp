/*
 * Tracks the best metric seen and a count of bad steps, and cuts the optimiser's learning rates
 * once that count passes the patience. step() drives it: is_better() judges the metric, the
 * cooldown may clear the count, and reduce_lr() writes to the parameter groups.
 */
#include "varnak/optim/plateau.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace varnak::optim {

ReduceLROnPlateau::ReduceLROnPlateau(torch::optim::Optimizer& optimizer, PlateauOptions options)
    : optimizer_(optimizer), options_(std::move(options)) {
  if (options_.factor >= 1.0) throw std::invalid_argument("Factor should be < 1.0.");
  if (options_.mode != "min" && options_.mode != "max") {
    throw std::invalid_argument("mode " + options_.mode + " is unknown!");
  }
  if (options_.threshold_mode != "rel" && options_.threshold_mode != "abs") {
    throw std::invalid_argument("threshold mode " + options_.threshold_mode + " is unknown!");
  }
  const double inf = std::numeric_limits<double>::infinity();
  best_ = options_.mode == "min" ? inf : -inf;
}

// Comparisons are strict, so a tie or a NaN counts as bad. With "min", "rel", best 0.5 and
// threshold 1e-4, a value must fall below 0.49995.
bool ReduceLROnPlateau::is_better(double value) const {
  const bool rel = options_.threshold_mode == "rel";
  if (options_.mode == "min") {
    return rel ? value < best_ * (1.0 - options_.threshold) : value < best_ - options_.threshold;
  }
  return rel ? value > best_ * (options_.threshold + 1.0) : value > best_ + options_.threshold;
}

void ReduceLROnPlateau::step(double metric) {
  ++last_epoch_;
  if (is_better(metric)) {
    best_ = metric;
    num_bad_epochs_ = 0;
  } else {
    ++num_bad_epochs_;
  }
  // Runs after the comparison, so the best can still improve during a cooldown.
  if (cooldown_counter_ > 0) {
    --cooldown_counter_;
    num_bad_epochs_ = 0;
  }
  // With patience 10, the eleventh bad step in a row triggers the cut.
  if (num_bad_epochs_ > options_.patience) {
    reduce_lr();
    cooldown_counter_ = options_.cooldown;
    num_bad_epochs_ = 0;
  }
}

void ReduceLROnPlateau::reduce_lr() {
  for (auto& group : optimizer_.param_groups()) {
    const double old_lr = group.options().get_lr();
    const double new_lr = std::max(old_lr * options_.factor, options_.min_lr);
    // A group already below min_lr gives a negative difference, so its rate is not raised to the
    // floor.
    if (old_lr - new_lr > options_.eps) group.options().set_lr(new_lr);
  }
}

std::vector<double> ReduceLROnPlateau::lrs() const {
  std::vector<double> out;
  for (const auto& group : optimizer_.param_groups()) out.push_back(group.options().get_lr());
  return out;
}

double ReduceLROnPlateau::lr(size_t group) const {
  const auto& groups = optimizer_.param_groups();
  if (group >= groups.size()) {
    throw std::out_of_range("parameter group " + std::to_string(group) + " does not exist (" +
                            std::to_string(groups.size()) + " groups)");
  }
  return groups[group].options().get_lr();
}

}  // namespace varnak::optim
