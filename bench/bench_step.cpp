// Times one training step and one evaluation forward pass of the default segmentation network,
// on a real scene or on a synthetic one of jasper_ridge's size (198 bands, 100 x 100 pixels,
// 5 outputs), once with our spectral 3-D stack and once with LibTorch's conv3d in its place,
// and prints the ratio of the two.
//   bench_step [--steps N] [--data cube.mat --gt labels.mat] [--tuned 0|1]
// (--tuned 0 leaves out the programs' CPU runtime settings, for comparison)
// (10 timed steps of each kind by default, alternating; two warm-up steps of each come first)
#include <fmt/core.h>
#include <sys/resource.h>
#include <torch/torch.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "varnak/datasets/cubeloader.h"
#include "varnak/io/statedict.h"
#include "varnak/models/cubemodel.h"
#include "varnak/models/voxelconv.h"
#include "varnak/utils/cpuruntime.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

}  // namespace

int main(int argc, char** argv) {
  int steps = 10;
  std::string data, gt;
  bool tuned = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--steps") steps = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--data") data = argv[i + 1];
    else if (flag == "--gt") gt = argv[i + 1];
    else if (flag == "--tuned") tuned = std::string(argv[i + 1]) != "0";
  }
  if (tuned) varnak::utils::configure_cpu_runtime(argv);
  int64_t bands = 198, classes = 5, H = 100, W = 100;

  torch::manual_seed(42);
  torch::Tensor x, target;
  if (!data.empty() && !gt.empty()) {
    const varnak::datasets::HyperspectralDataset ds(data, gt);
    bands = ds.num_bands;
    classes = ds.num_classes;
    H = ds.data.size(1);
    W = ds.data.size(2);
    x = ds.data.unsqueeze(0);
    target = ds.split_mask.unsqueeze(0);
  } else {
    x = torch::rand({1, bands, H, W});
    target = torch::randint(0, classes, {1, H, W}, torch::kLong);
  }
  varnak::models::HyperspectralNet net(varnak::models::HyperspectralNetOptions(bands, classes));
  torch::optim::AdamW optimizer(net->parameters(),
                                torch::optim::AdamWOptions(1e-4).weight_decay(1e-4));
  namespace F = torch::nn::functional;

  // One training step, timed by phase. Steps with our spectral stack and with LibTorch's own
  // conv3d alternate, so that both see the same load on a shared machine.
  struct Phases {
    std::vector<double> total, forward, backward, update;
  };
  auto train_step = [&](Phases& record) {
    net->train();
    auto t0 = Clock::now();
    const auto start = t0;
    optimizer.zero_grad();
    torch::Tensor loss = F::cross_entropy(net(x), target, F::CrossEntropyFuncOptions().ignore_index(0));
    const double forward = seconds_since(t0);
    t0 = Clock::now();
    loss.backward();
    const double backward = seconds_since(t0);
    t0 = Clock::now();
    optimizer.step();
    record.update.push_back(seconds_since(t0));
    record.forward.push_back(forward);
    record.backward.push_back(backward);
    record.total.push_back(seconds_since(start));
  };
  auto eval_pass = [&](std::vector<double>& record) {
    net->eval();
    torch::NoGradGuard no_grad;
    const auto start = Clock::now();
    net(x);
    record.push_back(seconds_since(start));
  };
  Phases ours, stock, warmup;
  std::vector<double> eval_ours, eval_stock, eval_warmup;
  for (int i = 0; i < steps + 2; ++i) {
    for (const bool reference : {false, true}) {
      varnak::models::force_reference_voxel_conv(reference);
      train_step(i < 2 ? warmup : reference ? stock : ours);
      eval_pass(i < 2 ? eval_warmup : reference ? eval_stock : eval_ours);
    }
  }
  varnak::models::force_reference_voxel_conv(false);

  fmt::print("HyperspectralNet defaults, input 1x{}x{}x{}, {} outputs, {} parameters\n", bands, H, W,
             classes, varnak::io::count_parameters(*net));
  for (const bool reference : {false, true}) {
    const Phases& p = reference ? stock : ours;
    fmt::print("{}\n", reference ? "with LibTorch's conv3d in the spectral stack:"
                                 : "with our spectral stack:");
    fmt::print("  train step (forward, cross-entropy, backward, AdamW): {:.3f} s (median of {})\n",
               median(p.total), steps);
    fmt::print("    medians: forward + loss {:.3f} s, backward {:.3f} s, AdamW step {:.3f} s\n",
               median(p.forward), median(p.backward), median(p.update));
    fmt::print("  eval forward (no grad): {:.3f} s (median of {})\n",
               median(reference ? eval_stock : eval_ours), steps);
  }
  fmt::print("ratio ours / stock: train step {:.2f}, eval forward {:.2f}\n",
             median(ours.total) / median(stock.total), median(eval_ours) / median(eval_stock));
  fmt::print("threads: {}\n", at::get_num_threads());
  fmt::print("peak RSS: {:.1f} MiB\n", peak_rss_mib());
  return 0;
}
