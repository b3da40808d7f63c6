// The tree trainer: node datasets and budgets, console texts, member bookkeeping, whole trees on
// a real scene (records, history file, determinism), a member against PyTorch, and the mended
// faults (val_interval below 1, a history file that cannot be written).
#include <ATen/CPUGeneratorImpl.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/tensorfiles.h"
#include "support/testsupport.h"
#include "varnak/datasets/cubeloader.h"
#include "varnak/io/statedict.h"
#include "varnak/io/weightfile.h"
#include "varnak/models/bandencoder.h"
#include "varnak/models/cubemodel.h"
#include "varnak/models/voxelconv.h"
#include "varnak/utils/display.h"
#include "varnak/utils/nprandom.h"
#include "varnak/utils/pytext.h"
#include "varnak/zuri/archive.h"
#include "varnak/zuri/branchgate.h"
#include "varnak/zuri/forestfit.h"
#include "varnak/zuri/memberpool.h"

namespace {

using namespace varnak::zuri;
namespace vt = varnak::testing;
using vt::lines_of;
using vt::write_raw;
namespace ffd = varnak::zuri::detail;
namespace fs = std::filesystem;
using varnak::metrics::SegmentationMetrics;

// Standard output captured for a scope; released also when an exception leaves the scope.
class CapturedStdout {
 public:
  CapturedStdout() { testing::internal::CaptureStdout(); }
  ~CapturedStdout() {
    if (!taken_) testing::internal::GetCapturedStdout();
  }
  std::string text() {
    taken_ = true;
    return testing::internal::GetCapturedStdout();
  }

