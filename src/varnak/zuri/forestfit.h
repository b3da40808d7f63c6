// The tree trainer: for the root of the class tree and every node with two or more classes, a
// forest of segmentation networks on the node's classes (renumbered 1..k, 0 ignored), trained
// with warm-up, periodic validation, best-weight keeping and early stopping, followed by the
// node's routing head; the trained nodes come back in pre-order under their ids.
#pragma once

#include "varnak/io/atomicfile.h"
#include "varnak/metrics/segmetrics.h"
#include "varnak/optim/valschedule.h"
#include "varnak/zuri/records.h"

#include <torch/data/datasets/base.h>
#include <torch/data/example.h>
#include <torch/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace varnak::zuri {

// The pixels of one tree node for one split: the whole cube as input and a split mask in the
// node's local class ids (the node's classes in ascending order of their global ids get 1..k;
// every other pixel, and every pixel outside the split, gets 0). One sample: every index gives
// the same (data, split_mask) pair, the stored tensors themselves.
class NodeDataset : public torch::data::datasets::Dataset<NodeDataset> {
 public:
  // data: the cube (C, H, W), only stored (neither copied nor moved). labels: the full label map
  // (H, W) of global class ids, any integer type. split_coords: integer (N, 2) of (row, column);
  // N = 0 is allowed. Throws std::invalid_argument when labels is not two-dimensional or the
  // coordinates are not (N, 2), std::out_of_range for a coordinate outside the label map.
  NodeDataset(torch::Tensor data, const torch::Tensor& labels,
              const std::vector<int64_t>& node_classes, const torch::Tensor& split_coords);

  torch::data::Example<> get(size_t idx) override;
  torch::optional<size_t> size() const override;

  torch::Tensor data;
  std::map<int64_t, int64_t> global_to_local;
  std::map<int64_t, int64_t> local_to_global;
  int64_t num_classes = 0;   // k + 1
  torch::Tensor split_mask;  // int64 (H, W) on the CPU
  int64_t num_pixels = 0;    // entries of split_mask greater than 0
};

// Epoch budget of a node: base_epochs for a node holding total_classes classes, otherwise
// max(trunc(base_epochs * k / total_classes), base_epochs / 2).
int64_t get_node_epochs(int64_t base_epochs, const std::vector<int64_t>& node_classes,
                        int64_t total_classes);

// The seven scores of a node's output pred (B, num_classes, H, W) against its split mask target
// (B, H, W); the same definition (and code) as the train program's metrics.
metrics::SegmentationMetrics compute_node_metrics(const torch::Tensor& pred,
                                                  const torch::Tensor& target,
                                                  int64_t num_classes);

// Keyword arguments of train_node / train_tree (after the seven positional ones).
struct TrainNodeOptions {
  int64_t ssm_d_model = 64;   // fingerprint width of the routing head
  int64_t base_epochs = 300;  // epoch budget of a node holding all classes
  int64_t num_forests = 5;    // networks per node
  int64_t base_filters = 32;
  int64_t num_filters = 8;
  int64_t num_blocks = 3;
  double lr = 1e-4;
  std::string device = "cuda";
  std::string node_id = "root";
  std::string loss_type = "ce";
  double focal_gamma = 2.0;
  int64_t patience = 50;
  int64_t min_epochs = 40;
  int64_t leaf_forests = 3;  // forest cap for nodes of two classes or fewer
  int64_t warmup_epochs = 0;
  int64_t val_interval = 20;  // must be >= 1 (std::invalid_argument otherwise)
  std::optional<std::string> out_dir;  // directory of training_history.csv; none writes no file
  std::optional<double> global_start;  // wall-clock start of the tree training; none = now
  // On the CPU, a node's members train side by side (see zuri/memberpool's plan_members).
  // member_threads: intra-op threads of each member; 0 = the process's CPU budget divided among
  // the members at once, at least 1. members_at_once: members training at the same time; 0 =
  // as many as the CPU budget and the memory of the machine or container allow. A member's result
  // depends on its thread count, never on how many members run at once. On a CUDA device
  // members train one after the other with the caller's thread setting.
  int64_t member_threads = 0;
  int64_t members_at_once = 0;
};

// train_tree takes the same options; `node_id` is the id of the tree handed to it.
struct TrainTreeOptions : TrainNodeOptions {
  // total_classes, train_coords, val_coords and fp_map are the required values of train_tree;
  // they are carried here so the program can fill one struct (see train_tree below).
  int64_t total_classes = 0;
  torch::Tensor train_coords;  // int64 (N, 2)
  torch::Tensor val_coords;    // int64 (M, 2)
  torch::Tensor fp_map;        // float32 (H, W, d_model) on the CPU; undefined = None
};

