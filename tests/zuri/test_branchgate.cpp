// The routing head: both input paths of forward, its state-dictionary keys, and its trainer
// against the same steps written in PyTorch, with the skip, validation and best-weights rules.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/tensorfiles.h"
#include "support/testsupport.h"
#include "varnak/io/statedict.h"
#include "varnak/zuri/branchgate.h"

namespace {

namespace vt = varnak::testing;
using vt::read_raw;
using vt::write_raw;
using varnak::zuri::BestState;
using varnak::zuri::SSSRRouter;
using varnak::zuri::SSSRRouterImpl;
using varnak::zuri::train_router;
using varnak::zuri::TrainRouterOptions;
using varnak::zuri::TreeNode;

// ---------------------------------------------------------------------------------------------
// The network.

TEST(SSSRRouterTest, BothInputPathsGiveTheDocumentedShapes) {
  struct Case {
    std::vector<int64_t> in, out;
  };
  // A 4-D input is read as (N, channels, H, W) and loses axis 1, so {1, 64, 145, 145} gives {1,
  // 145, 145}. Other ranks hold the fingerprint on the last axis and lose that one, so {7, 9, 64}
  // gives {7, 9} and {64} gives a 0-dim tensor.
  const Case cases[] = {
      {{1, 64, 145, 145}, {1, 145, 145}},  // a fingerprint map, channels on axis 1
      {{6, 64, 1, 1}, {6, 1, 1}},          // one-pixel images still take the 4-D path
      {{5, 64}, {5}},
      {{1, 64}, {1}},                      // one row keeps its axis
      {{64}, {}},                          // a single fingerprint gives a 0-dim value
      {{0, 64}, {0}},                      // empty batch
      {{7, 9, 64}, {7, 9}},                // the trainer's (H, W, d_model) layout: rows
  };
  // Seeded before the head is built, because both its initial weights and the random inputs below
  // are drawn from the default generator.
  torch::manual_seed(1);
  SSSRRouter head(64);
  torch::NoGradGuard no_grad;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    const torch::Tensor y = head(torch::randn(c.in));
    EXPECT_EQ(y.sizes().vec(), c.out);
    EXPECT_EQ(y.scalar_type(), torch::kFloat);
    // min() and max() throw on a tensor without elements, so the empty batch is checked for shape
    // and type alone.
    if (y.numel() > 0) {
      EXPECT_GE(y.min().item<float>(), 0.0f);
      EXPECT_LE(y.max().item<float>(), 1.0f);
    }
  }
}

// Feeds the same pixels through the 4-D path, the row path and the single-fingerprint path and
// expects the same probabilities. A head that mixed up its axes could still return the right
// shapes, so this is what ties each output element to its pixel.
TEST(SSSRRouterTest, MapAndRowsAgreeAndModesDoNotMatter) {
  torch::manual_seed(2);
  SSSRRouter head(16);
  torch::NoGradGuard no_grad;
  const torch::Tensor map = torch::randn({2, 16, 5, 7});
  const torch::Tensor from_map = head(map);                      // (2, 5, 7)
  for (int64_t b = 0; b < 2; ++b) {
    // map[b] is (16, 5, 7), and moving the channels last gives a 3-D (5, 7, 16) tensor, which
    // takes the row path. Left unpermuted it would be read as rows of width 7 and not of width 16.
    const torch::Tensor from_rows = head(map[b].permute({1, 2, 0}));  // (5, 7, 16) as rows
    EXPECT_TRUE(torch::allclose(from_map[b], from_rows, 1e-6, 1e-7));
  }
  // Element (b, h, w) is the probability of pixel (h, w) of image b.
  const torch::Tensor pixel = map.index({1, torch::indexing::Slice(), 3, 6});
  // The 16 channel values of one pixel form a 1-D input, so the result is 0-dim and item() can
  // read it directly.
  EXPECT_FLOAT_EQ(head(pixel).item<float>(), from_map.index({1, 3, 6}).item<float>());
  // The comparison is exact: a layer that acts differently in training, such as dropout or batch
  // normalisation, would break it.
  head->train();
  const torch::Tensor in_train = head(map);
  head->eval();
  EXPECT_TRUE(torch::equal(in_train, head(map)));
}