 private:
  bool taken_ = false;
};

TreeNodePtr leaf(std::vector<int64_t> classes, int64_t depth) {
  auto node = std::make_shared<TreeNode>();
  node->classes = std::move(classes);
  node->depth = depth;
  return node;
}

TreeNodePtr inner(std::vector<int64_t> classes, int64_t depth, TreeNodePtr left,
                  TreeNodePtr right) {
  auto node = std::make_shared<TreeNode>();
  node->classes = std::move(classes);
  node->depth = depth;
  node->left = std::move(left);
  node->right = std::move(right);
  return node;
}

// root [1..5] -> L [1, 2, 3] (-> [1], [2, 3]) and R [4, 5].
TreeNodePtr five_class_tree() {
  return inner({1, 2, 3, 4, 5}, 0,
               inner({1, 2, 3}, 1, leaf({1}, 2), leaf({2, 3}, 2)), leaf({4, 5}, 1));
}

torch::Tensor coords_of(const std::vector<std::pair<int64_t, int64_t>>& pairs) {
  torch::Tensor t = torch::zeros({static_cast<int64_t>(pairs.size()), 2}, torch::kLong);
  for (size_t i = 0; i < pairs.size(); ++i) {
    t[i][0] = pairs[i].first;
    t[i][1] = pairs[i].second;
  }
  return t;
}

bool same_state(const varnak::io::StateDict& a, const varnak::io::StateDict& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].first != b[i].first || !torch::equal(a[i].second, b[i].second)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Node dataset and epoch budget

TEST(NodeDataset, MapsClassesAndBuildsTheSplitMask) {
  // Labels: class 3 at (0, 0) and (1, 1), class 5 at (0, 1), class 12 at (2, 2), class 7 at (2, 0).
  torch::Tensor labels = torch::tensor({0, 5, 0, 0, 3, 0, 7, 0, 12}, torch::kInt).view({3, 3});
  labels[0][0] = 3;
  const torch::Tensor data = torch::rand({4, 3, 3});
  const torch::Tensor split = coords_of({{0, 0}, {0, 1}, {1, 1}, {2, 2}, {1, 1}});
  NodeDataset ds(data, labels, {12, 3, 7}, split);

  EXPECT_EQ(ds.global_to_local, (std::map<int64_t, int64_t>{{3, 1}, {7, 2}, {12, 3}}));
  EXPECT_EQ(ds.local_to_global, (std::map<int64_t, int64_t>{{1, 3}, {2, 7}, {3, 12}}));
  EXPECT_EQ(ds.num_classes, 4);
  const torch::Tensor expected =
      torch::tensor({1, 0, 0, 0, 1, 0, 0, 0, 3}, torch::kLong).view({3, 3});
  EXPECT_TRUE(torch::equal(ds.split_mask, expected)) << ds.split_mask;
  EXPECT_EQ(ds.split_mask.scalar_type(), torch::kLong);
  EXPECT_EQ(ds.num_pixels, 3);  // the class-5 pixel is dropped, the repeated pixel counts once

  // One sample; every index gives the stored tensors themselves.
  EXPECT_EQ(ds.size().value(), 1u);
  for (size_t idx : {size_t{0}, size_t{7}, static_cast<size_t>(-1)}) {
    const auto item = ds.get(idx);
    EXPECT_TRUE(item.data.is_same(data));
    EXPECT_TRUE(item.target.is_same(ds.split_mask));
  }
}

TEST(NodeDataset, EmptySplitsAndBadInput) {
  const torch::Tensor labels = torch::full({4, 5}, 2, torch::kLong);
  const torch::Tensor data = torch::rand({3, 4, 5});
  struct Case {
    const char* name;
    torch::Tensor coords;
  };
  for (const Case& c : {Case{"no coordinates", torch::zeros({0, 2}, torch::kLong)},
                        Case{"no node pixel", coords_of({{0, 0}, {3, 4}})}}) {
    NodeDataset ds(data, labels, {1, 3}, c.coords);
    EXPECT_EQ(ds.num_pixels, 0) << c.name;
    EXPECT_EQ(ds.split_mask.count_nonzero().item<int64_t>(), 0) << c.name;
  }
  // Train and validation datasets of one node agree on the maps; disjoint splits, disjoint masks.
  NodeDataset train(data, labels, {2, 1}, coords_of({{0, 0}, {1, 1}}));
  NodeDataset val(data, labels, {2, 1}, coords_of({{2, 2}, {3, 3}}));
  EXPECT_EQ(train.global_to_local, val.global_to_local);
  EXPECT_EQ(train.local_to_global, val.local_to_global);
  EXPECT_EQ(train.split_mask.gt(0).logical_and(val.split_mask.gt(0)).sum().item<int64_t>(), 0);

  EXPECT_THROW(NodeDataset(data, labels.unsqueeze(0), {1}, coords_of({{0, 0}})),
               std::invalid_argument);
  EXPECT_THROW(NodeDataset(data, labels, {1}, torch::zeros({2, 3}, torch::kLong)),
               std::invalid_argument);
  EXPECT_THROW(NodeDataset(data, labels, {1}, coords_of({{4, 0}})), std::out_of_range);
  EXPECT_THROW(NodeDataset(data, labels, {1}, coords_of({{0, -1}})), std::out_of_range);
}

TEST(GetNodeEpochs, Budgets) {
  struct Case {
    int64_t base, k, total, expected;
  };
  for (const Case& c : {Case{400, 16, 16, 400}, Case{400, 12, 16, 300}, Case{400, 9, 16, 225},
                        Case{400, 8, 16, 200}, Case{400, 2, 16, 200}, Case{300, 11, 16, 206},
                        Case{300, 13, 16, 243}, Case{300, 3, 16, 150}, Case{301, 2, 16, 150},
                        Case{300, 5, 5, 300}, Case{0, 1, 3, 0}}) {
    std::vector<int64_t> classes(static_cast<size_t>(c.k));
    for (int64_t i = 0; i < c.k; ++i) classes[static_cast<size_t>(i)] = 100 - i;
    EXPECT_EQ(get_node_epochs(c.base, classes, c.total), c.expected)
        << c.base << " epochs, " << c.k << " of " << c.total << " classes";
  }
}

// The estimate behind varnak-cascadelearn's memory warning, made from the planned records before
// its encoder stage: the training pass of the largest member over the whole scene.
TEST(TreeTrainingMemory, LargestPlannedMemberAgainstTheMemory) {
  const auto member = [](int64_t num_filters, int64_t num_classes) {
    ForestModel m;  // the estimate reads the sizes alone
    m.num_bands = 12;
    m.num_classes = num_classes;
    m.num_filters = num_filters;
    m.num_blocks = 2;
    m.base_filters = 4;
    return m;
  };
  const auto bytes = [](const ForestModel& m) {
    return varnak::models::training_peak_bytes(
        varnak::models::HyperspectralNetOptions(m.num_bands, m.num_classes)
            .num_filters(m.num_filters)
            .num_blocks(m.num_blocks)
            .base_filters(m.base_filters),
        40, 30);
  };
  NodeInfo root, child;
  root.forests = {member(2, 5), member(2, 5)};
  child.forests = {member(2, 3), member(6, 3)};
  TrainedModels planned;
  planned.set("root", root);
  planned.set("root_L", child);
  const int64_t widest = bytes(child.forests[1]);
  ASSERT_GT(widest, bytes(root.forests[0]));
  EXPECT_EQ(tree_training_peak_bytes(planned, 40, 30), widest);

  const std::string warning = tree_training_memory_warning(planned, 40, 30, widest - 1);
  EXPECT_EQ(warning, varnak::utils::memory_warning(widest, widest - 1));
  EXPECT_EQ(warning.rfind("warning: training a network on this scene needs an estimated ", 0), 0u)
      << warning;
  EXPECT_EQ(tree_training_memory_warning(planned, 40, 30, widest), "");
  EXPECT_EQ(tree_training_memory_warning(planned, 40, 30, std::nullopt), "");
}

// ---------------------------------------------------------------------------------------------
// Node metrics and member bookkeeping

TEST(NodeMetrics, WorkedExampleAndEmptyTarget) {
  // Ten scored pixels (and two unscored ones whose prediction must not count).
  const std::vector<int64_t> target = {1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 0, 0};
  const std::vector<int64_t> pred = {1, 1, 1, 2, 2, 2, 2, 2, 2, 0, 1, 2};
  torch::Tensor scores = torch::zeros({1, 3, 1, 12});
  for (int64_t i = 0; i < 12; ++i) scores[0][pred[static_cast<size_t>(i)]][0][i] = 1.0;
  const torch::Tensor mask = torch::tensor(target, torch::kLong).view({1, 1, 12});
  const SegmentationMetrics m = compute_node_metrics(scores, mask, 3);
  EXPECT_NEAR(m.oa, 0.8, 1e-12);
  EXPECT_NEAR(m.miou, 0.732143, 5e-7);
  EXPECT_NEAR(m.dice, 0.845238, 5e-7);
  EXPECT_NEAR(m.precision, 0.916667, 5e-7);
  EXPECT_NEAR(m.recall, 0.791667, 5e-7);
  EXPECT_NEAR(m.aa, 0.791667, 5e-7);
  EXPECT_NEAR(m.kappa, 0.615385, 5e-7);

  const SegmentationMetrics none = compute_node_metrics(scores, torch::zeros_like(mask), 3);
  for (double v : {none.oa, none.miou, none.dice, none.precision, none.recall, none.aa, none.kappa})
    EXPECT_EQ(v, 0.0);
}

TEST(MemberBookkeeping, ValidationEpochsAndWarmup) {
  std::vector<int64_t> validated;
  for (int64_t e = 1; e <= 45; ++e)
    if (ffd::member_validations(20).validates(e, 45)) validated.push_back(e);
  EXPECT_EQ(validated, (std::vector<int64_t>{20, 40, 45}));
  EXPECT_TRUE(ffd::member_validations(1).validates(3, 3));

  // warm-up 10 at lr 0.001: 0.0001, 0.0002, ..., 0.001, then the scheduler's turn.
  for (int64_t e = 1; e <= 10; ++e)
    EXPECT_DOUBLE_EQ(*ffd::warmup_lr(0.001, e, 10), 0.001 * (static_cast<double>(e) / 10.0));
  EXPECT_EQ(*ffd::warmup_lr(0.001, 10, 10), 0.001);
  EXPECT_FALSE(ffd::warmup_lr(0.001, 11, 10).has_value());
  EXPECT_FALSE(ffd::warmup_lr(0.001, 1, 0).has_value());
  // warm-up longer than the budget: the last epoch still warms up.
  EXPECT_DOUBLE_EQ(*ffd::warmup_lr(0.001, 5, 8), 0.001 * 5.0 / 8.0);
}

TEST(MemberBookkeeping, EarlyStopCounters) {
  using Stop = ffd::MemberProgress::Stop;
  struct Validation {
    int64_t epoch;
    double miou;
    int64_t counter;  // epochs without improvement after this validation
    Stop stop;
  };
  struct Case {
    const char* name;
    int64_t patience, min_epochs, interval;
    std::vector<Validation> script;
    double best_miou;
    int64_t best_epoch;
  };
  const std::vector<Case> cases = {
      {"45 epochs, interval 20, no improvement",
       50, 40, 20,
       {{20, 0.0, 20, Stop::none}, {40, 0.0, 40, Stop::none}, {45, 0.0, 60, Stop::no_improvement}},
       0.0, 0},
      {"patience 50 reached at epoch 100",
       50, 40, 20,
       {{20, 0.3, 0, Stop::none},
        {40, 0.5, 0, Stop::none},
        {60, 0.5, 20, Stop::none},  // a tie is no improvement
        {80, 0.4, 40, Stop::none},
        {100, 0.45, 60, Stop::no_improvement}},
       0.5, 40},
      {"mIoU 0.99 before min_epochs waits",
       50, 40, 20,
       {{20, 0.995, 0, Stop::none}, {40, 0.99, 20, Stop::miou_reached}},
       0.995, 20},
      {"patience met before min_epochs waits",
       10, 40, 10,
       {{10, 0.2, 0, Stop::none}, {20, 0.1, 10, Stop::none}, {30, 0.1, 20, Stop::none},
        {40, 0.1, 30, Stop::no_improvement}},
       0.2, 10},
  };
  for (const Case& c : cases) {
    ffd::MemberProgress progress(c.patience, c.min_epochs, c.interval);
    for (const Validation& v : c.script) {
      SegmentationMetrics scores;
      scores.miou = v.miou;
      scores.oa = v.miou + 0.1;
      progress.validated(v.epoch, scores);
      EXPECT_EQ(progress.epochs_without_improvement, v.counter) << c.name << " @" << v.epoch;
      EXPECT_EQ(progress.stop_rule(v.epoch, v.miou), v.stop) << c.name << " @" << v.epoch;
    }
    EXPECT_EQ(progress.best_val_miou, c.best_miou) << c.name;
    EXPECT_EQ(progress.best_epoch, c.best_epoch) << c.name;
  }
  ffd::MemberProgress progress(50, 40, 20);
  EXPECT_EQ(progress.stop_line(Stop::no_improvement, 100),
            "  ⚡ Early stop: no improvement for 50 epochs at epoch 100");
  EXPECT_EQ(progress.stop_line(Stop::miou_reached, 40), "  ⚡ Early stop: mIoU ≥ 0.99 at epoch 40");
}

// ---------------------------------------------------------------------------------------------
// The plan of a tree's archive

// Planning builds every network once, drawing their initial weights from the global generator;
// what the run draws next is the same after a plan as without one, also after a plan that
// fails at a network: the root's member (too few bands for its channel gate, after its first
// layers have drawn), the routing head after the member, the encoder after every node's networks.
TEST(PlannedArchive, LeavesTheGeneratorsNextDrawAsItWas) {
  const TreeNodePtr tree = inner({1, 2, 3}, 0, leaf({1}, 1), leaf({2, 3}, 1));
  struct Case {
    const char* what;
    int64_t num_bands;
    int64_t d_model;
    int64_t d_state;
    bool throws;
  };
  const Case cases[] = {{"a sound plan", 48, 8, 4, false},
                        {"a member that cannot be built", 6, 8, 4, true},
                        {"a routing head that cannot be built", 48, -1, 4, true},
                        {"an encoder that cannot be built", 48, 8, -1, true}};
  for (const Case& c : cases) {
    TrainTreeOptions o;
    o.total_classes = 3;
    o.base_filters = 4;
    o.num_filters = 2;
    o.num_blocks = 1;
    o.num_forests = 1;
    o.ssm_d_model = c.d_model;
    torch::manual_seed(11);
    const torch::Tensor expected = torch::rand({4});
    torch::manual_seed(11);
    if (c.throws) {
      EXPECT_ANY_THROW(planned_archive(tree, c.num_bands, o, c.d_state, std::nullopt)) << c.what;
    } else {
      EXPECT_EQ(
          planned_archive(tree, c.num_bands, o, c.d_state, std::nullopt).trained_models.size(), 2u)
          << c.what;
    }
    EXPECT_TRUE(torch::equal(torch::rand({4}), expected)) << c.what;
  }
}

// ---------------------------------------------------------------------------------------------
// A small synthetic scene: the edge cases of one node and the mended faults

struct SmallScene {
  torch::Tensor data = torch::rand({8, 32, 32}) + 0.1;
  torch::Tensor labels = torch::randint(1, 4, {32, 32}, torch::kLong);
  torch::Tensor train_coords;
  torch::Tensor val_coords;
  SmallScene() {
    std::vector<std::pair<int64_t, int64_t>> train, val;
    for (int64_t r = 0; r < 32; ++r)
      for (int64_t c = 0; c < 32; ++c) ((r + c) % 3 == 0 ? train : val).push_back({r, c});
    train_coords = coords_of(train);
    val_coords = coords_of(val);
  }
  TrainNodeOptions small_options() const {
    TrainNodeOptions o;
    o.base_filters = 4;
    o.num_filters = 2;
    o.num_blocks = 1;
    o.device = "cpu";
    o.base_epochs = 2;
    o.val_interval = 1;
    o.num_forests = 1;
    return o;
  }
};

TEST(TrainNode, ValIntervalBelowOneIsRefusedBeforeTraining) {
  SmallScene s;
  vt::TempDir dir;
  for (int64_t interval : {0, -3}) {
    TrainNodeOptions o = s.small_options();
    o.val_interval = interval;
    o.out_dir = dir.path().string();
    CapturedStdout captured;
    EXPECT_THROW(train_node(*leaf({1, 2, 3}, 0), s.data, s.labels, 3, s.train_coords,
                            s.val_coords, torch::Tensor(), o),
                 std::invalid_argument);
    TrainTreeOptions t;
    static_cast<TrainNodeOptions&>(t) = o;
    t.total_classes = 3;
    t.train_coords = s.train_coords;
    t.val_coords = s.val_coords;
    vt::expect_error<std::invalid_argument>(
        [&] { train_tree(*leaf({1, 2, 3}, 0), s.data, s.labels, t); },
        "val_interval must be at least 1, got " + std::to_string(interval));
    EXPECT_EQ(captured.text(), "");
    EXPECT_FALSE(fs::exists(dir / "training_history.csv"));
  }
}

TEST(TrainNode, UnwritableHistoryEndsTheRunNamingTheFile) {
  SmallScene s;
  vt::TempDir dir;
  struct Case {
    const char* name;
    fs::path out_dir;
  };
  fs::create_directories(dir / "full");
  fs::create_symlink("/dev/full", dir / "full" / "training_history.csv");
  for (const Case& c : {Case{"removed directory", dir / "gone"}, Case{"full disk", dir / "full"}}) {
    TrainNodeOptions o = s.small_options();
    o.out_dir = c.out_dir.string();
    CapturedStdout captured;
    SCOPED_TRACE(c.name);
    vt::expect_error<std::runtime_error>(
        [&] {
          train_node(*leaf({1, 2}, 0), s.data, s.labels, 3, s.train_coords, s.val_coords,
                     torch::Tensor(), o);
        },
        (c.out_dir / "training_history.csv").string());
    captured.text();
  }
}

TEST(TrainNode, NoEpochsNoMembersNoFingerprints) {
  SmallScene s;
  vt::TempDir dir;
  // No epoch: the member keeps the initial weights of seed 42, nothing is validated or written.
  TrainNodeOptions o = s.small_options();
  o.base_epochs = 0;
  o.out_dir = dir.path().string();
  CapturedStdout captured;
  NodeInfo info = train_node(*inner({1, 2, 3}, 0, leaf({1}, 1), leaf({2, 3}, 1)), s.data,
                             s.labels, 3, s.train_coords, s.val_coords, torch::Tensor(), o);
  const std::string out = captured.text();
  ASSERT_EQ(info.forests.size(), 1u);
  torch::manual_seed(42);
  varnak::models::HyperspectralNet fresh(
      varnak::models::HyperspectralNetOptions(8, 4).num_filters(2).num_blocks(1).base_filters(4));
  EXPECT_TRUE(same_state(info.forests[0].state_dict, varnak::io::state_dict(*fresh)));
  EXPECT_FALSE(fs::exists(dir / "training_history.csv"));
  // An internal node without fingerprints: no router lines and no routing head.
  EXPECT_FALSE(info.router_state.has_value());
  EXPECT_EQ(out.find("router"), std::string::npos) << out;
  EXPECT_EQ(info.d_model, 64);

  // No member: an empty forest and no summary.
  o.base_epochs = 2;
  o.num_forests = 0;
  CapturedStdout captured_again;
  info = train_node(*leaf({1, 2, 3}, 0), s.data, s.labels, 3, s.train_coords, s.val_coords,
                    torch::Tensor(), o);
  EXPECT_EQ(captured_again.text().find("forests trained in"), std::string::npos);
  EXPECT_TRUE(info.forests.empty());
  EXPECT_EQ(info.num_classes, 4);
  EXPECT_EQ(info.num_bands, 8);
}

// Members that stop early: every member's rows end at its stop line's epoch, which is the first
// validation at or after min_epochs with `patience` epochs since its best; the done line names
// that best epoch and mIoU, the summary counts the stops. In turn and side by side alike.
TEST(TrainNode, MembersStopEarly) {
  SmallScene s;
  for (int64_t at_once : {1, 3}) {
    SCOPED_TRACE(at_once);
    vt::TempDir dir;
    TrainNodeOptions o = s.small_options();
    o.base_epochs = 40;
    o.num_forests = 3;
    o.patience = 3;
    o.min_epochs = 6;
    o.val_interval = 1;
    o.lr = 0.01;
    o.member_threads = 1;
    o.members_at_once = at_once;
    o.out_dir = dir.path().string();
    CapturedStdout captured;
    const NodeInfo info = train_node(*leaf({1, 2, 3}, 0), s.data, s.labels, 3, s.train_coords,
                                     s.val_coords, torch::Tensor(), o);
    const std::string out = captured.text();
    ASSERT_EQ(info.forests.size(), 3u);

    // The history: (epoch, mIoU) of every member, in member order.
    std::map<int64_t, std::vector<std::pair<int64_t, double>>> rows;
    const auto lines = lines_of(vt::read_text(dir / "training_history.csv"));
    for (size_t i = 1; i < lines.size(); ++i) {
      const auto f = vt::split_csv(lines[i]);
      rows[std::stoll(f[1])].push_back({std::stoll(f[2]), std::stod(f[6])});
    }
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& [member, history] : rows) {
      SCOPED_TRACE(member);
      double best = 0.0;
      int64_t best_epoch = 0, stop = 0;
      for (size_t k = 0; k < history.size(); ++k) {
        const auto [epoch, miou] = history[k];
        ASSERT_EQ(epoch, static_cast<int64_t>(k) + 1);  // validated every epoch
        if (miou > best) best = miou, best_epoch = epoch;
        if (epoch >= o.min_epochs && (miou >= 0.99 || epoch - best_epoch >= o.patience)) {
          stop = epoch;
          break;
        }
      }
      ASSERT_GT(stop, 0) << "member " << member << " ran all its epochs";
      EXPECT_EQ(static_cast<int64_t>(history.size()), stop);
      const std::string stop_line = best >= 0.99
          ? "⚡ Early stop: mIoU ≥ 0.99 at epoch " + std::to_string(stop)
          : "⚡ Early stop: no improvement for 3 epochs at epoch " + std::to_string(stop);
      const std::string done = "Forest " + std::to_string(member) + "/3 done: best mIoU ";
      vt::expect_in_order(out, {"Forest " + std::to_string(member) + "/3 ·", stop_line, done});
      // The history holds six decimals and the line four, each rounded from the score itself:
      // the line's value is within half its last digit (and the history's rounding) of the best.
      std::smatch m;
      const std::string from_done = out.substr(std::min(out.find(done), out.size()));
      ASSERT_TRUE(
          std::regex_search(from_done, m, std::regex(R"(best mIoU (\d\.\d{4}) at epoch (\d+) )")))
          << out;
      EXPECT_NEAR(std::stod(m[1]), best, 0.00005 + 0.0000005 + 1e-9) << m[0];
      EXPECT_EQ(std::stoll(m[2]), best_epoch) << m[0];
    }
    EXPECT_NE(out.find("Early stops: 3/3"), std::string::npos) << out;
  }
}

