// Writes and reads the model archive of a default-sized tree for jasper_ridge (198 bands,
// classes 1..4): 5 forest members at the root and 3 at each two-class node, default
// HyperspectralNet widths (untrained weights), routing heads, and the default encoder.
//   bench_archive [--dir scratch-dir] [--repeats N]
// Prints the file size and the median wall time of save_archive and of load_archive, and the
// process's peak resident memory.
#include <fmt/core.h>
#include <sys/resource.h>
#include <torch/torch.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "varnak/io/statedict.h"
#include "varnak/models/bandencoder.h"
#include "varnak/models/cubemodel.h"
#include "varnak/zuri/archive.h"

namespace {

using Clock = std::chrono::steady_clock;
using varnak::zuri::ForestModel;
using varnak::zuri::ModelArchive;
using varnak::zuri::NodeInfo;
using varnak::zuri::TreeNode;

// Builds one model archive in memory, then repeatedly saves it to a single scratch file and loads
// it back, timing the two calls separately. The helpers make the class tree's nodes and the
// per-node records, which main registers under ids before the timed loop. File size is read before
// the file is deleted, and peak memory last, so it covers construction as well as the runs.
constexpr int64_t kBands = 198;

std::shared_ptr<TreeNode> node(std::vector<int64_t> classes, int64_t depth) {
  auto n = std::make_shared<TreeNode>();
  n->classes = std::move(classes);
  n->depth = depth;
  return n;
}

// Builds one network and gives each member its own clone of the weights, so members hold equal
// values in separate dictionaries. The output count is one above the class count because local
// labels start at 1: {2, 4} gives k = 3.
NodeInfo trained(const std::vector<int64_t>& classes, int members) {
  NodeInfo info;
  const int64_t k = static_cast<int64_t>(classes.size()) + 1;
  varnak::models::HyperspectralNet net(varnak::models::HyperspectralNetOptions(kBands, k));
  const varnak::io::StateDict weights = varnak::io::state_dict(*net);
  for (int m = 0; m < members; ++m) {
    ForestModel f;
    f.state_dict = varnak::io::clone_state_dict(weights, torch::kCPU);  // one copy per member
    // Sorting makes the local numbering independent of the order in classes: {2, 4} maps 2 to 1
    // and 4 to 2, with the inverse alongside.
    std::vector<int64_t> sorted = classes;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < sorted.size(); ++i) {
      f.global_to_local[sorted[i]] = static_cast<int64_t>(i) + 1;
      f.local_to_global[static_cast<int64_t>(i) + 1] = sorted[i];
    }
    f.num_classes = k;
    f.num_bands = kBands;
    f.num_filters = 8;
    f.num_blocks = 3;
    f.base_filters = 32;
    info.forests.push_back(std::move(f));
  }
  torch::nn::Sequential head(torch::nn::Linear(64, 32), torch::nn::ReLU(), torch::nn::Linear(32, 1));
  // The optional must hold a value before entries are appended through it. Sequential names
  // children by position and ReLU has no parameters, so the keys become head.0.weight,
  // head.0.bias, head.2.weight and head.2.bias.
  info.router_state.emplace();  // the routing head's keys
  for (const auto& [key, t] : varnak::io::state_dict(*head))
    info.router_state->emplace_back("head." + key, t.detach().clone());
  info.node_classes = classes;
  info.num_classes = k;
  info.num_bands = kBands;
  info.num_filters = 8;
  info.num_blocks = 3;
  info.base_filters = 32;
  info.d_model = 64;
  return info;
}

// Sorts its own copy, so the caller's run order survives. An even count gives the upper middle
// value, the third of four; an empty list is not allowed, and main keeps repeats at 1 or more.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir = std::filesystem::temp_directory_path();
  int repeats = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--dir") dir = argv[i + 1];
    else if (arg == "--repeats") repeats = std::max(1, std::atoi(argv[i + 1]));
  }
  torch::manual_seed(0);
  ModelArchive archive;
  auto root = node({1, 2, 3, 4}, 0);
  auto left = node({1, 3}, 1);
  auto right = node({2, 4}, 1);
  left->left = node({1}, 2);
  left->right = node({3}, 2);
  right->left = node({2}, 2);
  right->right = node({4}, 2);
  root->left = left;
  root->right = right;
  archive.tree = root;
  // The ids spell the path from the root, _L and _R matching the children set above. Single-class
  // leaves get no entry, and 5 + 3 + 3 gives the 11 members printed below.
  archive.trained_models.set("root", trained({1, 2, 3, 4}, 5));
  archive.trained_models.set("root_L", trained({1, 3}, 3));
  archive.trained_models.set("root_R", trained({2, 4}, 3));
  varnak::models::SpectralSSMEncoder encoder;
  archive.ssm_state = varnak::io::clone_state_dict(varnak::io::state_dict(*encoder), torch::kCPU);
  archive.d_model = 64;
  archive.d_state = 16;
  int64_t params = 0;
  for (const auto& [id, info] : archive.trained_models)
    for (const auto& f : info.forests)
      for (const auto& [key, t] : f.state_dict) params += t.numel();

  const std::filesystem::path path = dir / ("bench_archive_" + std::to_string(::getpid()) + ".pkl");
  std::vector<double> save_times, load_times;
  for (int r = 0; r < repeats; ++r) {
    auto start = Clock::now();
    varnak::zuri::save_archive(path, archive);
    save_times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    start = Clock::now();
    // The loaded archive lives until the end of the iteration, after its time is recorded, so
    // freeing it is not counted.
    const ModelArchive back = varnak::zuri::load_archive(path);
    load_times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  const auto bytes = std::filesystem::file_size(path);
  std::filesystem::remove(path);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  fmt::print("archive of 11 default members ({:.1f} M values in the forests): {:.1f} MB\n",
             params / 1e6, bytes / 1e6);
  fmt::print("  save_archive (with fsync): median {:.3f} s over {} runs\n", median(save_times),
             repeats);
  fmt::print("  load_archive:              median {:.3f} s over {} runs\n", median(load_times),
             repeats);
  fmt::print("  peak RSS of the process: {:.0f} MB\n", usage.ru_maxrss / 1024.0);
  return 0;
}