TEST(SSSRRouterTest, StateDictionaryKeysAndStrictLoading) {
  SSSRRouter head(64);
  const auto state = varnak::io::state_dict(*head);
  // Order matters as well as names, since the loop compares by position. The numbering jumps from
  // head.0 to head.2, so the module at index 1 holds no parameters or buffers.
  const std::vector<std::pair<std::string, std::vector<int64_t>>> expected = {
      {"head.0.weight", {32, 64}}, {"head.0.bias", {32}}, {"head.2.weight", {1, 32}},
      {"head.2.bias", {1}}};
  // Stops the test on a length mismatch, because the loop would otherwise index past the end of
  // expected.
  ASSERT_EQ(state.size(), expected.size());
  for (size_t i = 0; i < state.size(); ++i) {
    EXPECT_EQ(state[i].first, expected[i].first);
    EXPECT_EQ(state[i].second.sizes().vec(), expected[i].second);
  }
  // 64 * 32 + 32 for the first layer plus 32 * 1 + 1 for the second: 2048 + 32 + 32 + 1 = 2113.
  EXPECT_EQ(varnak::io::count_parameters(*head), 2113);
  SSSRRouter narrow(32);
  // A linear weight is stored as (outputs, inputs), so head.0.weight of a head built for width 32
  // cannot fit one built for width 64. Loading has to throw and not skip the entry.
  EXPECT_THROW(varnak::io::load_state_dict(*head, varnak::io::state_dict(*narrow)),
               std::runtime_error);
}

TEST(SSSRRouterTest, InputOfAnotherWidthIsAClearError) {
  SSSRRouter head(64);
  // The second shape ends in 64 and must still fail: being 4-D, its channels are on axis 1, which
  // holds 9. The other two carry 32 where the head expects 64, one on the last axis and one on
  // axis 1.
  const std::vector<std::vector<int64_t>> shapes = {{5, 32}, {1, 9, 9, 64}, {3, 32, 4, 4}};
  for (const auto& shape : shapes) {
    SCOPED_TRACE(::testing::PrintToString(shape));
    // The type matters: LibTorch's own shape errors are c10::Error, which is not a
    // std::invalid_argument, so the head has to check the width before its first layer runs.
    EXPECT_THROW(head(torch::zeros(shape)), std::invalid_argument);
  }
}

// ---------------------------------------------------------------------------------------------
// The best-weights rule.

TEST(BestStateTest, OnlyAStrictlyHigherAccuracyReplacesTheKeptWeights) {
  torch::nn::Linear layer(2, 1);
  BestState best;
  // Starting from a best of 0.0, 0.9 and then 0.95 are improvements. The second 0.95 is a tie and
  // the last 0.9 is lower, so both are turned down.
  const double accuracies[] = {0.9, 0.95, 0.95, 0.9};
  const bool kept[] = {true, true, false, false};
  for (int i = 0; i < 4; ++i) {
    // Without this guard, autograd refuses an in-place fill of a leaf parameter that requires
    // gradients.
    torch::NoGradGuard no_grad;
    // Each offer carries its own weight value, 1 to 4, so the kept tensor reveals which offer it
    // came from.
    layer->weight.fill_(static_cast<float>(i + 1));
    EXPECT_EQ(best.offer(accuracies[i], *layer), kept[i]) << i;
  }
  EXPECT_DOUBLE_EQ(best.best_accuracy(), 0.95);
  ASSERT_TRUE(best.state().has_value());
  const torch::Tensor w = varnak::io::find_tensor(*best.state(), "weight");
  EXPECT_TRUE(torch::equal(w, torch::full({1, 2}, 2.0f)));  // the second evaluation's weights
  EXPECT_TRUE(w.device().is_cpu());
  {
    torch::NoGradGuard no_grad;
    layer->weight.fill_(9.0f);
  }
  EXPECT_EQ(w[0][0].item<float>(), 2.0f);  // a clone, not a view of the live weights

  BestState never;
  EXPECT_FALSE(never.offer(0.0, *layer));  // 0.0 never becomes the best
  // An empty state tells the caller that no evaluation scored above 0.0. The PyTorch trainer below
  // falls back on the final weights in that situation.
  EXPECT_FALSE(never.state().has_value());
}

