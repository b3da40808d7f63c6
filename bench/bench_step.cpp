// Times one training step and one evaluation forward pass of the default segmentation network,
// on a real scene or on a synthetic one of jasper_ridge's size (198 bands, 100 x 100 pixels,
// 5 outputs).
//   bench_step [--steps N] [--data cube.mat --gt labels.mat] [--tuned 0|1]
// (--tuned 0 leaves out the programs' CPU runtime settings, for comparison)
// (10 timed steps by default; two warm-up steps come first)
#include <fmt/core.h>
#include <sys/resource.h>
#include <torch/torch.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <vector>

#include "varnak/datasets/cubeloader.h"
#include "varnak/io/statedict.h"
#include "varnak/models/cubemodel.h"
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

double median_seconds(int warmup, int steps, const std::function<void()>& step) {
  for (int i = 0; i < warmup; ++i) step();
  std::vector<double> times;
  for (int i = 0; i < steps; ++i) {
    const auto start = Clock::now();
    step();
    times.push_back(seconds_since(start));
  }
  return median(times);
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

  // The phases of each timed training step, for the breakdown.
  std::vector<double> forward_s, backward_s, update_s;
  int step_index = 0;
  const double train = median_seconds(2, steps, [&] {
    net->train();
    auto t0 = Clock::now();
    optimizer.zero_grad();
    torch::Tensor loss = F::cross_entropy(net(x), target, F::CrossEntropyFuncOptions().ignore_index(0));
    const double forward = seconds_since(t0);
    t0 = Clock::now();
    loss.backward();
    const double backward = seconds_since(t0);
    t0 = Clock::now();
    optimizer.step();
    if (step_index++ >= 2) {  // past the warm-up
      forward_s.push_back(forward);
      backward_s.push_back(backward);
      update_s.push_back(seconds_since(t0));
    }
  });
  const double eval = median_seconds(2, steps, [&] {
    net->eval();
    torch::NoGradGuard no_grad;
    net(x);
  });

  fmt::print("HyperspectralNet defaults, input 1x{}x{}x{}, {} outputs, {} parameters\n", bands, H, W,
             classes, varnak::io::count_parameters(*net));
  fmt::print("train step (forward, cross-entropy, backward, AdamW): {:.3f} s (median of {})\n", train,
             steps);
  fmt::print("  medians: forward + loss {:.3f} s, backward {:.3f} s, AdamW step {:.3f} s\n",
             median(forward_s), median(backward_s), median(update_s));
  fmt::print("eval forward (no grad): {:.3f} s (median of {})\n", eval, steps);
  fmt::print("threads: {}\n", at::get_num_threads());
  fmt::print("peak RSS: {:.1f} MiB\n", peak_rss_mib());
  return 0;
}
