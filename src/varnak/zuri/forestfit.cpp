/*
 * Trains, node by node down the class tree, a group of segmentation networks on one whole scene,
 * plus a left/right routing head where a node has both children and fingerprints are given.
 * train_tree recurses through train_subtree into train_node, which builds the pixel masks, freezes
 * them in a NodeSetup and runs train_member once per member, in turn or side by side. Initial
 * weights come from the global generator, seeded per member, so networks are built one at a time
 * on the calling thread. planned_archive walks the tree without training to supply limits and size
 * estimates, so its ids, forest counts and sizes must follow the training path.
 */
#include "varnak/zuri/forestfit.h"

#include "varnak/io/csvfile.h"
#include "varnak/io/statedict.h"
#include "varnak/models/bandencoder.h"
#include "varnak/models/convblock.h"
#include "varnak/models/cubemodel.h"
#include "varnak/models/losses.h"
#include "varnak/optim/plateau.h"
#include "varnak/utils/cpuruntime.h"
#include "varnak/utils/device.h"
#include "varnak/utils/display.h"
#include "varnak/utils/pytext.h"
#include "varnak/zuri/archive.h"
#include "varnak/zuri/branchgate.h"
#include "varnak/zuri/memberpool.h"

#include <ATen/CPUGeneratorImpl.h>
#include <ATen/Parallel.h>
#include <torch/cuda.h>
#include <torch/optim/adamw.h>
#include <torch/utils.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace varnak::zuri {

namespace fs = std::filesystem;
using metrics::SegmentationMetrics;

// ---------------------------------------------------------------------------------------------
// Node dataset and epoch budget

NodeDataset::NodeDataset(torch::Tensor data_, const torch::Tensor& labels,
                         const std::vector<int64_t>& node_classes,
                         const torch::Tensor& split_coords)
    : data(std::move(data_)) {
  if (labels.dim() != 2) {
    throw std::invalid_argument("NodeDataset: the label map must be (H, W), got " +
                                std::to_string(labels.dim()) + " dimensions");
  }
  const int64_t H = labels.size(0);
  const int64_t W = labels.size(1);

  // Local ids follow ascending global id, whatever order the node lists its classes in: {7, 3, 5}
  // gives 3 -> 1, 5 -> 2, 7 -> 3. The classes must not repeat, or the numbering would have gaps.
  std::vector<int64_t> sorted = node_classes;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i < sorted.size(); ++i) {
    global_to_local[sorted[i]] = static_cast<int64_t>(i) + 1;
  }
  for (const auto& [global, local] : global_to_local) local_to_global[local] = global;
  // One more than the classes, because local id 0 is kept for pixels that carry no class of this
  // node.
  num_classes = static_cast<int64_t>(node_classes.size()) + 1;

  // Pixels outside the split keep 0, the label that train_node tells the loss to ignore.
  split_mask = torch::zeros({H, W}, torch::kLong);
  // An empty split of any shape is accepted and leaves the mask all zero; min() and max() below
  // would throw on an empty tensor.
  const bool empty = split_coords.numel() == 0;
  if (!empty && (split_coords.dim() != 2 || split_coords.size(1) != 2)) {
    throw std::invalid_argument("NodeDataset: split coordinates must be (N, 2) of (row, column)");
  }
  if (!empty) {
    const torch::Tensor coords = split_coords.to(torch::kCPU, torch::kLong);
    const torch::Tensor rows = coords.select(1, 0);
    const torch::Tensor cols = coords.select(1, 1);
    // Checked before indexing, because tensor indexing would read a negative coordinate as
    // counting from the end and label the wrong pixel.
    if (rows.min().item<int64_t>() < 0 || rows.max().item<int64_t>() >= H ||
        cols.min().item<int64_t>() < 0 || cols.max().item<int64_t>() >= W) {
      throw std::out_of_range("NodeDataset: a split coordinate lies outside the label map (" +
                              std::to_string(H) + ", " + std::to_string(W) + ")");
    }
    const torch::Tensor truth = labels.to(torch::kCPU).index({rows, cols}).to(torch::kLong);
    torch::Tensor local = torch::zeros_like(truth);
    // The comparison reads truth and the writes go to local, so an id just written cannot be taken
    // for a global class. Split pixels of classes from other branches of the tree match nothing
    // and stay 0.
    for (const auto& [global, id] : global_to_local) {
      local.masked_fill_(truth == global, id);
    }
    // A repeated coordinate carries the same label, so the order of writes does not matter.
    split_mask.index_put_({rows, cols}, local);
  }
  // Counted from the mask, not from the coordinates: a repeated coordinate counts once and a pixel
  // of a foreign class not at all.
  num_pixels = split_mask.gt(0).sum().item<int64_t>();
}

