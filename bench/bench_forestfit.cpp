// Times the tree trainer on the root of a real scene: one node of the default network, N
// members of E epochs (validated every 20), and reports the time per member epoch, to set
// beside the training step of bench_step and the epochs of varnak-train.
//   bench_forestfit [--data cube.mat --gt labels.mat] [--epochs N] [--forests N] [--tuned 0|1]
//                   [--at-once N] [--member-threads N] [--compare 0|1]
// (jasper_ridge by default; --tuned 0 leaves out the programs' CPU runtime settings;
// --at-once / --member-threads fix the members' sharing of the CPU, 0 = the trainer's choice;
// --compare 1 trains the node twice, members side by side as the trainer chooses and one at a
// time with the configured thread count, and reports the ratio of the two times)
#include <fmt/core.h>
#include <sys/resource.h>
#include <torch/torch.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "varnak/datasets/cubeloader.h"
#include "varnak/utils/cpuruntime.h"
#include "varnak/zuri/forestfit.h"

namespace {

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string data = std::string(VARNAK_DATA_DIR) + "/jasper_ridge/JasperRidge.mat";
  std::string gt = std::string(VARNAK_DATA_DIR) + "/jasper_ridge/JasperRidge_gt.mat";
  int64_t epochs = 40, forests = 1, at_once = 0, member_threads = 0;
  bool tuned = true, compare = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--data") data = argv[i + 1];
    else if (flag == "--gt") gt = argv[i + 1];
    else if (flag == "--epochs") epochs = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--forests") forests = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--tuned") tuned = std::string(argv[i + 1]) != "0";
    else if (flag == "--at-once") at_once = std::max(0, std::atoi(argv[i + 1]));
    else if (flag == "--member-threads") member_threads = std::max(0, std::atoi(argv[i + 1]));
    else if (flag == "--compare") compare = std::string(argv[i + 1]) != "0";
  }
  if (tuned) varnak::utils::configure_cpu_runtime(argv);

  const varnak::datasets::HyperspectralDataset scene(data, gt);
  auto root = std::make_shared<varnak::zuri::TreeNode>();
  for (int64_t c = 1; c < scene.num_classes; ++c) root->classes.push_back(c);

  varnak::zuri::TrainTreeOptions options;
  options.total_classes = scene.num_classes - 1;
  options.train_coords = scene.train_coords;
  options.val_coords = scene.val_coords;
  options.base_epochs = epochs;
  options.num_forests = forests;
  options.device = "cpu";
  options.members_at_once = at_once;
  options.member_threads = member_threads;

  const int64_t configured = at::get_num_threads();
  const int64_t cores = std::max(1u, std::thread::hardware_concurrency());
  const auto plan = varnak::zuri::detail::plan_members(
      forests, configured, cores, member_threads, at_once,
      varnak::zuri::detail::available_memory_bytes(),
      varnak::zuri::detail::member_peak_bytes(scene.data.size(0), scene.data.size(1),
                                              scene.data.size(2), options.num_filters,
                                              options.num_blocks, options.base_filters));

  const auto run = [&](const varnak::zuri::TrainTreeOptions& o) {
    const auto start = std::chrono::steady_clock::now();
    const auto trained = varnak::zuri::train_tree(*root, scene.data, scene.labels, o);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };

  const double seconds = run(options);
  const double peak = peak_rss_mib();
  fmt::print("\nroot of {} classes, {} member(s) x {} epochs, default network; {} logical cores, "
             "{} threads configured\n",
             root->classes.size(), forests, epochs, cores, configured);
  fmt::print("members: {} at once, {} threads each (estimated peak {:.0f} MiB per member)\n",
             plan.at_once, plan.threads,
             static_cast<double>(varnak::zuri::detail::member_peak_bytes(
                 scene.data.size(0), scene.data.size(1), scene.data.size(2),
                 options.num_filters, options.num_blocks, options.base_filters)) /
                 1048576.0);
  fmt::print("tree trainer: {:.1f} s in all, {:.3f} s per member epoch (validations included)\n",
             seconds, seconds / static_cast<double>(epochs * forests));
  fmt::print("peak RSS: {:.1f} MiB\n", peak);

  if (compare) {
    varnak::zuri::TrainTreeOptions in_turn = options;
    in_turn.members_at_once = 1;
    in_turn.member_threads = configured;
    const double turn_seconds = run(in_turn);
    fmt::print("\none at a time, {} threads: {:.1f} s in all, {:.3f} s per member epoch\n",
               configured, turn_seconds, turn_seconds / static_cast<double>(epochs * forests));
    fmt::print("side by side ({} at once x {} threads): {:.1f} s; speed-up {:.2f}x\n",
               plan.at_once, plan.threads, seconds, turn_seconds / seconds);
  }
  return 0;
}
