// Times the tree trainer on the root of a real scene: one node, one forest member of the default
// network, 40 epochs (validated every 20), and reports the time per epoch, to set beside the
// training step of bench_step and the epochs of varnak-train.
//   bench_forestfit [--data cube.mat --gt labels.mat] [--epochs N] [--forests N] [--tuned 0|1]
// (jasper_ridge by default; --tuned 0 leaves out the programs' CPU runtime settings)
#include <fmt/core.h>
#include <sys/resource.h>
#include <torch/torch.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "varnak/datasets/cubeloader.h"
#include "varnak/utils/cpuruntime.h"
#include "varnak/zuri/forestfit.h"

int main(int argc, char** argv) {
  std::string data = std::string(VARNAK_DATA_DIR) + "/jasper_ridge/JasperRidge.mat";
  std::string gt = std::string(VARNAK_DATA_DIR) + "/jasper_ridge/JasperRidge_gt.mat";
  int64_t epochs = 40, forests = 1;
  bool tuned = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--data") data = argv[i + 1];
    else if (flag == "--gt") gt = argv[i + 1];
    else if (flag == "--epochs") epochs = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--forests") forests = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--tuned") tuned = std::string(argv[i + 1]) != "0";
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

  const auto start = std::chrono::steady_clock::now();
  const auto trained = varnak::zuri::train_tree(*root, scene.data, scene.labels, options);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  fmt::print("\nroot of {} classes, {} member(s) x {} epochs, default network, {} threads\n",
             root->classes.size(), trained.at("root").forests.size(), epochs,
             at::get_num_threads());
  fmt::print("tree trainer: {:.1f} s in all, {:.3f} s per epoch (validations included)\n", seconds,
             seconds / static_cast<double>(epochs * forests));
  fmt::print("peak RSS: {:.1f} MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