// ---------------------------------------------------------------------------------------------
// Whole trees on a real scene: houston13 (10 classes), its 64 x 64 lower-left quarter (classes
// 1, 2, 4 and 5 occur there); the tree holds classes 1 to 5.

class RealTree : public ::testing::Test {
 protected:
  static std::vector<fs::path> scene_files() {
    const fs::path dir = vt::data_dir() / "houston13";
    return {dir / "Houston13_subset.mat", dir / "Houston13_subset_gt10.mat"};
  }
  static void SetUpTestSuite() {
    if (!vt::missing_data(scene_files()).empty()) return;
    const fs::path dir = vt::data_dir() / "houston13";
    CapturedStdout captured;
    const varnak::datasets::HyperspectralDataset scene(
        (dir / "Houston13_subset.mat").string(), (dir / "Houston13_subset_gt10.mat").string());
    const int64_t r0 = 64, c0 = 0, size = 64;
    data_ = new torch::Tensor(
        scene.data.slice(1, r0, r0 + size).slice(2, c0, c0 + size).contiguous());
    labels_ = new torch::Tensor(
        scene.labels.slice(0, r0, r0 + size).slice(1, c0, c0 + size).contiguous());
    auto crop = [&](const torch::Tensor& coords) {
      const torch::Tensor rows = coords.select(1, 0), cols = coords.select(1, 1);
      const torch::Tensor inside = (rows >= r0) & (rows < r0 + size) & (cols >= c0) &
                                   (cols < c0 + size);
      return (coords.index({inside}) - torch::tensor({r0, c0}, torch::kLong)).contiguous();
    };
    train_coords_ = new torch::Tensor(crop(scene.train_coords));
    val_coords_ = new torch::Tensor(crop(scene.val_coords));
  }
  static void TearDownTestSuite() {
    for (torch::Tensor* t : {data_, labels_, train_coords_, val_coords_}) delete t;
  }
  // A few threads: the machine is shared, and results must not depend on its load.
  void SetUp() override {
    threads_ = torch::get_num_threads();
    VARNAK_REQUIRE_DATA(scene_files());  // (without the scene every test is skipped)
    torch::set_num_threads(4);
  }
  void TearDown() override { torch::set_num_threads(threads_); }