// ---------------------------------------------------------------------------------------------
// The trainer.

// The trainer written in PyTorch. argv: dir seed epochs d_model lr threads left right, where
// left and right are comma-separated class lists. Reads labels.bin (int64 H,W), fp.bin (float32
// H,W,D), train.bin / val.bin (int64 N,2) and shape.txt "H W D"; prints what train_router
// prints; writes the head's state as <i>.bin with manifest.txt ("none" when no head) and four
// generator draws made after the call as after.bin.
const char* kReference = R"PY(
import sys, torch, numpy as np
import torch.nn as nn
import torch.optim as optim
from reference_nets import SSSRRouter

def train_router(node, labels, train_coords, val_coords, fp_map, d_model=64, epochs=200,
                 lr=0.001, device="cuda"):
    left_classes = set(node["left"]["classes"])
    right_classes = set(node["right"]["classes"])
    node_classes = left_classes | right_classes
    def prepare_split(coords):
        rows, cols = coords[:, 0], coords[:, 1]
        lab = np.asarray(labels[rows, cols]).astype(np.int64)
        keep = np.isin(lab, list(node_classes))
        if keep.sum() < 2:
            return None, None
        tgt = torch.from_numpy(np.isin(lab[keep], list(left_classes)).astype(np.float32))
        keep_t = torch.from_numpy(keep)
        return fp_map[rows[keep_t], cols[keep_t]], tgt
    train_fp, train_tgt = prepare_split(train_coords)
    val_fp, val_tgt = prepare_split(val_coords)
    if train_fp is None or len(train_tgt) < 4:
        return None
    n_left = int((train_tgt == 1.0).sum().item())
    n_right = int((train_tgt == 0.0).sum().item())
    total = n_left + n_right
    if n_left > 0 and n_right > 0:
        w_left = total / (2.0 * n_left)
        w_right = total / (2.0 * n_right)
        sample_weights = torch.from_numpy(
            np.where(train_tgt.numpy() == 1.0, w_left, w_right).astype(np.float32))
    else:
        sample_weights = torch.ones(total)
    sample_weights = sample_weights.to(device)
    train_fp, train_tgt = train_fp.to(device), train_tgt.to(device)
    has_val = val_fp is not None and len(val_tgt) > 1
    if has_val:
        val_fp, val_tgt = val_fp.to(device), val_tgt.to(device)
    head = SSSRRouter(d_model=d_model).to(device)
    optimizer = optim.AdamW(head.parameters(), lr=lr, weight_decay=1e-4)
    criterion = nn.BCELoss(reduction="none")
    best_val_acc, best_state = 0.0, None
    for epoch in range(1, epochs + 1):
        head.train()
        probs = head(train_fp)
        loss = (criterion(probs, train_tgt) * sample_weights).mean()
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()
        if epoch == epochs or (has_val and epoch % 50 == 0):
            head.eval()
            with torch.no_grad():
                train_acc = ((head(train_fp) > 0.5).float() == train_tgt).float().mean().item()
                if has_val:
                    val_acc = ((head(val_fp) > 0.5).float() == val_tgt).float().mean().item()
                    if val_acc > best_val_acc:
                        best_val_acc = val_acc
                        best_state = {k: v.cpu().clone() for k, v in head.state_dict().items()}
    if has_val:
        print(f"    Router: train_acc={train_acc:.4f} | val_acc={best_val_acc:.4f} | left={n_left} right={n_right}")
    else:
        print(f"    Router: train_acc={train_acc:.4f} | no val | left={n_left} right={n_right}")
        best_state = {k: v.cpu().clone() for k, v in head.state_dict().items()}
    if best_state is None:
        best_state = {k: v.cpu().clone() for k, v in head.state_dict().items()}
    head = head.cpu()
    head.load_state_dict(best_state)
    head.eval()
    return head

