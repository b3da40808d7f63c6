// Times train_router (200 full-batch epochs, d_model 64) on jasper_ridge's internal tree nodes,
// with the fingerprint map of a freshly seeded encoder (routing-head training costs the same
// whatever the fingerprints hold).
//   bench_router [--data cube.mat --gt labels.mat] [--repeats N]
// jasper_ridge's class tree (classes 1 tree, 2 water, 3 soil, 4 road) divides the root into
// [1, 4] and [3, 2]: its root is the one internal node, so the root is timed with those two
// children, and beside it the larger root child [3, 2] (4,793 pixels) as a node of its own
// with the children [3] and [2].
#include <fmt/core.h>
#include <sys/resource.h>
#include <torch/torch.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "varnak/datasets/cubeloader.h"
#include "varnak/models/bandencoder.h"
#include "varnak/utils/cpuruntime.h"
#include "varnak/utils/device.h"
#include "varnak/zuri/branchgate.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

varnak::zuri::TreeNode node_of(const std::vector<int64_t>& left,
                               const std::vector<int64_t>& right) {
  varnak::zuri::TreeNode node;
  node.classes = left;
  node.classes.insert(node.classes.end(), right.begin(), right.end());
  auto child = [](const std::vector<int64_t>& classes) {
    auto c = std::make_shared<varnak::zuri::TreeNode>();
    c->classes = classes;
    c->depth = 1;
    return c;
  };
  node.left = child(left);
  node.right = child(right);
  return node;
}

}  // namespace

int main(int argc, char** argv) {
  varnak::utils::configure_cpu_runtime(argv);
  std::string data = std::string(VARNAK_DATA_DIR) + "/jasper_ridge/JasperRidge.mat";
  std::string gt = std::string(VARNAK_DATA_DIR) + "/jasper_ridge/JasperRidge_gt.mat";
  int repeats = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--data") data = argv[i + 1];
    else if (flag == "--gt") gt = argv[i + 1];
    else if (flag == "--repeats") repeats = std::max(1, std::atoi(argv[i + 1]));
  }

  torch::manual_seed(42);
  const varnak::datasets::HyperspectralDataset scene(data, gt);
  const torch::Device device = varnak::utils::choose_device();

  // The fingerprint map (H, W, 64) on the CPU, as the tree training program builds it.
  const auto fp_start = Clock::now();
  varnak::models::SpectralSSMEncoder encoder;
  encoder->to(device);
  encoder->eval();
  torch::Tensor fp_map;
  {
    torch::NoGradGuard no_grad;
    fp_map = encoder(scene.data.unsqueeze(0).to(device))[0].permute({1, 2, 0}).contiguous().cpu();
  }
  const double fp_s = seconds_since(fp_start);

  varnak::zuri::TrainRouterOptions opts;
  opts.device = varnak::utils::device_type_text(device);
  struct Case {
    const char* name;
    varnak::zuri::TreeNode node;
  };
  const Case cases[] = {{"root: [1, 4] | [3, 2]", node_of({1, 4}, {3, 2})},
                        {"larger root child: [3] | [2]", node_of({3}, {2})}};
  fmt::print("fingerprint map {} x {} x {} in {:.2f} s\n", fp_map.size(0), fp_map.size(1),
             fp_map.size(2), fp_s);
  for (const auto& c : cases) {
    std::vector<double> times;
    for (int r = 0; r < repeats; ++r) {
      const auto start = Clock::now();
      varnak::zuri::train_router(c.node, scene.labels, scene.train_coords, scene.val_coords, fp_map,
                                 opts);
      times.push_back(seconds_since(start));
    }
    std::sort(times.begin(), times.end());
    fmt::print("train_router, {} ({} epochs, {}): median {:.3f} s over {} runs\n", c.name,
               opts.epochs, opts.device, times[times.size() / 2], repeats);
  }
  fmt::print("peak RSS {:.0f} MiB\n", peak_rss_mib());
  return 0;
}