  TrainTreeOptions options(const fs::path& out_dir, bool fingerprints) const {
    TrainTreeOptions o;
    o.total_classes = 5;
    o.train_coords = *train_coords_;
    o.val_coords = *val_coords_;
    if (fingerprints) {
      torch::manual_seed(7);
      o.fp_map = torch::randn({labels_->size(0), labels_->size(1), 8});
    }
    o.ssm_d_model = 8;
    o.base_epochs = 4;
    o.num_forests = 2;
    o.leaf_forests = 1;
    o.base_filters = 4;
    o.num_filters = 2;
    o.num_blocks = 1;
    o.val_interval = 2;
    o.device = "cpu";
    o.out_dir = out_dir.string();
    return o;
  }

  static torch::Tensor* data_;
  static torch::Tensor* labels_;
  static torch::Tensor* train_coords_;
  static torch::Tensor* val_coords_;
  int threads_ = 1;
};
torch::Tensor* RealTree::data_ = nullptr;
torch::Tensor* RealTree::labels_ = nullptr;
torch::Tensor* RealTree::train_coords_ = nullptr;
torch::Tensor* RealTree::val_coords_ = nullptr;

TEST_F(RealTree, RecordsHistoryAndDeterminism) {
  vt::TempDir dir;
  const TreeNodePtr tree = five_class_tree();
  const TrainTreeOptions o = options(dir.path(), /*fingerprints=*/true);

  CapturedStdout captured;
  const TrainedModels first = train_tree(*tree, *data_, *labels_, o);
  const std::string out = captured.text();

  // Pre-order ids; the single-class node root_L_L gets no entry.
  std::vector<std::string> ids;
  for (const auto& [id, info] : first) ids.push_back(id);
  ASSERT_EQ(ids, (std::vector<std::string>{"root", "root_L", "root_L_R", "root_R"}));

  struct Expect {
    std::vector<int64_t> classes;
    size_t members;
    bool router;
  };
  const std::vector<Expect> expect = {{{1, 2, 3, 4, 5}, 2, true},
                                      {{1, 2, 3}, 2, true},
                                      {{2, 3}, 1, false},   // leaf_forests caps two-class nodes
                                      {{4, 5}, 1, false}};
  for (size_t n = 0; n < ids.size(); ++n) {
    const NodeInfo& info = first.at(ids[n]);
    SCOPED_TRACE(ids[n]);
    EXPECT_EQ(info.node_classes, expect[n].classes);
    EXPECT_EQ(info.num_classes, static_cast<int64_t>(expect[n].classes.size()) + 1);
    EXPECT_EQ(info.num_bands, 48);
    EXPECT_EQ(info.d_model, 8);
    ASSERT_EQ(info.forests.size(), expect[n].members);
    ASSERT_EQ(info.router_state.has_value(), expect[n].router);
    if (info.router_state) {
      ASSERT_EQ(info.router_state->size(), 4u);
      EXPECT_EQ((*info.router_state)[0].first, "head.0.weight");
      SSSRRouter head(8);
      varnak::io::load_state_dict(*head, *info.router_state, "SSSRRouter");
    }
    for (const ForestModel& f : info.forests) {
      EXPECT_EQ(f.local_to_global.size(), expect[n].classes.size());
      EXPECT_EQ(f.local_to_global.begin()->second, expect[n].classes.front());
      varnak::models::HyperspectralNet net(
          varnak::models::HyperspectralNetOptions(f.num_bands, f.num_classes)
              .num_filters(f.num_filters)
              .num_blocks(f.num_blocks)
              .base_filters(f.base_filters));
      EXPECT_NO_THROW(varnak::io::load_state_dict(*net, f.state_dict, "HyperspectralNet"));
      for (const auto& [key, t] : f.state_dict) ASSERT_TRUE(t.device().is_cpu()) << key;
    }
  }
  // Members differ (seeds 42, 43).
  EXPECT_FALSE(same_state(first.at("root").forests[0].state_dict,
                          first.at("root").forests[1].state_dict));

  // Console: node order, router lines at the internal nodes only.
  size_t pos = 0;
  for (const char* piece : {"Node 'root'", "Training SSSR router for node 'root' ...",
                            "Router trained.", "Node 'root_L'",
                            "Training SSSR router for node 'root_L' ...", "Node 'root_L_R'",
                            "Node 'root_R'"}) {
    const size_t at = out.find(piece, pos);
    ASSERT_NE(at, std::string::npos) << piece << "\n" << out;
    pos = at;
  }
  EXPECT_EQ(out.find("router for node 'root_L_R'"), std::string::npos);

  // History: the header once, one row per validation in node and member order. Budgets: root 4
  // epochs (validated at 2 and 4), the others max(4 * k / 5, 2) = 2.
  const std::vector<std::string> rows = {"root,1,2", "root,1,4", "root,2,2", "root,2,4",
                                         "root_L,1,2", "root_L,2,2", "root_L_R,1,2",
                                         "root_R,1,2"};
  const std::string header =
      "node_id,forest_idx,epoch,loss,val_loss,OA,mIoU,Dice,Precision,Recall,AA,kappa\r";
  auto check_history = [&](size_t runs) {
    const auto lines = lines_of(vt::read_text(dir / "training_history.csv"));
    ASSERT_EQ(lines.size(), 1 + runs * rows.size());
    EXPECT_EQ(lines[0], header);
    for (size_t i = 1; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      EXPECT_EQ(line.rfind(rows[(i - 1) % rows.size()] + ",", 0), 0u) << line;
      EXPECT_EQ(line.back(), '\r');
      size_t commas = 0, dots = 0;
      for (char ch : line) commas += ch == ',', dots += ch == '.';
      EXPECT_EQ(commas, 11u) << line;
      EXPECT_EQ(dots, 9u) << line;
      EXPECT_EQ(line.find('.', line.rfind(',')) + 7, line.size() - 1) << line;  // ".6f"
    }
  };
  check_history(1);

  // Planned before training, the archive of these records and the encoder's weights file have
  // the sizes of the files written after it, the history's rows stay within their bound, and
  // planning draws nothing from the generator.
  {
    at::Generator generator = at::detail::getDefaultCPUGenerator();
    const at::Tensor before = generator.get_state();
    // A seed beyond 16 bits takes more bytes than the default's.
    const varnak::zuri::SplitSettings split{70000, 0.25, 0.125};
    const ModelArchive planned = planned_archive(tree, 48, o, /*d_state=*/4, split);
    EXPECT_TRUE(torch::equal(before, generator.get_state()));
    ModelArchive written;
    written.trained_models = first;
    written.tree = tree;
    written.ssm_state = varnak::io::state_dict(*varnak::models::SpectralSSMEncoder(
        varnak::models::SpectralSSMEncoderOptions().d_model(8).d_state(4)));
    written.d_model = 8;
    written.d_state = 4;
    written.split = split;
    save_archive(dir / "zuri_models.pkl", written);
    EXPECT_EQ(fs::file_size(dir / "zuri_models.pkl"), archive_bytes(planned));
    varnak::io::save_weights(*written.ssm_state, dir / "encoder.pt");
    EXPECT_EQ(fs::file_size(dir / "encoder.pt"),
              varnak::io::weights_file_bytes(*planned.ssm_state));
    const std::vector<varnak::io::PlannedWrite> files =
        planned_writes(planned, o, dir / "zuri_models.pkl", dir / "class_report.csv");
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].bytes, archive_bytes(planned));
    EXPECT_EQ(files[1].path, dir / "training_history.csv");
    EXPECT_GE(files[1].bytes, fs::file_size(dir / "training_history.csv"));
  }

  // A second run with the same directory appends without a header and, trained from the same
  // seeds, gives the same records bit for bit.
  CapturedStdout captured_again;
  const TrainedModels second = train_tree(*tree, *data_, *labels_, o);
  captured_again.text();
  check_history(2);
  const auto lines = lines_of(vt::read_text(dir / "training_history.csv"));
  for (size_t i = 1; i <= rows.size(); ++i) EXPECT_EQ(lines[i], lines[i + rows.size()]);
  ASSERT_EQ(second.size(), first.size());
  for (size_t n = 0; n < ids.size(); ++n) {
    const NodeInfo& a = first.at(ids[n]);
    const NodeInfo& b = second.at(ids[n]);
    ASSERT_EQ(a.forests.size(), b.forests.size());
    for (size_t m = 0; m < a.forests.size(); ++m)
      EXPECT_TRUE(same_state(a.forests[m].state_dict, b.forests[m].state_dict)) << ids[n] << m;
    ASSERT_EQ(a.router_state.has_value(), b.router_state.has_value());
    if (a.router_state) EXPECT_TRUE(same_state(*a.router_state, *b.router_state)) << ids[n];
  }
}

