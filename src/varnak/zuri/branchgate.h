// The routing head of an internal class-tree node: a tiny network on the frozen spectral
// encoder's fingerprints that gives the probability that a pixel belongs to the left child, and
// its class-balanced training for one node.
#pragma once

#include "varnak/io/statedict.h"
#include "varnak/zuri/records.h"

#include <torch/nn/module.h>
#include <torch/nn/modules/container/sequential.h>
#include <torch/nn/pimpl.h>
#include <torch/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace varnak::zuri {

class SSSRRouterImpl : public torch::nn::Module {
 public:
  explicit SSSRRouterImpl(int64_t d_model = 64);

  // fingerprints (B, d_model, H, W) -> (B, H, W); anything else is read as rows (N, d_model)
  // -> (N,). Each value is the sigmoid of the head's output: the probability of the left child.
  torch::Tensor forward(const torch::Tensor& fingerprints);

  int64_t d_model;
  torch::nn::Sequential head{nullptr};  // Linear(d_model, 32), ReLU(inplace), Linear(32, 1)
};
TORCH_MODULE(SSSRRouter);

// The best-weights rule of the routing-head trainer: weights offered with an accuracy strictly
// above the best so far (which starts at 0.0) are kept as CPU clones; a tie keeps the earlier
// weights, and an accuracy of 0.0 never counts.
class BestState {
 public:
  // Keeps a CPU copy of `module`'s state dictionary when `accuracy` beats the best so far;
  // returns whether it did.
  bool offer(double accuracy, const torch::nn::Module& module);

  double best_accuracy() const { return best_accuracy_; }
  const std::optional<io::StateDict>& state() const { return state_; }

 private:
  double best_accuracy_ = 0.0;
  std::optional<io::StateDict> state_;
};

struct TrainRouterOptions {
  int64_t d_model = 64;
  int64_t epochs = 200;
  double lr = 0.001;
  std::string device = "cuda";
};

// Trains a fresh routing head for the internal node `node` on the fingerprints (fp_map, float32
// (H, W, d_model) on the CPU) of the node's training pixels (train_coords, int64 (N, 2)),
// validated on its validation pixels. Returns the head on the CPU in evaluation mode, or an empty
// holder (SSSRRouter{nullptr}) when the node has fewer than 4 training pixels of its classes.
// Full-batch AdamW (weight decay 1e-4) on class-balanced binary cross-entropy; the head is scored
// at every 50th epoch (with at least 2 validation pixels) and at the last one, and keeps the
// weights of its best validation accuracy (the final ones without validation). Prints one
// summary line when a head is trained.
// Throws std::invalid_argument for epochs below 1, a node without both children, coordinates
// that are not (N, 2) integers inside the label map, or a fingerprint map that is not
// (H, W, d_model) over the label map's H x W pixels.
SSSRRouter train_router(const TreeNode& node, const torch::Tensor& labels,
                        const torch::Tensor& train_coords, const torch::Tensor& val_coords,
                        const torch::Tensor& fp_map, const TrainRouterOptions& options = {});

}  // namespace varnak::zuri