// Trains the forest of `node` and, for an internal node with fp_map given, its routing head;
// prints the node's banners, progress, summary and routing lines, and appends one row per
// validation to out_dir/training_history.csv. data: float32 (C, H, W); labels: (H, W) global
// class ids of all splits; train_coords / val_coords: int64 (N, 2); fp_map: undefined for None.
NodeInfo train_node(const TreeNode& node, const torch::Tensor& data, const torch::Tensor& labels,
                    int64_t total_classes, const torch::Tensor& train_coords,
                    const torch::Tensor& val_coords, const torch::Tensor& fp_map,
                    const TrainNodeOptions& options = {});

// Trains `tree` (as node options.node_id) and, in pre-order, every descendant with two or more
// classes (ids node_id + "_L" / "_R" per level), all timed from one start; returns the nodes'
// records in training order.
TrainedModels train_tree(const TreeNode& tree, const torch::Tensor& data,
                         const torch::Tensor& labels, const TrainTreeOptions& options);

// The archive that a run of train_tree on `tree` (options as handed to it, with a fingerprint
// map), an encoder of options.ssm_d_model and `d_state` and the split settings `split` writes,
// its weights those of freshly built networks: the same records, keys, dtypes and shapes, so
// that archive_bytes of it is the size of the run's file (less where the run skips a routing
// head for want of pixels). `num_bands` is the cube's band count. The random generators are
// left as they were, also when a network cannot be built and the call throws. An archive that
// load_archive would refuse for a limit of the reader, or refuse once Python has re-written it
// (check_archive_limits: a tensor too large for one bytes value), throws std::invalid_argument
// naming the limit and the options.
ModelArchive planned_archive(const TreeNodePtr& tree, int64_t num_bands,
                             const TrainTreeOptions& options, int64_t d_state,
                             const std::optional<SplitSettings>& split);

// Estimated peak memory, in bytes, of train_tree on the CPU for the records `planned` (as
// planned_archive gives them) on a scene of height x width: the training pass of the largest
// member over the whole scene (models::training_peak_bytes).
int64_t tree_training_peak_bytes(const TrainedModels& planned, int64_t height, int64_t width);

// The warning of utils::memory_warning when that estimate exceeds memory_bytes (in use:
// utils::total_memory_bytes()), empty otherwise.
std::string tree_training_memory_warning(const TrainedModels& planned, int64_t height,
                                         int64_t width, std::optional<int64_t> memory_bytes);

// The files of a tree training run for check_free_space: the archive of `planned` at
// `archive_path` (exact), and upper bounds for the rows it adds to options.out_dir's
// training_history.csv (every validation of every member) and for the class report at
// `report_path`.
std::vector<io::PlannedWrite> planned_writes(const ModelArchive& planned,
                                             const TrainTreeOptions& options,
                                             const std::filesystem::path& archive_path,
                                             const std::filesystem::path& report_path);

namespace detail {

// The epochs a forest member validates: every val_interval-th and the last.
optim::ValidationSchedule member_validations(int64_t val_interval);

// The learning rate of a warm-up epoch, lr * (epoch / warmup_epochs), or none after the warm-up
// (and always none when warmup_epochs is 0).
std::optional<double> warmup_lr(double lr, int64_t epoch, int64_t warmup_epochs);

// Best-weight and early-stop bookkeeping of one forest member, fed with its validations.
class MemberProgress {
 public:
  enum class Stop { none, miou_reached, no_improvement };

  MemberProgress(int64_t patience, int64_t min_epochs, int64_t val_interval);

  // Records the validation of `epoch`; true when its mIoU is strictly better than the best so
  // far (which starts at 0.0). Otherwise the counter grows by val_interval.
  bool validated(int64_t epoch, const metrics::SegmentationMetrics& scores);
  // The early-stop rule met after the validation of `epoch` with mIoU `miou`.
  Stop stop_rule(int64_t epoch, double miou) const;
  // The console line of a stop rule ("" for none).
  std::string stop_line(Stop stop, int64_t epoch) const;

  double best_val_miou = 0.0;
  int64_t best_epoch = 0;
  double best_oa = 0.0;
  double best_aa = 0.0;
  double best_kappa = 0.0;
  int64_t epochs_without_improvement = 0;

 private:
  int64_t patience_;
  int64_t min_epochs_;
  int64_t val_interval_;
};

}  // namespace detail

}  // namespace varnak::zuri