// Members side by side against members in turn with the same per-member thread count: the
// same records bit for bit (the routing head after the forest included, which starts from the
// default generator the last member leaves), the same history file, the same console
// transcript apart from wall-clock times, and the global generators left in the same state;
// progress lines only on standard error, and only while members run side by side.
TEST_F(RealTree, MembersSideBySideMatchMembersInTurn) {
  varnak::utils::detail::set_clock([] { return 0.0; });
  struct Run {
    TrainedModels trained;
    std::string console;
    std::string history;
    torch::Tensor generator_state;
    uint32_t np_next = 0;
    std::string progress;  // standard error
  };
  // Progress lines on standard error every 10 ms while members run side by side.
  varnak::zuri::detail::set_progress_interval(0.01);
  auto train = [&](int64_t at_once) {
    vt::TempDir dir;
    TrainTreeOptions o = options(dir.path(), /*fingerprints=*/true);
    o.num_forests = 3;
    o.leaf_forests = 2;
    o.member_threads = 2;
    o.members_at_once = at_once;
    Run run;
    CapturedStdout captured;
    testing::internal::CaptureStderr();
    run.trained = train_tree(*inner({1, 2, 3}, 0, leaf({1}, 1), leaf({2, 3}, 1)), *data_,
                             *labels_, o);
    run.progress = testing::internal::GetCapturedStderr();
    // Wall-clock times ("3s", "1m 2s") out; the epoch lines' clock is fixed above.
    static const std::regex elapsed(R"((\d+h )?(\d+m )?\d+s\b)");
    run.console = std::regex_replace(captured.text(), elapsed, "T");
    run.history = vt::read_text(dir / "training_history.csv");
    run.generator_state = at::detail::getDefaultCPUGenerator().get_state();
    varnak::utils::NumpyRandom np_copy = varnak::utils::np_global();
    run.np_next = np_copy.random_uint32();
    return run;
  };
  const Run in_turn = train(1);
  const Run side_by_side = train(3);
  const Run two_at_once = train(2);  // the third member waits for a free slot
  varnak::utils::detail::set_clock({});
  varnak::zuri::detail::set_progress_interval(0);
  EXPECT_EQ(in_turn.progress, "");
  EXPECT_NE(side_by_side.progress.find("  progress: node 'root' · "), std::string::npos)
      << side_by_side.progress;

  for (const Run* run : {&side_by_side, &two_at_once}) {
    ASSERT_EQ(run->trained.size(), in_turn.trained.size());
    for (const auto& [id, expected] : in_turn.trained) {
      SCOPED_TRACE(id);
      const NodeInfo& got = run->trained.at(id);
      ASSERT_EQ(got.forests.size(), expected.forests.size());
      for (size_t m = 0; m < got.forests.size(); ++m) {
        EXPECT_TRUE(same_state(got.forests[m].state_dict, expected.forests[m].state_dict)) << m;
      }
      ASSERT_EQ(got.router_state.has_value(), expected.router_state.has_value());
      if (got.router_state) EXPECT_TRUE(same_state(*got.router_state, *expected.router_state));
    }
    EXPECT_EQ(run->history, in_turn.history);
    EXPECT_EQ(run->console, in_turn.console);
    EXPECT_TRUE(torch::equal(run->generator_state, in_turn.generator_state));
    EXPECT_EQ(run->np_next, in_turn.np_next);
  }
  // The members, and therefore the comparison, are real: three different members at the root,
  // a router at the root, rows of every member.
  const NodeInfo& root = in_turn.trained.at("root");
  ASSERT_EQ(root.forests.size(), 3u);
  EXPECT_FALSE(same_state(root.forests[1].state_dict, root.forests[2].state_dict));
  EXPECT_TRUE(root.router_state.has_value());
  EXPECT_NE(in_turn.history.find("\nroot,3,2,"), std::string::npos);
  EXPECT_NE(in_turn.console.find("Forest 3/3"), std::string::npos) << in_turn.console;
}

