/*
 * Trains and runs the small network that sends an internal node's pixels to its left or right
 * child. train_router checks its input, gathers the node's pixels of both splits on the CPU, moves
 * them to the training device and fits the head on the whole share at once. Scores from accuracy
 * go to BestState, whose kept copy is loaded back into the head at the end. Training and scoring
 * both go through forward, so the loss and the 0.5 threshold see the same sigmoid output.
 */
#include "varnak/zuri/branchgate.h"

#include <torch/nn/functional/loss.h>
#include <torch/nn/modules/activation.h>
#include <torch/nn/modules/linear.h>
#include <torch/optim/adamw.h>
#include <torch/utils.h>

#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "varnak/datasets/pixelcoords.h"
#include "varnak/utils/pytext.h"

namespace varnak::zuri {
namespace {

namespace nn = torch::nn;

// Part of the stored weight shapes: the first layer's weight is (32, d_model) and the second's is
// (1, 32), so a state dictionary fits only a head built with the same width.
constexpr int64_t kHidden = 32;
constexpr int64_t kEvalInterval = 50;
// Stricter than the split minimum below: a training share of 2 or 3 pixels is gathered, yet gives
// no head.
constexpr int64_t kMinTrainPixels = 4;
constexpr int64_t kMinSplitPixels = 2;

std::string shape_text(const torch::Tensor& t) {
  return utils::py_tuple(std::vector<int64_t>(t.sizes().begin(), t.sizes().end()));
}

// The node's pixels of one split: fingerprints (n, d_model) and targets (n,), 1.0 for the left
// child's classes and 0.0 for the right child's; both undefined when fewer than 2 remain.
struct NodeShare {
  // Both tensors are set together or not at all, because empty() looks at the targets alone and
  // callers then read the fingerprints.
  torch::Tensor fingerprints;
  torch::Tensor targets;
  bool empty() const { return !targets.defined(); }
  int64_t size() const { return empty() ? 0 : targets.size(0); }
};


// Fraction of pixels whose thresholded probability (> 0.5 is the left child) equals the target.
double accuracy(SSSRRouterImpl& head, const NodeShare& share) {
  // Needs a non-empty share, and leaves evaluation mode and switching off gradients to the caller.
  // A probability of exactly 0.5 counts as the right child; 3 hits in 4 pixels give 0.75.
  const torch::Tensor probs = head.forward(share.fingerprints);
  const torch::Tensor preds = probs.gt(0.5).to(torch::kFloat);
  return preds.eq(share.targets).to(torch::kFloat).mean().item<double>();
}

}  // namespace

SSSRRouterImpl::SSSRRouterImpl(int64_t d_model) : d_model(d_model) {
  // The position in the sequence becomes part of the parameter names (head.0.weight,
  // head.2.weight), and the order of the two linear layers is the order in which they draw their
  // initial weights.
  nn::Sequential layers;
  layers->push_back(nn::Linear(d_model, kHidden));
  layers->push_back(nn::ReLU(nn::ReLUOptions(/*inplace=*/true)));
  layers->push_back(nn::Linear(kHidden, 1));
  head = register_module("head", layers);
}

torch::Tensor SSSRRouterImpl::forward(const torch::Tensor& fingerprints) {
  if (fingerprints.dim() == 4) {
    if (fingerprints.size(1) != d_model)
      throw std::invalid_argument(
          "SSSRRouter: a 4-D input is read as (B, d_model, H, W) with d_model " +
          std::to_string(d_model) + ", got shape " + shape_text(fingerprints));
    // Channels move last before flattening, so that each row is one pixel's fingerprint; a plain
    // reshape would mix values of different pixels. For example (2, 64, 3, 5) becomes (30, 64),
    // the head gives (30, 1), and the result is (2, 3, 5).
    const int64_t B = fingerprints.size(0), D = fingerprints.size(1);
    const int64_t H = fingerprints.size(2), W = fingerprints.size(3);
    torch::Tensor rows = fingerprints.permute({0, 2, 3, 1}).reshape({-1, D});
    return torch::sigmoid(head->forward(rows)).reshape({B, H, W});
  }
  // The zero-dimension test comes first because size(-1) throws on a scalar tensor. A single
  // vector of width d_model passes and gives a scalar.
  if (fingerprints.dim() == 0 || fingerprints.size(-1) != d_model)
    throw std::invalid_argument("SSSRRouter: fingerprints must be rows of width d_model " +
                                std::to_string(d_model) + ", got shape " +
                                shape_text(fingerprints));
  // Drops just the trailing width of 1, so a single row still gives shape (1,) and matches its
  // target.
  return torch::sigmoid(head->forward(fingerprints)).squeeze(-1);
}

bool BestState::offer(double accuracy, const torch::nn::Module& module) {
  // Written as a negated comparison so that a NaN accuracy is turned away as well.
  if (!(accuracy > best_accuracy_)) return false;
  best_accuracy_ = accuracy;
  // A clone is needed because later optimizer steps change the parameters in place.
  state_ = io::clone_state_dict(io::state_dict(module), torch::kCPU);
  return true;
}

SSSRRouter train_router(const TreeNode& node, const torch::Tensor& labels,
                        const torch::Tensor& train_coords, const torch::Tensor& val_coords,
                        const torch::Tensor& fp_map, const TrainRouterOptions& options) {
  if (options.epochs < 1)
    throw std::invalid_argument("train_router: epochs must be at least 1, got " +
                                std::to_string(options.epochs));
  if (!node.left || !node.right)
    throw std::invalid_argument("train_router: the node needs both children (an internal node)");
  if (!labels.defined() || labels.dim() != 2)
    throw std::invalid_argument("train_router: labels must be an (H, W) map, got shape " +
                                (labels.defined() ? shape_text(labels) : std::string("None")));
  // Read after the dimension check, since the fingerprint map and the coordinates are both
  // measured against these sizes.
  const int64_t H = labels.size(0), W = labels.size(1);
  if (!fp_map.defined() || fp_map.dim() != 3 || fp_map.size(0) != H || fp_map.size(1) != W ||
      fp_map.size(2) != options.d_model)
    throw std::invalid_argument(
        "train_router: the fingerprint map must be (H, W, d_model) = (" + std::to_string(H) +
        ", " + std::to_string(W) + ", " + std::to_string(options.d_model) + "), got " +
        (fp_map.defined() ? shape_text(fp_map) : std::string("None")));
  const torch::Tensor train_rc =
      datasets::checked_coords(train_coords, "train_router", "train_coords", H, W, "label map");
  const torch::Tensor val_rc =
      datasets::checked_coords(val_coords, "train_router", "val_coords", H, W, "label map");
  const torch::Device device(options.device);

  // The children's class sets.
  const torch::Tensor left_classes = torch::tensor(node.left->classes, torch::kLong);
  // The union comes from the two children, so a pixel whose class is in neither of them drops out
  // of the share.
  std::vector<int64_t> all_classes = node.left->classes;
  all_classes.insert(all_classes.end(), node.right->classes.begin(), node.right->classes.end());
  const torch::Tensor node_classes = torch::tensor(all_classes, torch::kLong);
  // Gathering happens on the CPU, so that only the node's own rows, not the full map, travel to
  // the training device.
  const torch::Tensor label_map = labels.to(torch::kCPU);
  const torch::Tensor fps = fp_map.to(torch::kCPU, torch::kFloat);

  // The node's share of each split, gathered once with index operations.
  auto prepare_split = [&](const torch::Tensor& coords) {
    NodeShare share;
    const torch::Tensor rows = coords.select(1, 0), cols = coords.select(1, 1);
    const torch::Tensor lab = label_map.index({rows, cols}).to(torch::kLong);
    // Positions within the coordinate list, not pixels: a coordinate listed twice counts twice.
    // squeeze(1) keeps the result one-dimensional even for a single hit.
    const torch::Tensor keep = torch::isin(lab, node_classes).nonzero().squeeze(1);
    if (keep.size(0) < kMinSplitPixels) return share;
    // Everything kept belongs to one of the children, so not being in the left set means the right
    // child, target 0.0.
    share.targets = torch::isin(lab.index_select(0, keep), left_classes).to(torch::kFloat);
    share.fingerprints = fps.index({rows.index_select(0, keep), cols.index_select(0, keep)});
    return share;
  };
  NodeShare train = prepare_split(train_rc);
  NodeShare val = prepare_split(val_rc);

  // Too few training pixels: no head.
  if (train.size() < kMinTrainPixels) return SSSRRouter{nullptr};

  // Class-balanced weights, computed in double and stored as float32.
  const int64_t n_left = train.targets.eq(1.0).sum().item<int64_t>();
  const int64_t n_right = train.targets.eq(0.0).sum().item<int64_t>();
  const int64_t total = n_left + n_right;
  torch::Tensor sample_weights;
  // Both sides get the same total weight and the mean weight stays 1, which leaves the loss scale
  // unchanged. With 30 left and 10 right pixels the weights are 40/60 = 0.667 and 40/20 = 2, so
  // each side sums to 20.
  if (n_left > 0 && n_right > 0) {
    const double w_left = static_cast<double>(total) / (2.0 * static_cast<double>(n_left));
    const double w_right = static_cast<double>(total) / (2.0 * static_cast<double>(n_right));
    sample_weights = torch::where(train.targets.eq(1.0),
                                  torch::full({}, static_cast<float>(w_left), torch::kFloat),
                                  torch::full({}, static_cast<float>(w_right), torch::kFloat));
  } else {
    // With one side absent its weight would be a division by zero, so the pixels count equally.
    sample_weights = torch::ones({train.size()}, torch::kFloat);
  }
  sample_weights = sample_weights.to(device);

  train.fingerprints = train.fingerprints.to(device);
  train.targets = train.targets.to(device);
  // A validation share holds either nothing or at least 2 pixels, so this is the same as asking
  // whether it was filled.
  const bool has_val = val.size() >= kMinSplitPixels;
  if (has_val) {
    val.fingerprints = val.fingerprints.to(device);
    val.targets = val.targets.to(device);
  }

  // The head draws its initial weights from the global generator as the caller left it.
  SSSRRouter head(options.d_model);
  head->to(device);
  torch::optim::AdamW optimizer(head->parameters(),
                                torch::optim::AdamWOptions(options.lr).weight_decay(1e-4));
  BestState best;

  // Full-batch epochs; scored at every 50th (with validation) and at the last.
  double train_acc = 0.0;
  for (int64_t epoch = 1; epoch <= options.epochs; ++epoch) {
    head->train();
    const torch::Tensor probs = head->forward(train.fingerprints);
    // Left unreduced so that each pixel's loss can be multiplied by its class weight before the
    // mean is taken.
    const torch::Tensor per_sample = torch::nn::functional::binary_cross_entropy(
        probs, train.targets,
        torch::nn::functional::BinaryCrossEntropyFuncOptions().reduction(torch::kNone));
    const torch::Tensor loss = (per_sample * sample_weights).mean();
    optimizer.zero_grad();
    loss.backward();
    optimizer.step();

    // With 120 epochs and validation pixels the head is scored at 50, 100 and 120; without them,
    // at 120 alone.
    const bool evaluate = epoch == options.epochs || (has_val && epoch % kEvalInterval == 0);
    if (!evaluate) continue;
    head->eval();
    // Lives until the end of this loop pass, so the next epoch records gradients again.
    torch::NoGradGuard no_grad;
    // Overwritten at each scoring, so the summary shows the last epoch's value even when the
    // weights kept are from an earlier one.
    train_acc = accuracy(*head, train);
    if (has_val) best.offer(accuracy(*head, val), *head);
  }

  // The summary line: the last training accuracy, the best validation accuracy.
  std::cout << "    Router: train_acc=" << utils::fixed(train_acc, 4);
  if (has_val)
    std::cout << " | val_acc=" << utils::fixed(best.best_accuracy(), 4);
  else
    std::cout << " | no val";
  std::cout << " | left=" << n_left << " right=" << n_right << std::endl;

  // The best (or final) weights, on the CPU, in evaluation mode.
  io::StateDict state = best.state() ? *best.state()
                                     : io::clone_state_dict(io::state_dict(*head), torch::kCPU);
  // The kept state is on the CPU, so the head moves there before loading it.
  head->to(torch::kCPU);
  io::load_state_dict(*head, state, "SSSRRouter");
  head->eval();
  return head;
}

}  // namespace varnak::zuri
