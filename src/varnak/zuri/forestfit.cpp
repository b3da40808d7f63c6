#include "varnak/zuri/forestfit.h"

#include "varnak/io/csvfile.h"
#include "varnak/models/convblock.h"
#include "varnak/io/statedict.h"
#include "varnak/models/cubemodel.h"
#include "varnak/models/losses.h"
#include "varnak/optim/plateau.h"
#include "varnak/utils/blockcache.h"
#include "varnak/utils/device.h"
#include "varnak/utils/display.h"
#include "varnak/utils/nprandom.h"
#include "varnak/utils/pytext.h"
#include "varnak/zuri/branchgate.h"

#include <ATen/CPUGeneratorImpl.h>
#include <ATen/Parallel.h>
#include <torch/cuda.h>
#include <torch/optim/adamw.h>
#include <torch/utils.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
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

  std::vector<int64_t> sorted = node_classes;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i < sorted.size(); ++i) {
    global_to_local[sorted[i]] = static_cast<int64_t>(i) + 1;
  }
  for (const auto& [global, local] : global_to_local) local_to_global[local] = global;
  num_classes = static_cast<int64_t>(node_classes.size()) + 1;

  split_mask = torch::zeros({H, W}, torch::kLong);
  const bool empty = split_coords.numel() == 0;
  if (!empty && (split_coords.dim() != 2 || split_coords.size(1) != 2)) {
    throw std::invalid_argument("NodeDataset: split coordinates must be (N, 2) of (row, column)");
  }
  if (!empty) {
    const torch::Tensor coords = split_coords.to(torch::kCPU, torch::kLong);
    const torch::Tensor rows = coords.select(1, 0);
    const torch::Tensor cols = coords.select(1, 1);
    if (rows.min().item<int64_t>() < 0 || rows.max().item<int64_t>() >= H ||
        cols.min().item<int64_t>() < 0 || cols.max().item<int64_t>() >= W) {
      throw std::out_of_range("NodeDataset: a split coordinate lies outside the label map (" +
                              std::to_string(H) + ", " + std::to_string(W) + ")");
    }
    const torch::Tensor truth = labels.to(torch::kCPU).index({rows, cols}).to(torch::kLong);
    torch::Tensor local = torch::zeros_like(truth);
    for (const auto& [global, id] : global_to_local) {
      local.masked_fill_(truth == global, id);
    }
    // A repeated coordinate carries the same label, so the order of writes does not matter.
    split_mask.index_put_({rows, cols}, local);
  }
  num_pixels = split_mask.gt(0).sum().item<int64_t>();
}

torch::data::Example<> NodeDataset::get(size_t /*idx*/) { return {data, split_mask}; }

torch::optional<size_t> NodeDataset::size() const { return 1; }

int64_t get_node_epochs(int64_t base_epochs, const std::vector<int64_t>& node_classes,
                        int64_t total_classes) {
  const auto k = static_cast<int64_t>(node_classes.size());
  if (k == total_classes) return base_epochs;
  const auto proportional = static_cast<int64_t>(
      std::trunc(static_cast<double>(base_epochs * k) / static_cast<double>(total_classes)));
  // Floor division, as Python's //.
  int64_t floor_half = base_epochs / 2;
  if (base_epochs % 2 != 0 && base_epochs < 0) --floor_half;
  return proportional > floor_half ? proportional : floor_half;
}

SegmentationMetrics compute_node_metrics(const torch::Tensor& pred, const torch::Tensor& target,
                                         int64_t num_classes) {
  return metrics::compute_metrics(pred, target, num_classes);
}

// ---------------------------------------------------------------------------------------------
// Console texts

double wall_time() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string _elapsed_str(double start) {
  const auto total = static_cast<int64_t>(std::trunc(wall_time() - start));
  const int64_t hours = total / 3600;
  const int64_t minutes = (total % 3600) / 60;
  const int64_t seconds = total % 60;
  if (hours > 0) {
    return std::to_string(hours) + "h " + std::to_string(minutes) + "m " +
           std::to_string(seconds) + "s";
  }
  if (minutes > 0) return std::to_string(minutes) + "m " + std::to_string(seconds) + "s";
  return std::to_string(seconds) + "s";
}

std::string _colorize_metric(const std::string& name, double value) {
  const std::string& colour = value >= 0.9   ? utils::GREEN
                              : value >= 0.7 ? utils::YELLOW
                                             : utils::RED;
  return colour + name + " " + utils::fixed(value, 4) + utils::RESET;
}

// ---------------------------------------------------------------------------------------------
// Member bookkeeping and the node summary