// A failing member (here: its rows cannot be written) ends a side-by-side run with the error
// naming the file, the members before it passed on and no worker left behind.
TEST(TrainNode, SideBySideFailureEndsTheRun) {
  SmallScene s;
  vt::TempDir dir;
  TrainNodeOptions o = s.small_options();
  o.num_forests = 3;
  o.member_threads = 1;
  o.members_at_once = 3;
  o.out_dir = (dir / "gone").string();
  CapturedStdout captured;
  vt::expect_error<std::runtime_error>(
      [&] {
        train_node(*leaf({1, 2, 3}, 0), s.data, s.labels, 3, s.train_coords, s.val_coords,
                   torch::Tensor(), o);
      },
      (dir / "gone" / "training_history.csv").string());
  const std::string out = captured.text();
  EXPECT_NE(out.find("Forest 1/3"), std::string::npos) << out;
  EXPECT_EQ(out.find("Forest 2/3"), std::string::npos) << out;
}

TEST_F(RealTree, NodeIdsAndStartTimeOfASubtree) {
  // A given id X and start: ids X, X_L, ...; every done line counts from the given start.
  vt::TempDir dir;
  TrainTreeOptions o = options(dir.path(), /*fingerprints=*/false);
  o.node_id = "X";
  o.num_forests = 1;
  o.global_start = varnak::utils::wall_time() - 3 * 3600;
  o.out_dir.reset();
  CapturedStdout captured;
  const TrainedModels trained =
      train_tree(*inner({1, 2, 3}, 0, leaf({1}, 1), leaf({2, 3}, 1)), *data_,
                 *labels_, o);
  const std::string out = captured.text();
  std::vector<std::string> ids;
  for (const auto& [id, info] : trained) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"X", "X_R"}));
  for (const auto& [id, info] : trained) EXPECT_FALSE(info.router_state.has_value()) << id;
  size_t done_lines = 0;
  for (const std::string& line : lines_of(out)) {
    if (line.find(" done: best mIoU ") == std::string::npos) continue;
    ++done_lines;
    EXPECT_NE(line.find("(3h "), std::string::npos) << line;
  }
  EXPECT_EQ(done_lines, 2u);
  EXPECT_FALSE(fs::exists(dir / "training_history.csv"));
}