// The index is ignored because the whole scene with its mask is the one sample, in line with
// size() returning 1.
torch::data::Example<> NodeDataset::get(size_t /*idx*/) { return {data, split_mask}; }

torch::optional<size_t> NodeDataset::size() const { return 1; }

// Gives a node a share of the epochs in proportion to its classes, but no less than half of the
// base. With 200 base epochs and 16 classes in total, a node of 12 gets 200 * 12 / 16 = 150, while
// a node of 4 would get 50 and is raised to 100.
int64_t get_node_epochs(int64_t base_epochs, const std::vector<int64_t>& node_classes,
                        int64_t total_classes) {
  const auto k = static_cast<int64_t>(node_classes.size());
  if (k == total_classes) return base_epochs;
  const auto proportional = static_cast<int64_t>(
      std::trunc(static_cast<double>(base_epochs * k) / static_cast<double>(total_classes)));
  // Floor division, as Python's //.
  int64_t floor_half = base_epochs / 2;
  // C++ division rounds toward zero, so a negative odd value needs one less: -5 / 2 is -2 here and
  // becomes -3.
  if (base_epochs % 2 != 0 && base_epochs < 0) --floor_half;
  return proportional > floor_half ? proportional : floor_half;
}

SegmentationMetrics compute_node_metrics(const torch::Tensor& pred, const torch::Tensor& target,
                                         int64_t num_classes) {
  return metrics::compute_metrics(pred, target, num_classes);
}

// ---------------------------------------------------------------------------------------------
// Member bookkeeping