namespace detail {

bool is_validation_epoch(int64_t epoch, int64_t epochs, int64_t val_interval) {
  return epoch % val_interval == 0 || epoch == epochs;
}

std::optional<double> warmup_lr(double lr, int64_t epoch, int64_t warmup_epochs) {
  if (warmup_epochs > 0 && epoch <= warmup_epochs) {
    return lr * (static_cast<double>(epoch) / static_cast<double>(warmup_epochs));
  }
  return std::nullopt;
}

MemberProgress::MemberProgress(int64_t patience, int64_t min_epochs, int64_t val_interval)
    : patience_(patience), min_epochs_(min_epochs), val_interval_(val_interval) {}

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
  epochs_without_improvement += val_interval_;
  return false;
}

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

MemberPlan plan_members(int64_t members, int64_t configured_threads, int64_t cores,
                        int64_t member_threads, int64_t members_at_once,
                        std::optional<int64_t> available_bytes, int64_t member_bytes) {
  members = std::max<int64_t>(members, 1);
  configured_threads = std::max<int64_t>(configured_threads, 1);
  cores = std::max<int64_t>(cores, 1);
  MemberPlan plan;
  plan.threads = member_threads > 0
                     ? member_threads
                     : std::clamp<int64_t>(cores / members, 1, configured_threads);
  if (members_at_once > 0) {
    plan.at_once = std::min(members_at_once, members);
    return plan;
  }
  int64_t fit = std::max<int64_t>(cores / plan.threads, 1);
  if (!available_bytes) {
    fit = 1;
  } else {
    // Half of what is free, for the other processes and the rounding of the estimate.
    const int64_t by_memory = *available_bytes / 2 / std::max<int64_t>(member_bytes, 1);
    fit = std::min(fit, by_memory);
  }
  plan.at_once = std::clamp<int64_t>(fit, 1, members);
  return plan;
}

int64_t member_peak_bytes(int64_t bands, int64_t height, int64_t width, int64_t num_filters,
                          int64_t num_blocks, int64_t base_filters) {
  // Dominated by the spectral features: num_filters (bands, height, width) volumes per 3-D
  // block kept for the backward pass (convolution output, normalisation and activation), plus
  // the gradients and work buffers of the block being differentiated. A member of the default
  // widths on a 198 x 100 x 100 cube measured about 0.7 GiB at its peak; this says 1.1 GiB.
  const double area = static_cast<double>(height) * static_cast<double>(width);
  const double volume = static_cast<double>(bands) * area;
  const double spectral = volume * static_cast<double>(num_filters) *
                          (3.0 * static_cast<double>(std::max<int64_t>(num_blocks, 0)) + 6.0);
  const double planar = area * static_cast<double>(base_filters) * 64.0;
  return static_cast<int64_t>(4.0 * (spectral + planar)) + (int64_t{64} << 20);
}

std::optional<int64_t> available_memory_bytes() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  int64_t value = 0;
  std::string unit;
  while (meminfo >> key >> value) {
    std::getline(meminfo, unit);
    if (key == "MemAvailable:") return value * 1024;  // kB
  }
  return std::nullopt;
}