out = sys.argv[1]
seed, epochs, d_model = (int(a) for a in sys.argv[2:5])
lr = float(sys.argv[5])
torch.set_num_threads(int(sys.argv[6]))
left = [int(c) for c in sys.argv[7].split(",") if c]
right = [int(c) for c in sys.argv[8].split(",") if c]
H, W, D = (int(s) for s in open(f"{out}/shape.txt").read().split())
labels = torch.from_numpy(np.fromfile(f"{out}/labels.bin", dtype=np.int64).reshape(H, W))
fp_map = torch.from_numpy(np.fromfile(f"{out}/fp.bin", dtype=np.float32).reshape(H, W, D))
train = torch.from_numpy(np.fromfile(f"{out}/train.bin", dtype=np.int64).reshape(-1, 2))
val = torch.from_numpy(np.fromfile(f"{out}/val.bin", dtype=np.int64).reshape(-1, 2))
node = {"classes": left + right, "depth": 0,
        "left": {"classes": left, "depth": 1, "left": None, "right": None},
        "right": {"classes": right, "depth": 1, "left": None, "right": None}}
torch.manual_seed(seed)
head = train_router(node, labels, train, val, fp_map, d_model=d_model, epochs=epochs, lr=lr,
                    device="cpu")
torch.randint(0, 1 << 30, (4,)).numpy().tofile(f"{out}/after.bin")
if head is None:
    open(f"{out}/manifest.txt", "w").write("none\n")
else:
    manifest = []
    for i, (k, v) in enumerate(head.state_dict().items()):
        v.contiguous().numpy().tofile(f"{out}/{i}.bin")
        manifest.append(k + "\t" + ",".join(str(s) for s in v.shape))
    open(f"{out}/manifest.txt", "w").write("\n".join(manifest) + "\n")
)PY";

using Counts = std::vector<std::pair<int64_t, int64_t>>;  // (class id, pixels)

// The scene has 16 * 16 = 256 pixels, which bounds the sum of all training and validation counts
// passed to make_scene.
constexpr int64_t kSide = 16;
// Must be at least 3, because make_scene writes its class bumps into channels 0, 1 and 2.
constexpr int64_t kWidth = 8;  // d_model of the trainer tests

// A 16 x 16 scene: the training pixels (counts per class), then the validation pixels, placed
// in a shuffled order; every other pixel is unlabelled. Fingerprints are noise plus a
// class-specific bump, so the two children are separable.
struct Scene {
  // labels is an int64 (16, 16) map with 0 for unlabelled, train and val are int64 (N, 2) lists of
  // row and column, and fp is a float32 (16, 16, 8) map with the channels last.
  torch::Tensor labels, train, val, fp;
};

// Reseeds the default generator and draws from it, so a caller that needs a certain generator
// state for training has to seed again after this call.
Scene make_scene(const Counts& train, const Counts& val, uint64_t seed) {
  torch::manual_seed(seed);
  std::vector<int64_t> ids;
  // Writes one class id per pixel, all training ids before the validation ids: {{1, 2}, {2, 1}}
  // becomes 1, 1, 2. The split at n_train further down relies on this order.
  for (const auto* counts : {&train, &val})
    for (const auto& [cls, n] : *counts) ids.insert(ids.end(), n, cls);
  // A permutation yields distinct positions, so no pixel receives two classes and the two splits
  // cannot overlap.
  const torch::Tensor place = torch::randperm(kSide * kSide).slice(0, 0, ids.size());
  Scene s;
  s.labels = torch::zeros({kSide, kSide}, torch::kLong);
  // Turns a flat position into row and column: 37 becomes row 2, column 5, since 37 = 2 * 16 + 5.
  const torch::Tensor rc = torch::stack({place.div(kSide, "floor"), place.remainder(kSide)}, 1);
  s.labels.index_put_({rc.select(1, 0), rc.select(1, 1)}, torch::tensor(ids, torch::kLong));
  int64_t n_train = 0;
  for (const auto& [cls, n] : train) n_train += n;
  s.train = rc.slice(0, 0, n_train).contiguous();
  s.val = rc.slice(0, n_train).contiguous();
  s.fp = torch::randn({kSide, kSide, kWidth}) * 0.5;
  // select returns a view, so add_ writes into s.fp itself. Classes 1, 2 and 4 are raised by 2.0
  // in channels 0, 1 and 2, four times the noise's standard deviation of 0.5; class 3 stays pure
  // noise.
  s.fp.select(2, 0).add_(s.labels.eq(1).to(torch::kFloat) * 2.0);
  s.fp.select(2, 1).add_(s.labels.eq(2).to(torch::kFloat) * 2.0);
  s.fp.select(2, 2).add_(s.labels.eq(4).to(torch::kFloat) * 2.0);
  return s;
}