namespace detail {

// Training and the history size estimate in planned_writes both take their schedule from here, so
// the estimated row count follows the epochs that are really validated.
optim::ValidationSchedule member_validations(int64_t val_interval) {
  return {val_interval, /*and_last=*/true};
}

// A linear ramp that reaches the full rate at the last warm-up epoch: with lr 0.001 and 10 warm-up
// epochs, epoch 3 gets 0.0003 and epoch 10 gets 0.001. Afterwards there is no value, which leaves
// the optimizer's rate to the plateau scheduler.
std::optional<double> warmup_lr(double lr, int64_t epoch, int64_t warmup_epochs) {
  if (warmup_epochs > 0 && epoch <= warmup_epochs) {
    return lr * (static_cast<double>(epoch) / static_cast<double>(warmup_epochs));
  }
  return std::nullopt;
}

MemberProgress::MemberProgress(int64_t patience, int64_t min_epochs, int64_t val_interval)
    : patience_(patience), min_epochs_(min_epochs), val_interval_(val_interval) {}

// Takes the scores of one validation and tells the caller whether to keep the current weights.
// Only a strictly higher mIoU counts, so a tie keeps the earlier epoch; OA, AA and kappa are those
// of the best mIoU epoch, not their own maxima.
bool MemberProgress::validated(int64_t epoch, const SegmentationMetrics& scores) {
  if (scores.miou > best_val_miou) {
    best_val_miou = scores.miou;
    best_epoch = epoch;
    best_oa = scores.oa;
    best_aa = scores.aa;
    best_kappa = scores.kappa;
    epochs_without_improvement = 0;
    return true;
  }
  // Counted in epochs, not in validations: with an interval of 10, three validations in a row
  // without a gain add 30, which is what the patience is compared with.
  epochs_without_improvement += val_interval_;
  return false;
}

// To be asked after validated() for the same epoch, since it reads the counter updated there. The
// mIoU tested is the current one, not the best so far, and neither rule fires before min_epochs_.
// When both hold, reaching the mIoU is the reason reported.
MemberProgress::Stop MemberProgress::stop_rule(int64_t epoch, double miou) const {
  if (miou >= 0.99 && epoch >= min_epochs_) return Stop::miou_reached;
  if (epochs_without_improvement >= patience_ && epoch >= min_epochs_) {
    return Stop::no_improvement;
  }
  return Stop::none;
}

std::string MemberProgress::stop_line(Stop stop, int64_t epoch) const {
  switch (stop) {
    case Stop::miou_reached:
      return "  ⚡ Early stop: mIoU ≥ 0.99 at epoch " + std::to_string(epoch);
    case Stop::no_improvement:
      return "  ⚡ Early stop: no improvement for " + std::to_string(patience_) +
             " epochs at epoch " + std::to_string(epoch);
    case Stop::none:
      break;
  }
  return "";
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Forest training of one node

namespace {

// Called by train_tree as well as train_node, so that a bad interval is refused before any work on
// the tree and also when a single node is trained directly.
void check_options(const TrainNodeOptions& options) {
  if (options.val_interval < 1) {
    throw std::invalid_argument("val_interval must be at least 1, got " +
                                std::to_string(options.val_interval));
  }
}

// training_history.csv of one node's call: rows appended, each on disk when written, the header
// only in front of the first row of a new file.
class HistoryFile {
 public:
  explicit HistoryFile(std::optional<fs::path> path) : path_(std::move(path)) {}

  void append(const io::CsvRow& row) {
    // Without an output directory the rows are dropped, so callers can append without asking.
    if (!path_) return;
    // Asked before the writer is opened, because opening a file for appending can create it, and a
    // new file would then look like an old one and get no header.
    const bool exists = fs::exists(*path_);
    io::CsvWriter writer(*path_, io::CsvWriter::Mode::append);
    if (!exists && !header_written_) {
      writer.write_row({"node_id", "forest_idx", "epoch", "loss", "val_loss", "OA", "mIoU", "Dice",
                        "Precision", "Recall", "AA", "kappa"});
      header_written_ = true;
    }
    writer.write_row(row);
    writer.close();  // reports a failed write (a full disk) naming the file
  }

 private:
  std::optional<fs::path> path_;
  bool header_written_ = false;
};

// What every member of a node shares, fixed before the first member starts.
struct NodeSetup {
  // Held by reference, so the caller's options must outlive the set-up and every member trained
  // from it. Members that run side by side all read this one object, which is why they get it as
  // const.
  const TrainNodeOptions& options;
  std::vector<int64_t> node_classes;
  int64_t num_classes = 0;
  int64_t num_bands = 0;
  int64_t epochs = 0;
  int64_t actual_forests = 0;
  double global_start = 0.0;
  torch::Device device;
  NodeDataset train_ds;
  NodeDataset val_ds;
  models::Criterion criterion;
};

// What one member leaves behind: the forest goes into the node's record, while the other two
// fields only feed the printed summary.
struct MemberResult {
  ForestModel forest;
  double best_val_miou = 0.0;
  bool stopped_early = false;
};

void set_learning_rate(torch::optim::Optimizer& optimizer, double lr) {
  for (auto& group : optimizer.param_groups()) {
    // The cast is unchecked and holds only for AdamW, the one optimizer that train_member passes
    // in.
    static_cast<torch::optim::AdamWOptions&>(group.options()).lr(lr);
  }
}

// Seeds the global generators for forest member `forest_idx` (42 + index) and builds its
// network, whose initial weights come from the default generator.
models::HyperspectralNet start_member(const NodeSetup& setup, int64_t forest_idx) {
  const TrainNodeOptions& opt = setup.options;
  const int64_t seed = 42 + forest_idx;
  // Must come directly before the network is built: the weights then depend on the index alone,
  // not on how much randomness earlier members or nodes used.
  utils::seed_generators(seed);
  return models::HyperspectralNet(
      models::HyperspectralNetOptions(setup.num_bands, setup.num_classes)
          .num_filters(opt.num_filters)
          .num_blocks(opt.num_blocks)
          .base_filters(opt.base_filters));
}

// Trains forest member `forest_idx` of the node from the network start_member built: a
// function of the node's set-up, the index and the dropout generator alone, apart from the
// console lines it prints and the rows it hands to `write_row`. Each epoch is stored in
// `status` when given (with the best validation mIoU so far); a set `cancel` ends the training
// before the next epoch, and the member is then left without a result (none).
std::optional<MemberResult> train_member(const NodeSetup& setup, int64_t forest_idx,
                                         models::HyperspectralNet model,
                                         const std::function<void(const io::CsvRow&)>& write_row,
                                         MemberStatus* status = nullptr,
                                         const std::atomic<bool>* cancel = nullptr) {
  const TrainNodeOptions& opt = setup.options;
  const int64_t seed = 42 + forest_idx;
  utils::console() << utils::forest_banner(forest_idx, setup.actual_forests, seed, opt.node_id)
                   << "\n";
  // The model is a holder that shares its network with the caller's copy, so training changes that
  // network too. It is moved before the optimizer is made, so that the optimizer works on
  // parameters already on the device.
  model->to(setup.device);
  torch::optim::AdamW optimizer(model->parameters(),
                                torch::optim::AdamWOptions(opt.lr).weight_decay(1e-4));
  optim::PlateauOptions plateau;
  plateau.patience = 10;
  plateau.factor = 0.5;
  optim::ReduceLROnPlateau scheduler(optimizer, plateau);

  // The one sample of each dataset as a batch of one: views of the stored tensors (moving to the
  // CPU is free; on a GPU the batch is moved at every pass, nothing stays cached there).
  const torch::Tensor train_x = setup.train_ds.data.unsqueeze(0);
  const torch::Tensor train_y = setup.train_ds.split_mask.unsqueeze(0);
  const torch::Tensor val_x = setup.val_ds.data.unsqueeze(0);
  const torch::Tensor val_y = setup.val_ds.split_mask.unsqueeze(0);

  detail::MemberProgress progress(opt.patience, opt.min_epochs, opt.val_interval);
  const optim::ValidationSchedule validations = detail::member_validations(opt.val_interval);
  std::optional<io::StateDict> best_state;
  MemberResult result;

  for (int64_t epoch = 1; epoch <= setup.epochs; ++epoch) {
    // Looked at only between epochs, so a cancelled member still finishes the epoch it is in. This
    // is the one path that returns no result.
    if (cancel && cancel->load()) return std::nullopt;
    if (status) status->epoch.store(epoch);
    if (auto lr = detail::warmup_lr(opt.lr, epoch, opt.warmup_epochs)) {
      set_learning_rate(optimizer, *lr);
    }

    // Needed at every epoch, since a validation leaves the network in evaluation mode.
    model->train();
    optimizer.zero_grad();
    const torch::Tensor output = model->forward(train_x.to(setup.device));
    const torch::Tensor loss = setup.criterion(output, train_y.to(setup.device));
    loss.backward();
    optimizer.step();
    // The loss was computed before the step, so this is the value for the weights the epoch
    // started with.
    const double train_loss = loss.item<double>();
    // The scheduler watches the training loss, and only after the warm-up: during the ramp,
    // set_learning_rate would overwrite any cut it made at the next epoch.
    if (epoch > opt.warmup_epochs) scheduler.step(train_loss);

    utils::EpochBarOptions bar;
    bar.interval = opt.val_interval;
    // Epochs without a validation end here, so they write no history row and cannot trigger an
    // early stop.
    if (!validations.validates(epoch, setup.epochs)) {
      utils::epoch_bar(epoch, setup.epochs, train_loss, bar);
      continue;
    }

    model->eval();
    double val_loss = 0.0;
    SegmentationMetrics val;
    {
      torch::NoGradGuard no_grad;
      const torch::Tensor val_mask = val_y.to(setup.device);
      const torch::Tensor val_out = model->forward(val_x.to(setup.device));
      val_loss = setup.criterion(val_out, val_mask).item<double>();
      val = compute_node_metrics(val_out.to(torch::kCPU), val_mask.to(torch::kCPU),
                                 setup.num_classes);
    }
    if (progress.validated(epoch, val)) {
      // A clone is needed because later optimizer steps change the parameters in place; without it
      // the kept weights would drift on with the training.
      best_state = io::clone_state_dict(io::state_dict(*model), torch::kCPU);
      if (status) status->best_miou.store(progress.best_val_miou);
    }

    bar.val_loss = val_loss;
    bar.oa = val.oa;
    bar.miou = val.miou;
    bar.aa = val.aa;
    bar.kappa = val.kappa;
    utils::epoch_bar(epoch, setup.epochs, train_loss, bar);

    using utils::fixed;
    // The forest number in the file counts from 1, while the code counts from 0: member 0, seeded
    // with 42, appears as forest 1.
    write_row({opt.node_id, std::to_string(forest_idx + 1), std::to_string(epoch),
               fixed(train_loss, 6), fixed(val_loss, 6), fixed(val.oa, 6), fixed(val.miou, 6),
               fixed(val.dice, 6), fixed(val.precision, 6), fixed(val.recall, 6),
               fixed(val.aa, 6), fixed(val.kappa, 6)});

    // Decided after the row is handed on, so the epoch that ends the training is in the history
    // too.
    const auto stop = progress.stop_rule(epoch, val.miou);
    if (stop != detail::MemberProgress::Stop::none) {
      utils::console() << progress.stop_line(stop, epoch) << "\n";
      result.stopped_early = true;
      break;
    }
  }

  // When no validation raised the best mIoU, the record still needs weights, so the current ones
  // are taken: those of the last epoch, or the initial ones if there were no epochs.
  if (!best_state) best_state = io::clone_state_dict(io::state_dict(*model), torch::kCPU);

  utils::console() << utils::forest_done_line(forest_idx, setup.actual_forests,
                                            progress.best_val_miou, progress.best_epoch,
                                            progress.best_oa, progress.best_aa, progress.best_kappa,
                                            utils::_elapsed_str(setup.global_start))
                   << std::endl;

  result.forest.state_dict = std::move(*best_state);
  // The class maps of the validation set would serve as well, as both datasets number the same
  // node classes.
  result.forest.global_to_local = setup.train_ds.global_to_local;
  result.forest.local_to_global = setup.train_ds.local_to_global;
  result.forest.num_classes = setup.num_classes;
  result.forest.num_bands = setup.num_bands;
  result.forest.num_filters = opt.num_filters;
  result.forest.num_blocks = opt.num_blocks;
  result.forest.base_filters = opt.base_filters;
  result.best_val_miou = progress.best_val_miou;
  return result;
}

// The intra-op thread count of the calling thread for a scope.
class ThreadCountGuard {
 public:
  // The previous count is read before it is changed and put back by the destructor, also when
  // training throws, so the setting does not leak into later work such as the routing head.
  explicit ThreadCountGuard(int64_t threads) : previous_(at::get_num_threads()) {
    if (threads != previous_) at::set_num_threads(static_cast<int>(threads));
  }
  ~ThreadCountGuard() {
    if (at::get_num_threads() != previous_) at::set_num_threads(previous_);
  }
  ThreadCountGuard(const ThreadCountGuard&) = delete;
  ThreadCountGuard& operator=(const ThreadCountGuard&) = delete;

 private:
  int previous_;
};

// The members one after the other, their rows written as they come.
std::vector<MemberResult> train_members_in_turn(
    const NodeSetup& setup, const std::function<void(const io::CsvRow&)>& write_row) {
  std::vector<MemberResult> results;
  for (int64_t forest_idx = 0; forest_idx < setup.actual_forests; ++forest_idx) {
    // No cancel flag is passed, so train_member does return a result and the dereference holds.
    // The network is built just before its own training, which keeps only one member's network in
    // memory at a time.
    results.push_back(*train_member(setup, forest_idx, start_member(setup, forest_idx), write_row));
  }
  return results;
}

// The members side by side (memberpool's runner), taken in member order. Every member draws
// its initial weights, as in turn, right after seeding the default generator, and its dropout
// masks from a copy of that generator taken then; its console text and rows are passed on in
// member order. At the end the default generator holds the last member's state, as after
// training the members in turn.
std::vector<MemberResult> train_members_side_by_side(
    const NodeSetup& setup, const MemberPlan& plan, int64_t member_bytes,
    const std::function<void(const io::CsvRow&)>& write_row) {
  const auto count = static_cast<size_t>(setup.actual_forests);
  // Each member owns its slot: the training job fills it and the delivery empties it. Rows wait
  // here because members finish in no fixed order while the history file is written in member
  // order.
  struct Member {
    models::HyperspectralNet model{nullptr};
    at::Generator generator;
    std::vector<io::CsvRow> rows;
    std::optional<MemberResult> result;
  };
  // Sized once and never grown, so the references that the two jobs take to its elements stay
  // valid.
  std::vector<Member> members(count);
  at::Generator default_generator = at::detail::getDefaultCPUGenerator();
  // All networks are built here one after the other, because seeding and weight initialisation go
  // through the one default generator; members doing this at the same time would mix their draws.
  for (size_t i = 0; i < count; ++i) {
    members[i].model = start_member(setup, static_cast<int64_t>(i));
    // Locked only after start_member has returned: drawing the initial weights takes the same
    // mutex, which is not recursive, so locking earlier would deadlock.
    std::lock_guard<std::mutex> lock(default_generator.mutex());
    members[i].generator = default_generator.clone();
  }

  SideBySideJob job;
  job.node_id = setup.options.node_id;
  job.members = setup.actual_forests;
  job.epochs = setup.epochs;
  job.member_bytes = member_bytes;
  job.train = [&](int64_t i, MemberStatus& status, const std::atomic<bool>& cancel) {
    Member& member = members[static_cast<size_t>(i)];
    // Dropout draws from the member's own generator while this scope lasts, so members running at
    // the same time do not disturb each other's masks.
    models::DropoutGeneratorGuard dropout(member.generator);
    const auto keep_row = [&member](const io::CsvRow& row) { member.rows.push_back(row); };
    member.result = train_member(setup, i, member.model, keep_row, &status, &cancel);
    member.model = nullptr;  // the network's memory goes before the next member starts
    // False tells the runner that the member was cancelled and has nothing to deliver.
    return member.result.has_value();
  };
  std::vector<MemberResult> results;
  job.deliver = [&](int64_t i) {
    Member& member = members[static_cast<size_t>(i)];
    for (const io::CsvRow& row : member.rows) write_row(row);
    // Results are appended in the order of delivery, so member order in the node's record rests on
    // deliveries coming in that order. The slot is emptied afterwards to free its memory.
    results.push_back(std::move(*member.result));
    member.rows = {};
    member.result.reset();
  };
  run_side_by_side(job, plan);

  // The last member's generator has moved on with its dropout draws, so its present state is what
  // in-turn training would leave behind. There must be at least one member, which train_node
  // ensures by coming here only when several run at once.
  const at::Tensor last_state = members.back().generator.get_state();
  std::lock_guard<std::mutex> generator_lock(default_generator.mutex());
  default_generator.set_state(last_state);
  return results;
}

}  // namespace

// Trains all members of one node, then its routing head if it can have one, and returns the
// finished record. The data is (bands, H, W) over the same pixels as the label map; the member
// networks and the memory estimate take their sizes from it.
NodeInfo train_node(const TreeNode& node, const torch::Tensor& data, const torch::Tensor& labels,
                    int64_t total_classes, const torch::Tensor& train_coords,
                    const torch::Tensor& val_coords, const torch::Tensor& fp_map,
                    const TrainNodeOptions& options) {
  check_options(options);

  const std::vector<int64_t>& node_classes = node.classes;
  const auto num_classes = static_cast<int64_t>(node_classes.size()) + 1;
  const int64_t num_bands = data.size(0);
  const int64_t epochs = get_node_epochs(options.base_epochs, node_classes, total_classes);
  const double node_start = utils::wall_time();
  const double global_start = options.global_start.value_or(node_start);
  // Nodes of one or two classes get at most leaf_forests members, and min() keeps that from
  // raising the count: with 5 forests and 3 leaf forests, a node of two classes trains 3 and a
  // node of three trains 5. plan_subtree repeats this rule and must agree with it.
  const int64_t actual_forests = node_classes.size() <= 2
                                     ? std::min(options.num_forests, options.leaf_forests)
                                     : options.num_forests;

  models::CriterionOptions loss;
  loss.loss_type = options.loss_type;
  loss.focal_gamma = options.focal_gamma;
  // Local id 0 marks pixels outside the split or of other branches, which must not add to the
  // loss.
  loss.ignore_index = 0;

  // Both datasets hold handles to the same image tensor, so the cube is not copied; only the masks
  // differ.
  NodeDataset train_ds(data, labels, node_classes, train_coords);
  NodeDataset val_ds(data, labels, node_classes, val_coords);
  utils::console() << utils::node_banner(options.node_id, node_classes, num_classes, epochs,
                                  actual_forests, options.loss_type, options.focal_gamma,
                                  train_ds.num_pixels, val_ds.num_pixels)
            << "\n";

  // The values are matched to the fields by position, so their order must stay that of NodeSetup.
  // The datasets are moved in, so the banner above has to read their pixel counts first.
  const NodeSetup setup{options,
                        node_classes,
                        num_classes,
                        num_bands,
                        epochs,
                        actual_forests,
                        global_start,
                        torch::Device(options.device),
                        std::move(train_ds),
                        std::move(val_ds),
                        models::build_criterion(loss)};

  HistoryFile history(options.out_dir ? std::optional<fs::path>(fs::path(*options.out_dir) /
                                                                "training_history.csv")
                                      : std::nullopt);
  const auto write_row = [&history](const io::CsvRow& row) { history.append(row); };

  std::vector<MemberResult> members;
  // Only CPU training is planned by threads and memory; on another device the members run in turn.
  // A node without forests skips the planning as well.
  if (setup.device.is_cpu() && actual_forests > 0) {
    // What earlier work (the encoder, the previous node) left free is mostly of sizes this
    // node's members never ask for: give it back first, so that a run's memory does not grow
    // from node to node.
    utils::release_free_memory();
    const int64_t member_bytes = models::training_peak_bytes(
        models::HyperspectralNetOptions(num_bands, num_classes)
            .num_filters(options.num_filters)
            .num_blocks(options.num_blocks)
            .base_filters(options.base_filters),
        data.size(1), data.size(2));
    const MemberPlan plan =
        plan_members(actual_forests, utils::cpu_budget(), options.member_threads,
                     options.members_at_once, utils::total_memory_bytes(), member_bytes);
    if (plan.at_once > 1) {
      members = train_members_side_by_side(setup, plan, member_bytes, write_row);
    } else {
      // Lives only in this branch, so the thread count is back to its earlier value before the
      // routing head is trained.
      ThreadCountGuard threads(plan.threads);
      members = train_members_in_turn(setup, write_row);
    }
  } else {
    members = train_members_in_turn(setup, write_row);
  }

  NodeInfo info;
  std::vector<double> forest_mious;
  int64_t early_stop_count = 0;
  for (MemberResult& member : members) {
    if (member.stopped_early) ++early_stop_count;
    forest_mious.push_back(member.best_val_miou);
    info.forests.push_back(std::move(member.forest));
  }

  for (const std::string& line : utils::node_summary_lines(
           options.node_id, forest_mious, early_stop_count, utils::_elapsed_str(node_start))) {
    utils::console() << line << "\n";
  }

  const bool is_internal = node.left && node.right;
  // An undefined fingerprint map means that there is nothing to train a routing head on; the
  // node's record then has no router state.
  if (is_internal && fp_map.defined()) {
    utils::console() << "\n  Training SSSR router for node '" << options.node_id << "' ..." << std::endl;
    TrainRouterOptions router_options;
    router_options.d_model = options.ssm_d_model;
    // Fixed here rather than derived from the node's epoch budget, so base_epochs does not affect
    // the routing head.
    router_options.epochs = 200;
    router_options.lr = 0.001;
    router_options.device = options.device;
    SSSRRouter router =
        train_router(node, labels, train_coords, val_coords, fp_map, router_options);
    // The holder is empty when the node has too few training pixels; the record then simply goes
    // without a router.
    if (router) {
      info.router_state = io::clone_state_dict(io::state_dict(*router), torch::kCPU);
      utils::console() << "  Router trained." << std::endl;
    } else {
      utils::console() << "  Router skipped (too few pixels)." << std::endl;
    }
  }

  // Kept in the order of the tree node, not sorted; only the members' class maps use ascending
  // order.
  info.node_classes = node_classes;
  info.num_classes = num_classes;
  info.num_bands = num_bands;
  info.num_filters = options.num_filters;
  info.num_blocks = options.num_blocks;
  info.base_filters = options.base_filters;
  info.d_model = options.ssm_d_model;
  return info;
}

// ---------------------------------------------------------------------------------------------
// The tree

namespace {

// Trains the node before its children and extends the id on the way down: the right child of the
// left child of "root" is "root_L_R". A child with one class gets no record, since there is
// nothing left to tell apart below it.
void train_subtree(const TreeNode& node, const torch::Tensor& data, const torch::Tensor& labels,
                   const TrainTreeOptions& options, const std::string& node_id,
                   double global_start, TrainedModels& trained) {
  // Copies the node-level part of the tree options, so the id and start time set next do not touch
  // the caller's options or a sibling's.
  TrainNodeOptions node_options = options;
  node_options.node_id = node_id;
  node_options.global_start = global_start;
  trained.set(node_id, train_node(node, data, labels, options.total_classes, options.train_coords,
                                  options.val_coords, options.fp_map, node_options));
  if (node.left && node.left->classes.size() > 1) {
    train_subtree(*node.left, data, labels, options, node_id + "_L", global_start, trained);
  }
  if (node.right && node.right->classes.size() > 1) {
    train_subtree(*node.right, data, labels, options, node_id + "_R", global_start, trained);
  }
}

}  // namespace

TrainedModels train_tree(const TreeNode& tree, const torch::Tensor& data,
                         const torch::Tensor& labels, const TrainTreeOptions& options) {
  check_options(options);
  // Read once for the whole tree, so the elapsed time printed for each member counts from the
  // start of the run, not of its node.
  const double global_start = options.global_start.value_or(utils::wall_time());
  TrainedModels trained;
  train_subtree(tree, data, labels, options, options.node_id, global_start, trained);
  return trained;
}

namespace {

// The records of `node` and its descendants of two or more classes in pre-order, as
// train_subtree makes them; members of one class count share one network's weights.
void plan_subtree(const TreeNode& node, int64_t num_bands, const TrainTreeOptions& options,
                  const std::string& node_id, std::map<int64_t, io::StateDict>& members,
                  TrainedModels& planned) {
  NodeInfo info;
  info.node_classes = node.classes;
  info.num_classes = static_cast<int64_t>(node.classes.size()) + 1;
  info.num_bands = num_bands;
  info.num_filters = options.num_filters;
  info.num_blocks = options.num_blocks;
  info.base_filters = options.base_filters;
  info.d_model = options.ssm_d_model;
  // Within one run the other sizes are the same for every node, so the class count alone decides
  // the network's shapes. Nodes of equal class count can share one untrained state, as a plan
  // needs keys, dtypes and shapes but no learned values.
  if (!members.count(info.num_classes)) {
    models::HyperspectralNet net(models::HyperspectralNetOptions(num_bands, info.num_classes)
                                     .num_filters(options.num_filters)
                                     .num_blocks(options.num_blocks)
                                     .base_filters(options.base_filters));
    members[info.num_classes] = io::state_dict(*net);
  }
  ForestModel member;
  member.state_dict = members[info.num_classes];
  std::vector<int64_t> ascending = node.classes;
  std::sort(ascending.begin(), ascending.end());
  for (size_t k = 0; k < ascending.size(); ++k) {
    member.global_to_local[ascending[k]] = static_cast<int64_t>(k) + 1;
    member.local_to_global[static_cast<int64_t>(k) + 1] = ascending[k];
  }
  member.num_classes = info.num_classes;
  member.num_bands = num_bands;
  member.num_filters = options.num_filters;
  member.num_blocks = options.num_blocks;
  member.base_filters = options.base_filters;
  // The same forest count as in train_node; if the two differed, the limits and the disk estimate
  // would describe another archive than the run writes.
  const int64_t forests = node.classes.size() <= 2
                              ? std::min(options.num_forests, options.leaf_forests)
                              : options.num_forests;
  // The copies share their tensors' storage, so planning many members costs little memory beyond
  // one network per class count.
  info.forests.assign(static_cast<size_t>(forests), member);
  // Planned for every node with both children, although a run may skip the head for lack of
  // fingerprints or pixels, so the plan does not fall short in that respect.
  if (node.left && node.right) info.router_state = io::state_dict(*SSSRRouter(options.ssm_d_model));
  planned.set(node_id, std::move(info));
  if (node.left && node.left->classes.size() > 1)
    plan_subtree(*node.left, num_bands, options, node_id + "_L", members, planned);
  if (node.right && node.right->classes.size() > 1)
    plan_subtree(*node.right, num_bands, options, node_id + "_R", members, planned);
}

}  // namespace

ModelArchive planned_archive(const TreeNodePtr& tree, int64_t num_bands,
                             const TrainTreeOptions& options, int64_t d_state,
                             const std::optional<SplitSettings>& split) {
  // Building networks draws their initial weights from the global generator: the run's own
  // draws must not see that, nor those of a run that goes on after a network failed to build.
  const utils::CpuGeneratorGuard generator;
  ModelArchive archive;
  std::map<int64_t, io::StateDict> members;
  // The tree must not be null, as it is dereferenced here. Records are set in the same pre-order
  // as in train_subtree.
  plan_subtree(*tree, num_bands, options, options.node_id, members, archive.trained_models);
  archive.tree = tree;
  // A fresh encoder stands for the run's own; its sizes are what matter here, not its weights.
  archive.ssm_state = io::state_dict(*models::SpectralSSMEncoder(
      models::SpectralSSMEncoderOptions().d_model(options.ssm_d_model).d_state(d_state)));
  archive.d_model = options.ssm_d_model;
  archive.d_state = d_state;
  archive.split = split;
  // What varnak-predict would refuse of the run's archive is refused now, before training.
  check_archive_limits(archive, "the archive that --forests " +
                                    std::to_string(options.num_forests) + ", --leaf_forests " +
                                    std::to_string(options.leaf_forests) + ", --num_blocks " +
                                    std::to_string(options.num_blocks) + ", --num_filters " +
                                    std::to_string(options.num_filters) + " and --base_filters " +
                                    std::to_string(options.base_filters) + " make");
  return archive;
}

// The maximum over the members, not their sum: it is the need of the largest single member, as if
// members ran one at a time. An empty plan gives 0.
int64_t tree_training_peak_bytes(const TrainedModels& planned, int64_t height, int64_t width) {
  int64_t peak = 0;
  for (const auto& [id, info] : planned) {
    for (const ForestModel& member : info.forests) {
      peak = std::max(peak, models::training_peak_bytes(models::HyperspectralNetOptions(
                                                            member.num_bands, member.num_classes)
                                                            .num_filters(member.num_filters)
                                                            .num_blocks(member.num_blocks)
                                                            .base_filters(member.base_filters),
                                                        height, width));
    }
  }
  return peak;
}

std::string tree_training_memory_warning(const TrainedModels& planned, int64_t height,
                                         int64_t width, std::optional<int64_t> memory_bytes) {
  return utils::memory_warning(tree_training_peak_bytes(planned, height, width), memory_bytes);
}

std::vector<io::PlannedWrite> planned_writes(const ModelArchive& planned,
                                             const TrainTreeOptions& options,
                                             const fs::path& archive_path,
                                             const fs::path& report_path) {
  // Sizes are estimated as a row count times this bound per row, as the text of rows yet to come
  // is not known.
  constexpr uint64_t kRowBytes = io::kCsvRowBytesBound;
  std::vector<io::PlannedWrite> files = {
      {"--save", archive_path, archive_bytes(planned), io::PlannedWrite::Kind::replaced}};
  if (options.out_dir) {
    // Two nodes of 5 members with 10 validations each give 1 + 2 * 5 * 10 = 101 rows. Early stops
    // write fewer, so this is an upper estimate.
    uint64_t rows = 1;  // the header
    for (const auto& [id, node] : planned.trained_models) {
      // Must use the same epoch budget as train_node, since nodes with fewer classes train for
      // fewer epochs and so write fewer rows.
      const int64_t epochs =
          get_node_epochs(options.base_epochs, node.node_classes, options.total_classes);
      const int64_t validations = detail::member_validations(options.val_interval).count(epochs);
      rows += node.forests.size() * static_cast<uint64_t>(validations);
    }
    files.push_back({"training_history.csv", fs::path(*options.out_dir) / "training_history.csv",
                     rows * kRowBytes, io::PlannedWrite::Kind::appended, true});
  }
  // One row per class plus the header, so 16 classes count as 17 rows; classes without test pixels
  // get no row, which makes this an upper estimate too.
  files.push_back({report_path.filename().string(), report_path,
                   static_cast<uint64_t>(options.total_classes + 1) * kRowBytes,
                   io::PlannedWrite::Kind::replaced, true});
  return files;
}

}  // namespace varnak::zuri