// ---------------------------------------------------------------------------------------------
// One member against the same steps in PyTorch

// The segmentation network in PyTorch (the architecture the network parity test checks), the
// system's "ce" loss, the node metrics and one member's loop. argv: a directory with cube.bin,
// train.bin, val.bin and the case values lr, warmup, epochs, interval; prints one line per
// validation and per epoch's learning rate, and dumps the best state as best.bin.
const char* kOracle = R"PY(
import sys, torch, numpy as np
import torch.nn.functional as F
from reference_nets import HyperspectralNet

def criterion(out, t):
    nll = F.nll_loss(F.log_softmax(out.float(), 1), t, reduction="none", ignore_index=0)
    return nll.sum() / t.ne(0).sum().float().clamp_min(1.0)

def node_metrics(pred, target, k1):
    p = pred.argmax(1)[target != 0]
    t = target[target != 0]
    n = t.numel()
    if n == 0:
        return [0.0] * 7
    oa = (p == t).sum().item() / n
    ious, dices, precs, recs, accs = [], [], [], [], []
    for c in range(1, k1):
        pc, tc = p == c, t == c
        tp = (pc & tc).sum().item(); fp = (pc & ~tc).sum().item(); fn = (~pc & tc).sum().item()
        u = tp + fp + fn
        if u > 0:
            ious.append(tp / u); dices.append(2 * tp / (2 * tp + fp + fn + 1e-8))
            precs.append(tp / (tp + fp + 1e-8)); recs.append(tp / (tp + fn + 1e-8))
        if tc.sum().item() > 0:
            accs.append(tp / tc.sum().item())
    mean = lambda v: sum(v) / len(v) if v else 0.0
    pe = sum(((p == c).sum().item() / n) * ((t == c).sum().item() / n) for c in range(1, k1))
    kappa = (oa - pe) / (1 - pe + 1e-10) if 1 - pe > 1e-10 else 0.0
    return [oa, mean(ious), mean(dices), mean(precs), mean(recs), mean(accs), kappa]

d = sys.argv[1]
lr, warmup, epochs, interval = float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
C, H, W, K1 = 8, 32, 32, 4
torch.set_num_threads(4)
x = torch.from_numpy(np.fromfile(f"{d}/cube.bin", dtype=np.float32).reshape(1, C, H, W))
ty = torch.from_numpy(np.fromfile(f"{d}/train.bin", dtype=np.int64).reshape(1, H, W))
vy = torch.from_numpy(np.fromfile(f"{d}/val.bin", dtype=np.int64).reshape(1, H, W))

