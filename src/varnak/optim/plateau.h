// Lowers the learning rate when a watched metric stops improving (PyTorch's ReduceLROnPlateau).
#pragma once

#include <torch/optim/optimizer.h>

#include <cstdint>
#include <string>
#include <vector>

namespace varnak::optim {

struct PlateauOptions {
  std::string mode = "min";            // "min": lower is better; "max": higher is better
  double factor = 0.1;                 // new lr = lr * factor (must be < 1)
  int64_t patience = 10;               // bad steps tolerated before a reduction
  double threshold = 1e-4;             // least change that counts as an improvement
  std::string threshold_mode = "rel";  // "rel": relative to the best, "abs": absolute
  int64_t cooldown = 0;                // steps after a reduction in which bad steps are not counted
  double min_lr = 0.0;                 // floor of every group's lr
  double eps = 1e-8;                   // a reduction smaller than this is skipped
};

class ReduceLROnPlateau {
 public:
  // Bad options (mode, threshold_mode, factor >= 1) throw std::invalid_argument.
  ReduceLROnPlateau(torch::optim::Optimizer& optimizer, PlateauOptions options = {});

  // One step with this epoch's metric. The metric improves when it is below best * (1 - threshold)
  // ("min", "rel"), below best - threshold ("min", "abs"), above best * (1 + threshold) ("max",
  // "rel") or above best + threshold ("max", "abs"); the best starts at +inf ("min") or -inf
  // ("max"). Otherwise the count of bad steps grows. During a cooldown the count is held at 0.
  // When the count exceeds `patience`, every group's lr becomes max(lr * factor, min_lr), a group
  // only when that lowers it by more than eps; then the cooldown starts and the count is reset.
  void step(double metric);

  // The current learning rate of every parameter group.
  std::vector<double> lrs() const;
  double lr(size_t group = 0) const;

  double best() const { return best_; }
  int64_t num_bad_epochs() const { return num_bad_epochs_; }
  int64_t last_epoch() const { return last_epoch_; }

 private:
  bool is_better(double value) const;
  void reduce_lr();

  torch::optim::Optimizer& optimizer_;
  PlateauOptions options_;
  double best_;
  int64_t num_bad_epochs_ = 0;
  int64_t cooldown_counter_ = 0;
  int64_t last_epoch_ = 0;
};

}  // namespace varnak::optim