// Builds a parent with two childless children. The parent's class list is the left classes
// followed by the right ones, and the children get depth 1.
TreeNode make_node(const std::vector<int64_t>& left, const std::vector<int64_t>& right) {
  TreeNode node;
  node.classes = left;
  node.classes.insert(node.classes.end(), right.begin(), right.end());
  auto leaf = [](const std::vector<int64_t>& classes) {
    auto child = std::make_shared<TreeNode>();
    child->classes = classes;
    child->depth = 1;
    return child;
  };
  node.left = leaf(left);
  node.right = leaf(right);
  return node;
}

// d_model has to equal the last axis of the scene's fingerprints, and lr has to equal the "0.01"
// handed to the Python script, or the two trainers would no longer run the same steps.
TrainRouterOptions small_options(int64_t epochs) {
  TrainRouterOptions o;
  o.d_model = kWidth;
  o.epochs = epochs;
  o.lr = 0.01;
  o.device = "cpu";
  return o;
}

// {1, 4} gives "1,4". An empty list gives an empty string, which the script's "if c" filter turns
// back into an empty list.
std::string join(const std::vector<int64_t>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::to_string(ids[i]);
  return out;
}

// Node: classes 1 and 4 on the left, 2 on the right; class 3 belongs to neither child.
const std::vector<int64_t> kLeft = {1, 4};
const std::vector<int64_t> kRight = {2};

// Walks both thresholds from either side: three training pixels of the node give no head and four
// give one; one validation pixel of the node counts as no validation and two are enough. Pixels of
// class 3 must not count towards either.
TEST(TrainRouterTest, SkipRuleAndValidationShare) {
  // The accuracy is matched by pattern, since these cases are about which branch runs and not
  // about the score reached.
  const std::string row = R"(    Router: train_acc=[01]\.\d{4} \| )";
  struct Case {
    const char* name;
    Counts train, val;
    bool trains;
    std::string line;  // regular expression of the summary line
  };
  // "three pixels" has twelve labelled training pixels, but nine are class 3, so it still falls
  // short of four. With two validation pixels the accuracy can only be 0, 0.5 or 1, which is why
  // that pattern lists three values.
  const Case cases[] = {
      {"no pixel of the node", {{3, 9}}, {{1, 3}, {2, 3}}, false, ""},
      {"one pixel", {{1, 1}, {3, 9}}, {{1, 3}, {2, 3}}, false, ""},
      {"two pixels", {{1, 1}, {2, 1}}, {{1, 3}, {2, 3}}, false, ""},
      {"three pixels", {{1, 2}, {2, 1}, {3, 9}}, {{1, 3}, {2, 3}}, false, ""},
      {"four pixels, no validation pixel", {{1, 2}, {2, 2}, {3, 5}}, {{3, 4}}, true,
       row + R"(no val \| left=2 right=2\n)"},
      {"one validation pixel", {{1, 2}, {4, 1}, {2, 1}}, {{2, 1}, {3, 4}}, true,
       row + R"(no val \| left=3 right=1\n)"},
      {"two validation pixels", {{1, 2}, {2, 2}}, {{4, 1}, {2, 1}}, true,
       row + R"(val_acc=(0\.0000|0\.5000|1\.0000) \| left=2 right=2\n)"},
  };
  const TreeNode node = make_node(kLeft, kRight);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Scene s = make_scene(c.train, c.val, 21);
    // Tensors share storage even through a const reference, so a copy is needed to notice a
    // trainer that writes into the label map.
    const torch::Tensor labels_before = s.labels.clone();
    ::testing::internal::CaptureStdout();
    SSSRRouter head = train_router(node, s.labels, s.train, s.val, s.fp, small_options(60));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(torch::equal(s.labels, labels_before));
    if (!c.trains) {
      EXPECT_TRUE(head.is_empty());
      EXPECT_EQ(printed, "");
      // The holder is empty here, and the checks below would dereference it.
      continue;
    }
    ASSERT_FALSE(head.is_empty());
    // regex_match has to consume the whole output, so an extra printed line fails as well as a
    // wrong one.
    EXPECT_TRUE(std::regex_match(printed, std::regex(c.line))) << printed;
    EXPECT_FALSE(head->is_training());
    for (const auto& [key, value] : varnak::io::state_dict(*head))
      EXPECT_TRUE(value.device().is_cpu()) << key;
  }
}