std::vector<std::string> node_summary_lines(const std::string& node_id,
                                            const std::vector<double>& forest_mious,
                                            int64_t early_stop_count,
                                            const std::string& total_time) {
  using utils::fixed;
  if (forest_mious.empty()) return {};
  const auto n = static_cast<double>(forest_mious.size());
  double sum = 0.0;
  for (double m : forest_mious) sum += m;
  const double mean = sum / n;
  double std_dev = 0.0;
  if (forest_mious.size() >= 2) {
    double squares = 0.0;
    for (double m : forest_mious) squares += (m - mean) * (m - mean);
    std_dev = std::sqrt(squares / n);
  }
  // First occurrence wins ties.
  const auto best_idx = static_cast<size_t>(
      std::max_element(forest_mious.begin(), forest_mious.end()) - forest_mious.begin());
  const auto worst_idx = static_cast<size_t>(
      std::min_element(forest_mious.begin(), forest_mious.end()) - forest_mious.begin());

  std::string mious_str;
  for (size_t i = 0; i < forest_mious.size(); ++i) {
    const double m = forest_mious[i];
    const std::string& colour = m >= 0.65 ? utils::GREEN : m >= 0.45 ? utils::YELLOW : utils::RED;
    if (i > 0) mious_str += "  ";
    mious_str += utils::_c(fixed(m, 4), colour);
  }
  const std::string forests = std::to_string(forest_mious.size());
  return {
      "\n  " + utils::BOLD + "Node '" + node_id + "'" + utils::RESET + " — " + forests +
          " forests trained in " + total_time,
      "  mIoU  " + mious_str + "   " + utils::GRAY + "mean " + fixed(mean, 4) + " ± " +
          fixed(std_dev, 4) + utils::RESET,
      "  " + utils::GREEN + "Best" + utils::RESET + ": Forest " + std::to_string(best_idx + 1) +
          " (" + fixed(forest_mious[best_idx], 4) + ")  " + utils::RED + "Worst" + utils::RESET +
          ": Forest " + std::to_string(worst_idx + 1) + " (" + fixed(forest_mious[worst_idx], 4) +
          ")  " + utils::GRAY + "Early stops: " + std::to_string(early_stop_count) + "/" +
          forests + utils::RESET + "\n",
  };
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Forest training of one node

namespace {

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
    if (!path_) return;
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

struct MemberResult {
  ForestModel forest;
  double best_val_miou = 0.0;
  bool stopped_early = false;
};

void set_learning_rate(torch::optim::Optimizer& optimizer, double lr) {
  for (auto& group : optimizer.param_groups()) {
    static_cast<torch::optim::AdamWOptions&>(group.options()).lr(lr);
  }
}

// Seeds the global generators for forest member `forest_idx` (42 + index) and builds its
// network, whose initial weights come from the default generator.
models::HyperspectralNet start_member(const NodeSetup& setup, int64_t forest_idx) {
  const TrainNodeOptions& opt = setup.options;
  const int64_t seed = 42 + forest_idx;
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
// `epoch_now` when given; a set `cancel` ends the training before the next epoch.
MemberResult train_member(const NodeSetup& setup, int64_t forest_idx,
                          models::HyperspectralNet model,
                          const std::function<void(const io::CsvRow&)>& write_row,
                          std::atomic<int64_t>* epoch_now = nullptr,
                          const std::atomic<bool>* cancel = nullptr) {
  const TrainNodeOptions& opt = setup.options;
  const int64_t seed = 42 + forest_idx;
  utils::console() << utils::forest_banner(forest_idx, setup.actual_forests, seed, opt.node_id)
                   << "\n";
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
  std::optional<io::StateDict> best_state;
  MemberResult result;

  for (int64_t epoch = 1; epoch <= setup.epochs; ++epoch) {
    if (cancel && cancel->load()) break;
    if (epoch_now) epoch_now->store(epoch);
    if (auto lr = detail::warmup_lr(opt.lr, epoch, opt.warmup_epochs)) {
      set_learning_rate(optimizer, *lr);
    }

    model->train();
    optimizer.zero_grad();
    const torch::Tensor output = model->forward(train_x.to(setup.device));
    const torch::Tensor loss = setup.criterion(output, train_y.to(setup.device));
    loss.backward();
    optimizer.step();
    const double train_loss = loss.item<double>();
    if (epoch > opt.warmup_epochs) scheduler.step(train_loss);

    utils::EpochBarOptions bar;
    bar.interval = opt.val_interval;
    if (!detail::is_validation_epoch(epoch, setup.epochs, opt.val_interval)) {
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
      best_state = io::clone_state_dict(io::state_dict(*model), torch::kCPU);
    }

    bar.val_loss = val_loss;
    bar.oa = val.oa;
    bar.miou = val.miou;
    bar.aa = val.aa;
    bar.kappa = val.kappa;
    utils::epoch_bar(epoch, setup.epochs, train_loss, bar);

    using utils::fixed;
    write_row({opt.node_id, std::to_string(forest_idx + 1), std::to_string(epoch),
               fixed(train_loss, 6), fixed(val_loss, 6), fixed(val.oa, 6), fixed(val.miou, 6),
               fixed(val.dice, 6), fixed(val.precision, 6), fixed(val.recall, 6),
               fixed(val.aa, 6), fixed(val.kappa, 6)});

    const auto stop = progress.stop_rule(epoch, val.miou);
    if (stop != detail::MemberProgress::Stop::none) {
      utils::console() << progress.stop_line(stop, epoch) << "\n";
      result.stopped_early = true;
      break;
    }
  }

  if (!best_state) best_state = io::clone_state_dict(io::state_dict(*model), torch::kCPU);

  utils::console() << utils::forest_done_line(forest_idx, setup.actual_forests,
                                            progress.best_val_miou, progress.best_epoch,
                                            progress.best_oa, progress.best_aa, progress.best_kappa,
                                            _elapsed_str(setup.global_start))
                   << std::endl;

  result.forest.state_dict = std::move(*best_state);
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
    results.push_back(
        train_member(setup, forest_idx, start_member(setup, forest_idx), write_row));
  }
  return results;
}

// One member trained on a worker thread: its network and generator, prepared in member order
// on the calling thread, and what it leaves for the calling thread to pass on in order.
struct MemberSlot {
  models::HyperspectralNet model{nullptr};
  at::Generator generator;
  std::ostringstream console;
  std::vector<io::CsvRow> rows;
  std::optional<MemberResult> result;
  std::exception_ptr error;
  std::atomic<int64_t> epoch{0};
  bool done = false;  // guarded by the runner's mutex
};

// The members side by side on `plan.at_once` threads of `plan.threads` intra-op threads each,
// taken in member order. Every member draws its initial weights, as in turn, right after
// seeding the default generator, and its dropout masks from a copy of that generator taken
// then; its console text and rows are held back and passed on (console text to this thread's
// console, rows to write_row) in member order as soon as it and all members before it are
// done. At the end the default generator holds the last member's state, as after training the
// members in turn.
std::vector<MemberResult> train_members_side_by_side(
    const NodeSetup& setup, const detail::MemberPlan& plan,
    const std::function<void(const io::CsvRow&)>& write_row) {
  const int64_t count = setup.actual_forests;
  std::vector<std::unique_ptr<MemberSlot>> slots;
  at::Generator default_generator = at::detail::getDefaultCPUGenerator();
  for (int64_t forest_idx = 0; forest_idx < count; ++forest_idx) {
    auto slot = std::make_unique<MemberSlot>();
    slot->model = start_member(setup, forest_idx);
    std::lock_guard<std::mutex> lock(default_generator.mutex());
    slot->generator = default_generator.clone();
    slots.push_back(std::move(slot));
  }

  std::mutex mutex;
  std::condition_variable member_done;
  std::atomic<int64_t> next{0};
  std::atomic<bool> cancel{false};
  const int threads = static_cast<int>(plan.threads);
  const auto work = [&]() {
    at::internal::lazy_init_num_threads();
    at::set_num_threads(threads);
    for (int64_t i = next++; i < count && !cancel.load(); i = next++) {
      MemberSlot& slot = *slots[static_cast<size_t>(i)];
      try {
        utils::ConsoleRedirect redirect(slot.console);
        models::DropoutGeneratorGuard dropout(slot.generator);
        slot.result = train_member(
            setup, i, slot.model, [&slot](const io::CsvRow& row) { slot.rows.push_back(row); },
            &slot.epoch, &cancel);
      } catch (...) {
        slot.error = std::current_exception();
      }
      slot.model = nullptr;  // the network's memory goes before the next member starts
      {
        std::lock_guard<std::mutex> lock(mutex);
        slot.done = true;
      }
      member_done.notify_all();
    }
  };

  std::vector<std::thread> workers;
  // Stops and joins the workers on every way out, an exception included.
  struct Joiner {
    std::vector<std::thread>& workers;
    std::atomic<bool>& cancel;
    ~Joiner() {
      if (std::uncaught_exceptions() > 0) cancel = true;
      for (std::thread& t : workers) {
        if (t.joinable()) t.join();
      }
    }
  } joiner{workers, cancel};
  for (int64_t t = 0; t < std::min(plan.at_once, count); ++t) workers.emplace_back(work);

  // A terminal gets one status line of the running members, redrawn in place below the
  // finished members' output.
  const bool live = utils::interactive();
  bool status_shown = false;
  const auto clear_status = [&]() {
    if (status_shown) utils::console() << "\r\033[K" << std::flush;
    status_shown = false;
  };
  const auto show_status = [&]() {
    std::string text;
    for (int64_t i = 0; i < count; ++i) {
      const MemberSlot& slot = *slots[static_cast<size_t>(i)];
      const int64_t epoch = slot.epoch.load();
      if (slot.done || epoch == 0) continue;
      text += (text.empty() ? "" : "   ") + std::string("Forest ") + std::to_string(i + 1) +
              "/" + std::to_string(count) + " " + std::to_string(epoch) + "/" +
              std::to_string(setup.epochs);
    }
    if (text.empty()) return;
    utils::console() << "\r  " << utils::GRAY << "running: " << text << utils::RESET << "\033[K"
                     << std::flush;
    status_shown = true;
  };

  std::vector<MemberResult> results;
  std::unique_lock<std::mutex> lock(mutex);
  for (int64_t emitted = 0; emitted < count;) {
    MemberSlot& slot = *slots[static_cast<size_t>(emitted)];
    member_done.wait_for(lock, std::chrono::milliseconds(live ? 500 : 5000),
                         [&slot]() { return slot.done; });
    if (!slot.done) {
      if (live) show_status();
      continue;
    }
    lock.unlock();
    clear_status();
    utils::console() << slot.console.str() << std::flush;
    if (slot.error) {
      cancel = true;
      std::rethrow_exception(slot.error);
    }
    try {
      for (const io::CsvRow& row : slot.rows) write_row(row);
    } catch (...) {
      cancel = true;
      throw;
    }
    results.push_back(std::move(*slot.result));
    ++emitted;
    lock.lock();
  }
  lock.unlock();
  for (std::thread& t : workers) t.join();

  const at::Tensor last_state = slots.back()->generator.get_state();
  std::lock_guard<std::mutex> generator_lock(default_generator.mutex());
  default_generator.set_state(last_state);
  return results;
}

}  // namespace

NodeInfo train_node(const TreeNode& node, const torch::Tensor& data, const torch::Tensor& labels,
                    int64_t total_classes, const torch::Tensor& train_coords,
                    const torch::Tensor& val_coords, const torch::Tensor& fp_map,
                    const TrainNodeOptions& options) {
  check_options(options);

  const std::vector<int64_t>& node_classes = node.classes;
  const auto num_classes = static_cast<int64_t>(node_classes.size()) + 1;
  const int64_t num_bands = data.size(0);
  const int64_t epochs = get_node_epochs(options.base_epochs, node_classes, total_classes);
  const double node_start = wall_time();
  const double global_start = options.global_start.value_or(node_start);
  const int64_t actual_forests = node_classes.size() <= 2
                                     ? std::min(options.num_forests, options.leaf_forests)
                                     : options.num_forests;

  models::CriterionOptions loss;
  loss.loss_type = options.loss_type;
  loss.focal_gamma = options.focal_gamma;
  loss.ignore_index = 0;

  NodeDataset train_ds(data, labels, node_classes, train_coords);
  NodeDataset val_ds(data, labels, node_classes, val_coords);
  utils::console() << utils::node_banner(options.node_id, node_classes, num_classes, epochs,
                                  actual_forests, options.loss_type, options.focal_gamma,
                                  train_ds.num_pixels, val_ds.num_pixels)
            << "\n";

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
  if (setup.device.is_cpu() && actual_forests > 0) {
    // Buffers the block cache keeps from earlier work (the encoder, the previous node) mostly
    // have sizes this node's members never ask for: give them back before measuring what is free.
    utils::release_cached_blocks();
    const detail::MemberPlan plan = detail::plan_members(
        actual_forests, at::get_num_threads(),
        static_cast<int64_t>(std::max(1u, std::thread::hardware_concurrency())),
        options.member_threads, options.members_at_once,
        detail::available_memory_bytes(),
        detail::member_peak_bytes(num_bands, data.size(1), data.size(2), options.num_filters,
                                  options.num_blocks, options.base_filters));
    const int previous_threads = at::get_num_threads();
    if (plan.at_once > 1) {
      members = train_members_side_by_side(setup, plan, write_row);
      at::set_num_threads(previous_threads);  // the workers changed the process-wide default
    } else {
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

  for (const std::string& line : detail::node_summary_lines(
           options.node_id, forest_mious, early_stop_count, _elapsed_str(node_start))) {
    utils::console() << line << "\n";
  }

  const bool is_internal = node.left && node.right;
  if (is_internal && fp_map.defined()) {
    utils::console() << "\n  Training SSSR router for node '" << options.node_id << "' ..." << std::endl;
    TrainRouterOptions router_options;
    router_options.d_model = options.ssm_d_model;
    router_options.epochs = 200;
    router_options.lr = 0.001;
    router_options.device = options.device;
    SSSRRouter router =
        train_router(node, labels, train_coords, val_coords, fp_map, router_options);
    if (router) {
      info.router_state = io::clone_state_dict(io::state_dict(*router), torch::kCPU);
      utils::console() << "  Router trained." << std::endl;
    } else {
      utils::console() << "  Router skipped (too few pixels)." << std::endl;
    }
  }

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

void train_subtree(const TreeNode& node, const torch::Tensor& data, const torch::Tensor& labels,
                   const TrainTreeOptions& options, const std::string& node_id,
                   double global_start, TrainedModels& trained) {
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
  const double global_start = options.global_start.value_or(wall_time());
  TrainedModels trained;
  train_subtree(tree, data, labels, options, options.node_id, global_start, trained);
  return trained;
}

}  // namespace varnak::zuri
