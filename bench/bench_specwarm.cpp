// Times the encoder pre-training with its default sizes (d_model 64, d_state 16, 300 epochs,
// batch size 512) on a real scene's own split, seed 42, on the run's device.
//   bench_specwarm [--data cube.mat --gt labels.mat] [--epochs N]
// (jasper_ridge by default; the encoder weights file goes to a scratch directory)
#include <fmt/core.h>
#include <sys/resource.h>
#include <torch/torch.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <unistd.h>

#include "varnak/datasets/cubeloader.h"
#include "varnak/utils/cpuruntime.h"
#include "varnak/utils/device.h"
#include "varnak/zuri/specwarm.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs pretrain_ssm once on a loaded scene and reports load time, training time and peak memory.
// The runtime settings come first, then the seed, which is set once before loading and not again
// before training. The weights path lies in a per-process scratch directory that is created before
// the call and removed after it.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// This is the high-water mark of the whole process, so the figure printed at the end includes
// loading the scene.
double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

}  // namespace

int main(int argc, char** argv) {
  varnak::utils::configure_cpu_runtime(argv);
  std::string data = std::string(VARNAK_DATA_DIR) + "/jasper_ridge/JasperRidge.mat";
  std::string gt = std::string(VARNAK_DATA_DIR) + "/jasper_ridge/JasperRidge_gt.mat";
  int64_t epochs = 300;
  // Flags are read in pairs with their values: a last flag without a value is ignored, and an
  // unknown flag is skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--data") data = argv[i + 1];
    else if (flag == "--gt") gt = argv[i + 1];
    else if (flag == "--epochs") epochs = std::atoll(argv[i + 1]);
  }

  torch::manual_seed(42);
  const auto load_start = Clock::now();
  const varnak::datasets::HyperspectralDataset scene(data, gt);
  const double load_s = seconds_since(load_start);

  // The process id keeps benchmarks running at the same time out of each other's directory.
  const std::filesystem::path scratch =
      std::filesystem::temp_directory_path() / ("bench_specwarm." + std::to_string(::getpid()));
  std::filesystem::create_directories(scratch);

  varnak::zuri::PretrainSSMOptions opts;
  opts.num_classes = scene.num_classes;
  opts.epochs = epochs;
  opts.device = varnak::utils::device_type_text(varnak::utils::choose_device());
  opts.save_path = (scratch / "specwarmed.pt").string();
  const auto start = Clock::now();
  varnak::zuri::pretrain_ssm(scene.data, scene.labels, scene.train_coords, scene.val_coords, opts);
  // Taken before the scratch directory is deleted, so clean-up stays out of the training time.
  const double train_s = seconds_since(start);
  std::filesystem::remove_all(scratch);

  // The time per epoch divides the whole call, set-up included: 30 s over 300 epochs prints 100.0
  // ms. An epoch count of 0 prints 0.0 instead of dividing by zero.
  fmt::print("\npretrain_ssm on {} ({} train / {} val pixels, {} epochs, {} threads, {})\n", data,
             scene.train_coords.size(0), scene.val_coords.size(0), epochs,
             at::get_num_threads(), opts.device);
  fmt::print("  scene load {:.2f} s | pre-training {:.2f} s ({:.1f} ms per epoch) | peak RSS {:.0f} MiB\n",
             load_s, train_s, epochs > 0 ? 1000.0 * train_s / static_cast<double>(epochs) : 0.0,
             peak_rss_mib());
  return 0;
}