// The same steps in PyTorch after the same seed: the same summary line, the same generator use
// and the same weights.
TEST(TrainRouterTest, MatchesPyTorchStepsAfterTheSameSeed) {
  struct Case {
    const char* name;
    Counts train, val;
    int64_t epochs;
    bool swap_val;  // validation fingerprints of the other child: every evaluation scores 0.0
    std::string line_part;
  };
  // In the last case the class weights are 16 / (2 * 10) = 0.8 on the left and 16 / (2 * 6) = 1.33
  // on the right. "left only" has a single validation pixel of the node, one short of what
  // validation needs.
  const Case cases[] = {
      // 30 left, 10 right: weights 40/60 and 2.0; evaluations at 50, 100 and 120.
      {"30 left, 10 right", {{1, 20}, {4, 10}, {2, 10}, {3, 6}}, {{1, 4}, {4, 2}, {2, 5}, {3, 2}},
       120, false, " left=30 right=10"},
      // One-sided: every weight 1.0, no validation, the final weights.
      {"left only", {{1, 6}, {4, 3}, {3, 4}}, {{1, 1}}, 60, false, "| no val | left=9 right=0"},
      // Validation always wrong: the final weights and 0.0000.
      {"validation always wrong", {{1, 12}, {2, 12}}, {{1, 3}, {2, 3}}, 100, true,
       " | val_acc=0.0000 | left=12 right=12"},
      // The default 200 epochs: evaluations at 50, 100, 150 and 200.
      {"default epochs", {{1, 5}, {4, 5}, {2, 6}}, {{1, 2}, {4, 1}, {2, 3}}, 200, false,
       " left=10 right=6"},
  };
  const TreeNode node = make_node(kLeft, kRight);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s = make_scene(c.train, c.val, 33);
    if (c.swap_val) {
      const torch::Tensor rows = s.val.select(1, 0), cols = s.val.select(1, 1);
      const torch::Tensor lab = s.labels.index({rows, cols});
      // Only the validation pixels are relabelled, 1 to 2 and the rest to 1, while their
      // fingerprints keep the old class's bump. A head that learned the training split therefore
      // gets them all wrong, and 0.0 is not above the initial best of 0.0.
      s.labels.index_put_({rows, cols}, torch::where(lab.eq(1), torch::full_like(lab, 2),
                                                     torch::full_like(lab, 1)));
    }
    vt::TempDir dir;
    // Written after the relabelling above, so that the script reads the same labels as the C++
    // trainer.
    write_raw(dir / "labels.bin", s.labels);
    write_raw(dir / "fp.bin", s.fp);
    write_raw(dir / "train.bin", s.train);
    write_raw(dir / "val.bin", s.val);
    vt::write_text(dir / "shape.txt", std::to_string(kSide) + " " + std::to_string(kSide) + " " +
                                          std::to_string(kWidth));

    // make_scene left the generator elsewhere, so it is set to the seed the script also receives
    // as "8". Nothing may draw between here and train_router, or the initial weights would differ.
    torch::manual_seed(8);
    ::testing::internal::CaptureStdout();
    SSSRRouter head = train_router(node, s.labels, s.train, s.val, s.fp, small_options(c.epochs));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // Four draws after training, matched by the same randint call in the script. They agree only
    // if both trainers consumed the generator alike. The int64 type is that of randint in Python.
    const torch::Tensor after = torch::randint(0, 1 << 30, {4}, torch::kLong);

    // The arguments follow the order in which the script reads sys.argv. The thread count is
    // passed on because splitting a sum over another number of threads can change its rounding.
    const auto py = vt::run_python(
        kReference, {dir.path().string(), "8", std::to_string(c.epochs), std::to_string(kWidth),
                     "0.01", std::to_string(at::get_num_threads()), join(kLeft), join(kRight)});
    ASSERT_EQ(py.exit_code, 0) << py.err;
    EXPECT_EQ(printed, py.out);
    // Equal output alone would also hold if both sides took an unintended branch; this pins the
    // branch the case was written for.
    EXPECT_NE(printed.find(c.line_part), std::string::npos) << printed;
    EXPECT_TRUE(torch::equal(after, read_raw(dir / "after.bin", {4}, torch::kLong)));

    ASSERT_FALSE(head.is_empty());
    const auto ours = varnak::io::state_dict(*head);
    std::istringstream manifest(vt::read_text(dir / "manifest.txt"));
    std::string line;
    // Declared outside the loop because the final check compares it with the number of our
    // tensors, which catches a manifest that ends early.
    size_t i = 0;
    for (; std::getline(manifest, line); ++i) {
      ASSERT_LT(i, ours.size());
      // A manifest line is the key, a tab and the shape. The shape is not parsed: read_raw is
      // given our own tensor's shape, and the line's position names the file.
      const std::string key = line.substr(0, line.find('\t'));
      EXPECT_EQ(key, ours[i].first);
      const torch::Tensor theirs =
          read_raw(dir / (std::to_string(i) + ".bin"), ours[i].second.sizes().vec(), torch::kFloat);
      // Close and not bitwise equality, as the two programs may round differently and the
      // differences carry through the epochs.
      EXPECT_TRUE(torch::allclose(ours[i].second, theirs, 1e-5, 1e-6))
          << key << " max |diff| " << (ours[i].second - theirs).abs().max().item<double>();
    }
    EXPECT_EQ(i, ours.size());
  }
}

