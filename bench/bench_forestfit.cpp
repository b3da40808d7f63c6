// Times the tree trainer on the root of a scene: one node of the default network, N members of
// E epochs (validated every 20), and reports the plan (members at once, threads each) and the
// time per member epoch, to set beside the training step of bench_step and the epochs of
// varnak-train.
//   bench_forestfit [--data cube.mat --gt labels.mat | --synthetic HxWxC] [--epochs N]
//                   [--forests N] [--tuned 0|1] [--at-once N] [--member-threads N]
//                   [--compare 0|1]
// (jasper_ridge by default; --synthetic makes a random scene of that size with nine classes in
// blocks, e.g. 610x340x103; --tuned 0 leaves out the programs' CPU runtime settings;
// --at-once / --member-threads fix the members' sharing of the CPU, 0 = the trainer's choice;
// --compare 1 trains the node twice, members side by side as the trainer chooses and one at a
// time with the configured thread count, and reports the ratio of the two times)
#include <fmt/core.h>
#include <sys/resource.h>
#include <torch/torch.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "varnak/datasets/cubeloader.h"
#include "varnak/models/cubemodel.h"
#include "varnak/utils/cpuruntime.h"
#include "varnak/zuri/forestfit.h"
#include "varnak/zuri/memberpool.h"

namespace {

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

struct Scene {
  torch::Tensor data;    // float32 (C, H, W)
  torch::Tensor labels;  // int64 (H, W)
  torch::Tensor train_coords, val_coords;
  int64_t num_classes = 0;  // class 0 included
};

// Nine classes in vertical stripes, each with its own mean spectrum plus noise; 20% of each
// class's pixels for training, 10% for validation.
Scene synthetic_scene(int64_t h, int64_t w, int64_t c) {
  torch::manual_seed(0);
  Scene s;
  s.num_classes = 10;
  s.labels = ((torch::arange(w, torch::kLong) * 9).div(w, "floor") + 1).expand({h, w}).contiguous();
  const torch::Tensor means = torch::rand({10, c, 1, 1});
  s.data = (means.index({s.labels}).squeeze(-1).squeeze(-1).permute({2, 0, 1}) +
            0.1 * torch::randn({c, h, w}))
               .contiguous();
  const torch::Tensor pick = torch::rand({h, w});
  s.train_coords = torch::nonzero(pick < 0.2);
  s.val_coords = torch::nonzero((pick >= 0.2) & (pick < 0.3));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string data = std::string(VARNAK_DATA_DIR) + "/jasper_ridge/JasperRidge.mat";
  std::string gt = std::string(VARNAK_DATA_DIR) + "/jasper_ridge/JasperRidge_gt.mat";
  std::string synthetic;
  int64_t epochs = 40, forests = 1, at_once = 0, member_threads = 0;
  bool tuned = true, compare = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--data") data = argv[i + 1];
    else if (flag == "--gt") gt = argv[i + 1];
    else if (flag == "--synthetic") synthetic = argv[i + 1];
    else if (flag == "--epochs") epochs = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--forests") forests = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--tuned") tuned = std::string(argv[i + 1]) != "0";
    else if (flag == "--at-once") at_once = std::max(0, std::atoi(argv[i + 1]));
    else if (flag == "--member-threads") member_threads = std::max(0, std::atoi(argv[i + 1]));
    else if (flag == "--compare") compare = std::string(argv[i + 1]) != "0";
  }
  if (tuned) varnak::utils::configure_cpu_runtime(argv);

  Scene scene;
  if (!synthetic.empty()) {
    long h = 0, w = 0, c = 0;
    if (std::sscanf(synthetic.c_str(), "%ldx%ldx%ld", &h, &w, &c) != 3 || h < 32 || w < 32 ||
        c < 1) {
      fmt::print(stderr, "--synthetic takes HxWxC, e.g. 610x340x103\n");
      return 2;
    }
    scene = synthetic_scene(h, w, c);
  } else {
    const varnak::datasets::HyperspectralDataset loaded(data, gt);
    scene = {loaded.data, loaded.labels, loaded.train_coords, loaded.val_coords,
             loaded.num_classes};
  }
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
  const int64_t budget = varnak::utils::cpu_budget();
  const int64_t member_bytes = varnak::models::training_peak_bytes(
      varnak::models::HyperspectralNetOptions(scene.data.size(0), scene.num_classes)
          .num_filters(options.num_filters)
          .num_blocks(options.num_blocks)
          .base_filters(options.base_filters),
      scene.data.size(1), scene.data.size(2));
  const auto memory = varnak::utils::total_memory_bytes();
  const auto plan = varnak::zuri::plan_members(forests, budget, member_threads, at_once, memory,
                                               member_bytes);

  const auto run = [&](const varnak::zuri::TrainTreeOptions& o) {
    const auto start = std::chrono::steady_clock::now();
    const auto trained = varnak::zuri::train_tree(*root, scene.data, scene.labels, o);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };

  const double seconds = run(options);
  const double peak = peak_rss_mib();
  fmt::print("\nroot of {} classes on a {} x {} x {} scene, {} member(s) x {} epochs, default "
             "network; CPU budget {}, {} threads configured, memory {:.1f} GiB\n",
             root->classes.size(), scene.data.size(1), scene.data.size(2), scene.data.size(0),
             forests, epochs, budget, configured,
             memory ? static_cast<double>(*memory) / 1073741824.0 : 0.0);
  fmt::print("members: {} at once, {} threads each (estimated peak {:.0f} MiB per member)\n",
             plan.at_once, plan.threads, static_cast<double>(member_bytes) / 1048576.0);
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