torch.manual_seed(42)
np.random.seed(42)
model = HyperspectralNet(C, K1, 2, 1, 4)
opt = torch.optim.AdamW(model.parameters(), lr=lr, weight_decay=1e-4)
sched = torch.optim.lr_scheduler.ReduceLROnPlateau(opt, patience=10, factor=0.5)
best, best_epoch, best_state = 0.0, 0, None
for epoch in range(1, epochs + 1):
    if warmup > 0 and epoch <= warmup:
        for g in opt.param_groups:
            g["lr"] = lr * (epoch / warmup)
    print("lr", epoch, repr(opt.param_groups[0]["lr"]))
    model.train()
    opt.zero_grad()
    loss = criterion(model(x), ty)
    loss.backward()
    opt.step()
    if epoch > warmup:
        sched.step(loss)
    if epoch % interval == 0 or epoch == epochs:
        model.eval()
        with torch.no_grad():
            out = model(x)
            val_loss = criterion(out, vy).item()
            m = node_metrics(out, vy, K1)
        print("row", epoch, " ".join(f"{v:.6f}" for v in [loss.item(), val_loss] + m))
        if m[1] > best:
            best, best_epoch = m[1], epoch
            best_state = {k: v.clone() for k, v in model.state_dict().items()}
if best_state is None:
    best_state = model.state_dict()
print("best", best_epoch, f"{best:.4f}")
print("final_lr", repr(opt.param_groups[0]["lr"]))
torch.cat([v.detach().reshape(-1).double() for v in best_state.values()]).numpy().tofile(f"{d}/best.bin")
)PY";

TEST(MemberParity, FirstEpochsMatchPyTorch) {
  struct Case {
    const char* name;
    double lr;
    int64_t warmup, epochs, interval;
    // No pixel in either split: the loss stays 0, so the scheduler halves the rate 11 steps
    // after its first step, and with no validation improving, the kept weights are the last
    // ones, shaped by every epoch's rate through the weight decay.
    bool empty_splits;
  };
  const std::vector<Case> cases = {
      {"warm-up, validations, best epoch", 1e-3, 3, 7, 2, false},
      {"scheduler stepped after the warm-up only", 10.0, 4, 24, 5, true},
  };
  const int threads = torch::get_num_threads();
  torch::set_num_threads(4);
  // The oracle runs PyTorch's own conv3d; our faster spectral stack agrees with it only within
  // float rounding, which AdamW amplifies over epochs (that agreement has tests of its own).
  varnak::models::force_reference_voxel_conv(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vt::TempDir dir;
    torch::manual_seed(3);
    const torch::Tensor cube = torch::rand({8, 32, 32}) + 0.1;
    const torch::Tensor labels = torch::randint(0, 4, {32, 32}, torch::kLong);
    const torch::Tensor pick = torch::rand({32, 32});
    const torch::Tensor none = torch::zeros_like(labels);
    const torch::Tensor train_mask = c.empty_splits ? none : torch::where(pick < 0.4, labels, none);
    const torch::Tensor val_mask = c.empty_splits ? none : torch::where(pick > 0.6, labels, none);
    write_raw(dir / "cube.bin", cube);
    write_raw(dir / "train.bin", train_mask);
    write_raw(dir / "val.bin", val_mask);
    const auto py = vt::run_python(kOracle, {dir.path().string(), std::to_string(c.lr),
                                             std::to_string(c.warmup), std::to_string(c.epochs),
                                             std::to_string(c.interval)});
    ASSERT_EQ(py.exit_code, 0) << py.err;

    TrainNodeOptions o;
    o.base_epochs = c.epochs;
    o.num_forests = 1;
    o.base_filters = 4;
    o.num_filters = 2;
    o.num_blocks = 1;
    o.lr = c.lr;
    o.device = "cpu";
    o.warmup_epochs = c.warmup;
    o.val_interval = c.interval;
    o.min_epochs = 1000;
    o.out_dir = dir.path().string();
    // Coordinates of the masks' pixels, row by row; the labels are the node's classes already.
    const torch::Tensor train_coords = train_mask.nonzero();
    const torch::Tensor val_coords = val_mask.nonzero();
    CapturedStdout captured;
    const NodeInfo info = train_node(*leaf({1, 2, 3}, 0), cube, labels, 3, train_coords,
                                     val_coords, torch::Tensor(), o);
    const std::string out = captured.text();

    // Validation rows: the same epochs, losses and scores.
    std::vector<std::vector<double>> expected_rows;
    std::string best_line;
    std::vector<double> lrs;
    for (const std::string& line : lines_of(py.out)) {
      std::istringstream in(line);
      std::string kind;
      in >> kind;
      if (kind == "row") {
        std::vector<double> row;
        for (double v; in >> v;) row.push_back(v);
        expected_rows.push_back(row);
      } else if (kind == "best") {
        std::getline(in, best_line);
      } else if (kind == "lr") {
        int64_t epoch;
        double lr;
        in >> epoch >> lr;
        lrs.push_back(lr);
      }
    }
    if (c.empty_splits) {
      // The case is only telling when the oracle's rate was halved during the run.
      EXPECT_LT(lrs.back(), c.lr);
    }
    const auto lines = lines_of(vt::read_text(dir / "training_history.csv"));
    ASSERT_EQ(lines.size(), expected_rows.size() + 1);
    for (size_t i = 0; i < expected_rows.size(); ++i) {
      std::vector<double> row;
      std::istringstream in(lines[i + 1].substr(lines[i + 1].find(',') + 1));
      std::string field;
      std::getline(in, field, ',');  // forest_idx
      while (std::getline(in, field, ',')) row.push_back(std::stod(field));
      ASSERT_EQ(row.size(), expected_rows[i].size());
      for (size_t j = 0; j < row.size(); ++j)
        EXPECT_NEAR(row[j], expected_rows[i][j], 2e-6) << lines[i + 1] << " column " << j;
    }
    // Best epoch and best mIoU as the done line shows them.
    std::istringstream best(best_line);
    std::string best_epoch, best_miou;
    best >> best_epoch >> best_miou;
    EXPECT_NE(out.find(best_miou + " at epoch " + best_epoch + " "), std::string::npos)
        << best_line << "\n" << out;

    // The kept weights.
    const std::string raw = vt::read_text(dir / "best.bin");
    std::vector<torch::Tensor> flat;
    for (const auto& [key, t] : info.forests.at(0).state_dict)
      flat.push_back(t.reshape(-1).to(torch::kDouble));
    const torch::Tensor ours = torch::cat(flat);
    ASSERT_EQ(raw.size(), ours.nbytes());
    torch::Tensor theirs = torch::empty_like(ours);
    std::memcpy(theirs.data_ptr(), raw.data(), raw.size());
    EXPECT_TRUE(torch::allclose(ours, theirs, c.empty_splits ? 1e-6 : 1e-4, 1e-6))
        << "largest difference " << (ours - theirs).abs().max().item<double>();
  }
  torch::set_num_threads(threads);
  varnak::models::force_reference_voxel_conv(false);
}

}  // namespace