// Each case spoils one argument of an otherwise valid call, and the error has to come before
// anything is printed.
TEST(TrainRouterTest, BadInputIsAClearError) {
  const Scene s = make_scene({{1, 5}, {2, 5}}, {{1, 2}, {2, 2}}, 4);
  const TreeNode node = make_node(kLeft, kRight);
  TreeNode leaf;
  leaf.classes = {1, 2};
  struct Case {
    const char* name;
    const TreeNode* node;
    torch::Tensor train, fp;
    int64_t epochs;
    const char* message_part;
  };
  // Row 16 is the first one past the 16-row map, and one bad pair next to the valid (1, 1) is
  // enough. The column -2 needs an explicit check because tensor indexing would accept it and
  // count from the end. The permuted map is (8, 16, 16), so its last axis is 16 and not 8.
  const Case cases[] = {
      {"no epoch", &node, s.train, s.fp, 0, "epochs must be at least 1"},
      {"negative epochs", &node, s.train, s.fp, -3, "epochs must be at least 1"},
      {"leaf node", &leaf, s.train, s.fp, 10, "both children"},
      {"fingerprints of another width", &node, s.train, torch::zeros({kSide, kSide, 16}), 10,
       "(H, W, d_model) = (16, 16, 8)"},
      {"fingerprints channels first", &node, s.train, s.fp.permute({2, 0, 1}), 10,
       "fingerprint map"},
      {"row outside the map", &node, torch::tensor({{16, 0}, {1, 1}}, torch::kLong), s.fp, 10,
       "outside the 16 x 16 label map"},
      {"negative column", &node, torch::tensor({{0, -2}}, torch::kLong), s.fp, 10,
       "outside the 16 x 16 label map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    vt::expect_error<std::invalid_argument>(
        [&] { train_router(*c.node, s.labels, c.train, s.val, c.fp, small_options(c.epochs)); },
        c.message_part);
    // Besides checking for silence, this ends the capture. GoogleTest allows one stdout capture at
    // a time, so the next case could not start its own without it.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
}

}  // namespace
