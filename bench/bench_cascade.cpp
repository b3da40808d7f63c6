// Times cascade inference (run_inference) in each routing mode on a real scene with a tree of the
// default size: the class tree that build_zuri_tree gives, 5 forest members at the root and 3 at
// every node of two classes, default network and encoder widths, untrained weights. For scale it
// also times the members' own forward passes (rebuild, load, one eval pass each) and the encoder.
//   bench_cascade [--data cube.mat --gt labels.mat] [--repeats N]
// (defaults: jasper_ridge from the shared data, 1 timed run per mode after one warm-up run)
#include <fmt/core.h>
#include <torch/torch.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "varnak/datasets/cubeloader.h"
#include "varnak/io/statedict.h"
#include "varnak/models/bandencoder.h"
#include "varnak/models/cubemodel.h"
#include "varnak/utils/cpuruntime.h"
#include "varnak/zuri/angletree.h"
#include "varnak/zuri/branchgate.h"
#include "varnak/zuri/treedescent.h"

#include "rss.h"

namespace {

using varnak::bench::current_rss_mib;
using varnak::bench::peak_rss_mib;

using Clock = std::chrono::steady_clock;
using namespace varnak;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double best_seconds(int repeats, const std::function<void()>& run) {
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    run();
    best = std::min(best, seconds_since(start));
  }
  return best;
}

// The trained state of a node as the tree trainer would store it, with initial weights:
// `members` default-sized networks and, for an internal node, a routing head.
zuri::NodeInfo untrained_node(const zuri::TreeNode& node, int64_t num_bands, int members,
                              uint64_t seed) {
  std::vector<int64_t> sorted = node.classes;
  std::sort(sorted.begin(), sorted.end());
  zuri::NodeInfo info;
  info.node_classes = node.classes;
  info.num_classes = static_cast<int64_t>(sorted.size()) + 1;
  info.num_bands = num_bands;
  info.num_filters = 8;
  info.num_blocks = 3;
  info.base_filters = 32;
  info.d_model = 64;
  for (int i = 0; i < members; ++i) {
    torch::manual_seed(seed + static_cast<uint64_t>(i));
    models::HyperspectralNet net(models::HyperspectralNetOptions(num_bands, info.num_classes));
    zuri::ForestModel member;
    member.state_dict = io::clone_state_dict(io::state_dict(*net), torch::kCPU);
    for (size_t k = 0; k < sorted.size(); ++k) {
      member.global_to_local[sorted[k]] = static_cast<int64_t>(k) + 1;
      member.local_to_global[static_cast<int64_t>(k) + 1] = sorted[k];
    }
    member.num_classes = info.num_classes;
    member.num_bands = num_bands;
    member.num_filters = 8;
    member.num_blocks = 3;
    member.base_filters = 32;
    info.forests.push_back(std::move(member));
  }
  if (!node.is_leaf()) {
    zuri::SSSRRouter router(64);
    info.router_state = io::clone_state_dict(io::state_dict(*router), torch::kCPU);
  }
  return info;
}

// Pre-order, as the tree trainer stores its nodes: every node of two or more classes.
void add_nodes(const zuri::TreeNode& node, const std::string& id, int64_t num_bands,
               zuri::TrainedModels& models, uint64_t& seed) {
  if (id == "root" || node.classes.size() >= 2) {
    const int members = node.classes.size() <= 2 ? 3 : 5;
    models.set(id, untrained_node(node, num_bands, members, seed));
    seed += 10;
  }
  if (node.left && node.left->classes.size() > 1)
    add_nodes(*node.left, id + "_L", num_bands, models, seed);
  if (node.right && node.right->classes.size() > 1)
    add_nodes(*node.right, id + "_R", num_bands, models, seed);
}

}  // namespace

int main(int argc, char** argv) {
  varnak::utils::configure_cpu_runtime(argv);
  std::string data = std::string(VARNAK_DATA_DIR) + "/jasper_ridge/JasperRidge.mat";
  std::string gt = std::string(VARNAK_DATA_DIR) + "/jasper_ridge/JasperRidge_gt.mat";
  int repeats = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--data")
      data = argv[i + 1];
    else if (flag == "--gt")
      gt = argv[i + 1];
    else if (flag == "--repeats")
      repeats = std::max(1, std::atoi(argv[i + 1]));
  }

  datasets::HyperspectralDatasetOptions opts;
  opts.split = "test";
  const datasets::HyperspectralDataset ds(data, gt, opts);
  const torch::Device cpu(torch::kCPU);
  const zuri::ZuriTree built = zuri::build_zuri_tree(ds.data, ds.labels, ds.num_classes);
  zuri::TrainedModels models;
  uint64_t seed = 42;
  add_nodes(*built.tree, "root", ds.num_bands, models, seed);
  size_t member_count = 0;
  for (const auto& [id, info] : models) {
    member_count += info.forests.size();
    fmt::print("node {}: {} classes, {} members, routing head {}\n", id, info.node_classes.size(),
               info.forests.size(), info.router_state ? "yes" : "no");
  }
  torch::manual_seed(7);
  models::SpectralSSMEncoder encoder;
  encoder->eval();
  const double rss_before = current_rss_mib();

  // The members' forward passes alone, as the cascade runs them (one at a time, rebuilt and
  // loaded from their state dictionaries), and the encoder's one pass over the scene.
  const torch::Tensor batched = ds.data.unsqueeze(0);
  const double members_s = best_seconds(repeats, [&] {
    torch::NoGradGuard no_grad;
    for (const auto& [id, info] : models) {
      for (const auto& m : info.forests) {
        models::HyperspectralNet net(models::HyperspectralNetOptions(m.num_bands, m.num_classes));
        io::load_state_dict(*net, m.state_dict);
        net->eval();
        torch::softmax(net->forward(batched), 1);
      }
    }
  });
  const double encoder_s = best_seconds(repeats, [&] {
    torch::NoGradGuard no_grad;
    encoder->forward(batched);
  });
  fmt::print("scene {}x{}x{}, {} classes, {} trained nodes, {} forest members, threads {}\n",
             ds.data.size(0), ds.data.size(1), ds.data.size(2), ds.num_classes, models.size(),
             member_count, at::get_num_threads());
  fmt::print("members' forward passes alone: {:.3f} s; encoder pass: {:.3f} s\n", members_s,
             encoder_s);

  zuri::InferenceOptions warm;
  warm.routing = "forest";
  zuri::run_inference(*built.tree, models, ds.data, encoder, cpu, ds.num_classes, warm);
  for (const std::string routing : {"forest", "soft", "hybrid"}) {
    zuri::InferenceOptions options;
    options.routing = routing;
    torch::Tensor pred;
    const double s = best_seconds(repeats, [&] {
      pred =
          zuri::run_inference(*built.tree, models, ds.data, encoder, cpu, ds.num_classes, options);
    });
    fmt::print(
        "run_inference {:<6}: {:.3f} s ({:+.1f}% over the members' passes), peak RSS so far {:.1f} "
        "MiB\n",
        routing, s, 100.0 * (s / members_s - 1.0), peak_rss_mib());
  }
  fmt::print("RSS before the runs: {:.1f} MiB (records: weights of {} members held on the CPU)\n",
             rss_before, member_count);
  return 0;
}
