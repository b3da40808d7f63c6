/*
 * Tests the class tree: the split of a class list in two, the stop rules, the depth mode text, the
 * spectral helpers and the printout. Small cases carry hand-worked results; the printout example
 * and the real scenes also run through the NumPy script in kOracle, which run_python receives as
 * program text with a few driver lines appended. Class ids index angle matrices and means
 * directly, so row 0 belongs to label 0 and no tree uses it. Text printed by a build is captured,
 * and gtest allows one stdout capture at a time.
 */
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/tensorfiles.h"
#include "support/testsupport.h"
#include "varnak/datasets/cubeloader.h"
#include "varnak/utils/pytext.h"
#include "varnak/zuri/angletree.h"

namespace fs = std::filesystem;
using varnak::testing::read_binary;
using varnak::testing::TempDir;
using varnak::testing::write_raw;
using varnak::zuri::build_tree;
using varnak::zuri::build_zuri_tree;
using varnak::zuri::DepthMode;
using varnak::zuri::format_tree;
using varnak::zuri::PixelCounts;
using varnak::zuri::spectral_balanced_split;
using varnak::zuri::TreeNode;
using varnak::zuri::TreeNodePtr;
using varnak::zuri::TreeOptions;
using Classes = std::vector<int64_t>;

namespace {

// The class tree written with NumPy straight from its definition, for comparison.
constexpr const char* kOracle = R"(
import sys, contextlib, io, numpy as np

def compute_class_means(data, labels, num_classes):
    if hasattr(data, 'numpy'):
        data = data.numpy()
    C, H, W = data.shape
    data_hw = data.reshape(C, H * W).T
    labels_flat = labels.flatten()
    means = np.zeros((num_classes, C), dtype=np.float32)
    for c in range(1, num_classes):
        mask = labels_flat == c
        if mask.sum() > 0:
            means[c] = data_hw[mask].mean(axis=0)
    return means

def hullnorm_numpy(spectra):
    N, C = spectra.shape
    band_indices = np.linspace(0, 1, C)
    out = np.zeros_like(spectra)
    for i in range(N):
        s = spectra[i]
        s_min, s_max = s.min(), s.max()
        continuum = s_min + (s_max - s_min) * band_indices
        out[i] = s / (continuum + 1e-8)
    return out

def sam_distance(a, b):
    dot = np.dot(a, b)
    norm = np.linalg.norm(a) * np.linalg.norm(b)
    cos_angle = np.clip(dot / (norm + 1e-8), -1.0, 1.0)
    return np.arccos(cos_angle)

def compute_sam_matrix(means):
    n = len(means)
    matrix = np.zeros((n, n), dtype=np.float32)
    for i in range(n):
        for j in range(i + 1, n):
            d = sam_distance(means[i], means[j])
            matrix[i, j] = d
            matrix[j, i] = d
    return matrix

def spectral_balanced_split(classes, pixel_counts, sam_matrix):
    if len(classes) <= 1:
        return classes, []
    max_dist, seed_a, seed_b = -1, classes[0], classes[1]
    for i in range(len(classes)):
        for j in range(i + 1, len(classes)):
            d = sam_matrix[classes[i], classes[j]]
            if d > max_dist:
                max_dist, seed_a, seed_b = d, classes[i], classes[j]
    group_a, group_b = [seed_a], [seed_b]
    for c in classes:
        if c == seed_a or c == seed_b:
            continue
        if sam_matrix[c, seed_a] <= sam_matrix[c, seed_b]:
            group_a.append(c)
        else:
            group_b.append(c)
    count_a = sum(pixel_counts.get(c, 0) for c in group_a)
    count_b = sum(pixel_counts.get(c, 0) for c in group_b)
    if count_a > 3 * count_b or count_b > 3 * count_a:
        if count_a > count_b:
            biggest = max(group_a, key=lambda c: pixel_counts.get(c, 0))
            if biggest != seed_a:
                group_a.remove(biggest)
                group_b.append(biggest)
        else:
            biggest = max(group_b, key=lambda c: pixel_counts.get(c, 0))
            if biggest != seed_b:
                group_b.remove(biggest)
                group_a.append(biggest)
    return group_a, group_b

def build_tree(classes, pixel_counts, sam_matrix, depth_mode='auto', max_depth=None,
               min_pixels=10, sam_threshold=0.05, current_depth=0):
    node = {'classes': classes, 'depth': current_depth, 'left': None, 'right': None}
    if len(classes) <= 2:
        return node
    if min(pixel_counts.get(c, 0) for c in classes) < min_pixels:
        return node
    if depth_mode == 'auto':
        if current_depth >= 3:
            return node
        sub = sam_matrix[np.ix_(classes, classes)]
        positive = sub[sub > 0]
        mean_sam = positive.mean() if positive.size > 0 else 0
        if mean_sam < sam_threshold:
            return node
    elif depth_mode != 'full':
        if current_depth >= depth_mode:
            return node
    group_a, group_b = spectral_balanced_split(classes, pixel_counts, sam_matrix)
    if not group_a or not group_b:
        return node
    node['left'] = build_tree(group_a, pixel_counts, sam_matrix, depth_mode, max_depth,
                              min_pixels, sam_threshold, current_depth + 1)
    node['right'] = build_tree(group_b, pixel_counts, sam_matrix, depth_mode, max_depth,
                               min_pixels, sam_threshold, current_depth + 1)
    return node

def build_zuri_tree(data, labels, num_classes, depth_mode='auto', max_depth=None,
                    min_pixels=10, sam_threshold=0.05):
    classes = list(range(1, num_classes))
    pixel_counts = {c: int((labels == c).sum()) for c in classes}
    print(f'Building ZURI tree for {len(classes)} classes')
    print(f'Pixel counts: {pixel_counts}')
    class_means = compute_class_means(data, labels, num_classes)
    cr_means = hullnorm_numpy(class_means[1:])
    sam_matrix_raw = compute_sam_matrix(cr_means)
    sam_matrix = np.zeros((num_classes, num_classes), dtype=np.float32)
    sam_matrix[1:, 1:] = sam_matrix_raw
    tree = build_tree(classes, pixel_counts, sam_matrix, depth_mode=depth_mode,
                      max_depth=max_depth, min_pixels=min_pixels, sam_threshold=sam_threshold)
    return tree, sam_matrix, class_means

def print_tree(node, indent=0):
    prefix = '  ' * indent
    print(f"{prefix}Node (depth {node['depth']}): classes {node['classes']}")
    if node['left'] is not None:
        print(f'{prefix}  \u251c\u2500\u2500 LEFT:')
        print_tree(node['left'], indent + 2)
    if node['right'] is not None:
        print(f'{prefix}  \u2514\u2500\u2500 RIGHT:')
        print_tree(node['right'], indent + 2)
)";

// Both children stay null, which the helpers below read as a leaf.
TreeNodePtr leaf(Classes classes, int64_t depth) {
  auto node = std::make_shared<TreeNode>();
  node->classes = std::move(classes);
  node->depth = depth;
  return node;
}

// The depth is given by hand and not checked against the children, so a caller must pass one more
// for each level down.
TreeNodePtr inner(Classes classes, int64_t depth, TreeNodePtr left, TreeNodePtr right) {
  auto node = std::make_shared<TreeNode>();
  node->classes = std::move(classes);
  node->depth = depth;
  node->left = std::move(left);
  node->right = std::move(right);
  return node;
}

// A tree in one line: the class list, then the two subtrees in parentheses.
std::string compact(const TreeNode& node) {
  // Testing left alone is enough because a node has both children or neither. Class order inside a
  // group shows in the text, so [3, 1, 2] divided into [3] and [1, 2] reads "[3, 1, 2]([3], [1,
  // 2])" and differs from the same split of [1, 2, 3].
  std::string out = varnak::utils::py_repr(node.classes);
  if (node.left) out += "(" + compact(*node.left) + ", " + compact(*node.right) + ")";
  return out;
}

// The record's invariants: both children or none; an internal node holds three or more classes
// and its children, one level deeper, divide them into two non-empty disjoint groups.
void expect_valid(const TreeNode& node) {
  // ASSERT returns from this call only, which keeps a node with a single child from leading to a
  // null dereference further down. gtest accepts it only in functions returning void.
  ASSERT_EQ(node.left == nullptr, node.right == nullptr);
  if (!node.left) return;
  EXPECT_GE(node.classes.size(), 3u);
  EXPECT_EQ(node.left->depth, node.depth + 1);
  EXPECT_EQ(node.right->depth, node.depth + 1);
  EXPECT_FALSE(node.left->classes.empty());
  EXPECT_FALSE(node.right->classes.empty());
  // Multisets ignore the order, which a split may change, but keep repeats: a class placed in both
  // groups would be counted twice here and once in the parent, where plain sets would look equal.
  std::multiset<int64_t> parts(node.left->classes.begin(), node.left->classes.end());
  parts.insert(node.right->classes.begin(), node.right->classes.end());
  EXPECT_EQ(parts, std::multiset<int64_t>(node.classes.begin(), node.classes.end()));
  expect_valid(*node.left);
  expect_valid(*node.right);
}

// A symmetric float32 matrix of `n` x `n` with the given angles (zero elsewhere).
torch::Tensor angles(int64_t n, const std::vector<std::tuple<int64_t, int64_t, float>>& entries) {
  // Ids are used as indices without a shift, so a matrix for classes 1 to 4 needs n = 5 and its
  // row and column 0 stay zero.
  torch::Tensor m = torch::zeros({n, n}, torch::kFloat);
  for (const auto& [i, j, d] : entries) {
    // Indexing yields a view, so the assignment writes into m itself. Both triangles are filled
    // because a split looks up pairs in the order of its class list, which need not be ascending.
    m[i][j] = d;
    m[j][i] = d;
  }
  return m;
}

// What build_zuri_tree returns and prints.
struct Built {
  varnak::zuri::ZuriTree result;
  // Only the progress lines; the build does not print the tree, so tests append format_tree to get
  // the whole text.
  std::string out;
};

Built build_captured(const torch::Tensor& data, const torch::Tensor& labels, int64_t num_classes,
                     const TreeOptions& options = {}) {
  // Fetching the text also ends the capture, so the normal return and the catch block must each do
  // it once.
  testing::internal::CaptureStdout();
  try {
    auto result = build_zuri_tree(data, labels, num_classes, options);
    return {std::move(result), testing::internal::GetCapturedStdout()};
  } catch (...) {
    // Without this the capture would stay open after an exception, and the next CaptureStdout in
    // the program would abort.
    testing::internal::GetCapturedStdout();
    throw;
  }
}

}  // namespace

// ----- the printout -----

// The nine-line example: a root 1..5 divided into [1, 3] and [5, 2, 4], the second divided
// into [5, 4] and [2]. Our printout, the expected lines and the NumPy reference's print agree.
TEST(PrintTree, NineLineExample) {
  // The groups are deliberately out of numeric order, as a split leaves them, so a printout that
  // sorted the classes would fail.
  const TreeNodePtr tree = inner({1, 2, 3, 4, 5}, 0, leaf({1, 3}, 1),
                                 inner({5, 2, 4}, 1, leaf({5, 4}, 2), leaf({2}, 2)));
  // A branch label stands one step of two blanks deeper than its node and the child two steps, so
  // a node at depth d of this tree starts after 4 * d blanks: 0, 4 and 8.
  const std::string expected =
      "Node (depth 0): classes [1, 2, 3, 4, 5]\n"
      "  \u251c\u2500\u2500 LEFT:\n"
      "    Node (depth 1): classes [1, 3]\n"
      "  \u2514\u2500\u2500 RIGHT:\n"
      "    Node (depth 1): classes [5, 2, 4]\n"
      "      \u251c\u2500\u2500 LEFT:\n"
      "        Node (depth 2): classes [5, 4]\n"
      "      \u2514\u2500\u2500 RIGHT:\n"
      "        Node (depth 2): classes [2]\n";
  EXPECT_EQ(format_tree(*tree), expected);

  testing::internal::CaptureStdout();
  varnak::zuri::print_tree(*tree);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);

  // The script only defines functions, so the lines appended here do the printing. Python builds
  // the same tree from plain dictionaries, which keeps the expected text from resting on the C++
  // node type.
  const auto py = varnak::testing::run_python(std::string(kOracle) + R"(
def node(classes, depth, left=None, right=None):
    return {'classes': classes, 'depth': depth, 'left': left, 'right': right}
print_tree(node([1, 2, 3, 4, 5], 0, node([1, 3], 1),
                node([5, 2, 4], 1, node([5, 4], 2), node([2], 2))))
)");
  ASSERT_EQ(py.exit_code, 0) << py.err;
  EXPECT_EQ(py.out, expected);

  // A subtree printed at an indent starts that many blank pairs deeper.
  EXPECT_EQ(format_tree(*tree->left, 3), "      Node (depth 1): classes [1, 3]\n");
}

// ----- the balanced split -----

TEST(SpectralBalancedSplit, Cases) {
  // Every comparison with NaN is false. Such a pair therefore never beats the largest distance so
  // far, and the test "not farther from seed a than from seed b" fails, which sends the class to
  // group b.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    Classes classes;
    PixelCounts counts;
    torch::Tensor sam;
    // Order is part of the result: a seed opens its group, the others follow in list order, and a
    // class moved for balance goes last.
    Classes group_a, group_b;
  };
  // Four classes: 1-2 farthest apart, 3 nearer to 1, 4 nearer to 2.
  const torch::Tensor four = angles(
      5, {{1, 2, 1.0f}, {1, 3, 0.2f}, {2, 3, 0.8f}, {1, 4, 0.7f}, {2, 4, 0.3f}, {3, 4, 0.5f}});
  // Only a strictly larger distance replaces the seed pair, so among equal ones the first pair in
  // list order stays. For the list 3, 1, 2 the seeds are 3 and 1, and class 2, equally far from
  // both, joins 3.
  const torch::Tensor equal3 = angles(4, {{1, 2, 0.5f}, {1, 3, 0.5f}, {2, 3, 0.5f}});
  // Balance cases: a=1 with x=3, y=4 near it, b=2 alone.
  const torch::Tensor axyb = angles(
      5, {{1, 2, 1.0f}, {1, 3, 0.1f}, {1, 4, 0.2f}, {2, 3, 0.9f}, {2, 4, 0.8f}, {3, 4, 0.15f}});
  // The balance step acts when one group has more than three times the pixels of the other, and
  // moves at most one class. In the overshooting case group a holds 10 + 1000 + 500 = 1510 pixels
  // against 100, so class 3 moves; that leaves 510 against 1100, and nothing moves back. With 300
  // against 100 the ratio is exactly three and the groups stay. A seed never moves, so where the
  // largest count is the seed's, or ties with it, the imbalance remains.
  const std::vector<Case> cases{
      {"no class", {}, {}, four, {}, {}},
      {"one class", {3}, {{3, 5}}, four, {3}, {}},
      {"two classes never move", {2, 1}, {{1, 1}, {2, 1000}}, four, {2}, {1}},
      {"nearer seed", {1, 2, 3, 4}, {{1, 10}, {2, 10}, {3, 10}, {4, 10}}, four, {1, 3}, {2, 4}},
      {"equal distances: first two seed, tie joins a",
       {1, 2, 3},
       {{1, 5}, {2, 5}, {3, 5}},
       equal3,
       {1, 3},
       {2}},
      {"equal distances in another list order",
       {3, 1, 2},
       {{1, 5}, {2, 5}, {3, 5}},
       equal3,
       {3, 2},
       {1}},
      {"two pairs at the largest distance: earlier first class wins",
       {1, 2, 3, 4},
       {{1, 5}, {2, 5}, {3, 5}, {4, 5}},
       angles(5,
              {{1, 4, 0.9f}, {2, 3, 0.9f}, {1, 2, 0.1f}, {1, 3, 0.6f}, {2, 4, 0.6f}, {3, 4, 0.2f}}),
       {1, 2},
       {4, 3}},
      {"same first class: earlier second class wins",
       {1, 2, 3},
       {{1, 5}, {2, 5}, {3, 5}},
       angles(4, {{1, 2, 0.9f}, {1, 3, 0.9f}, {2, 3, 0.3f}}),
       {1},
       {2, 3}},
      {"seeds are not the list's first two",
       {3, 1, 2},
       {{1, 5}, {2, 5}, {3, 5}},
       angles(4, {{1, 2, 1.0f}, {1, 3, 0.2f}, {2, 3, 0.6f}}),
       {1, 3},
       {2}},
      {"exactly three times: no move",
       {1, 3, 4, 2},
       {{1, 100}, {3, 100}, {4, 100}, {2, 100}},
       axyb,
       {1, 3, 4},
       {2}},
      {"heavier group's seed is largest: no move",
       {1, 3, 4, 2},
       {{1, 5000}, {3, 10}, {4, 10}, {2, 1}},
       axyb,
       {1, 3, 4},
       {2}},
      {"overshooting move",
       {1, 3, 4, 2},
       {{1, 10}, {3, 1000}, {4, 500}, {2, 100}},
       axyb,
       {1, 4},
       {2, 3}},
      {"tie with the seed for the largest count: no move",
       {1, 3, 4, 2},
       {{1, 1000}, {3, 1000}, {4, 5}, {2, 10}},
       axyb,
       {1, 3, 4},
       {2}},
      {"first of tied largest non-seed classes moves",
       {1, 3, 4, 2},
       {{1, 1}, {3, 700}, {4, 700}, {2, 10}},
       axyb,
       {1, 4},
       {2, 3}},
      {"group b heavier whose seed is largest: no move",
       {1, 2, 3, 4},
       {{1, 10}, {2, 100}, {3, 10}, {4, 10}},
       angles(5,
              {{1, 2, 1.0f}, {1, 3, 0.9f}, {1, 4, 0.9f}, {2, 3, 0.1f}, {2, 4, 0.2f}, {3, 4, 0.1f}}),
       {1},
       {2, 3, 4}},
      {"group b heavier: its largest class moves to the end of a",
       {1, 2, 3, 4},
       {{1, 10}, {2, 20}, {3, 900}, {4, 30}},
       angles(5,
              {{1, 2, 1.0f}, {1, 3, 0.9f}, {1, 4, 0.9f}, {2, 3, 0.1f}, {2, 4, 0.2f}, {3, 4, 0.1f}}),
       {1, 3},
       {2, 4}},
      {"missing counts count 0 (totals and the class to move)",
       {1, 3, 4, 2},
       {{3, 50}, {2, 10}},
       axyb,
       {1, 4},
       {2, 3}},
      {"no counts at all: no move", {1, 3, 4, 2}, {}, axyb, {1, 3, 4}, {2}},
      {"NaN distance: never a seed, joins b",
       {1, 2, 3, 4},
       {{1, 5}, {2, 5}, {3, 5}, {4, 5}},
       angles(5,
              {{1, 2, 0.4f}, {1, 3, nan}, {2, 3, 0.1f}, {1, 4, 0.1f}, {2, 4, 0.3f}, {3, 4, 0.2f}}),
       {1, 4},
       {2, 3}},
      {"all distances NaN: the list's first two seed",
       {4, 2, 3},
       {{2, 5}, {3, 5}, {4, 5}},
       angles(5, {{2, 3, nan}, {2, 4, nan}, {3, 4, nan}}),
       {4},
       {2, 3}},
  };
  for (const Case& c : cases) {
    // All cases share the checks below, so the trace is what tells a failing one apart.
    SCOPED_TRACE(c.what);
    const auto [group_a, group_b] = spectral_balanced_split(c.classes, c.counts, c.sam);
    EXPECT_EQ(group_a, c.group_a);
    EXPECT_EQ(group_b, c.group_b);
    // A double matrix with the same values splits alike.
    const auto [a64, b64] = spectral_balanced_split(c.classes, c.counts, c.sam.to(torch::kDouble));
    EXPECT_EQ(a64, c.group_a);
    EXPECT_EQ(b64, c.group_b);
  }
  // A class id outside the matrix is an error, not a stray read.
  EXPECT_THROW(spectral_balanced_split({1, 5}, {}, four), std::invalid_argument);
  // A negative id needs refusing too: NumPy and torch take index -1 as the last row, so it could
  // otherwise pass for a real class.
  EXPECT_THROW(spectral_balanced_split({-1, 2}, {}, four), std::invalid_argument);
}

// ----- the stop rules -----

// Classes 1..6 in two spectral clusters {1, 2, 3} and {4, 5, 6} (angles within 0.10 to 0.22,
// across about 1.05); every class 100 pixels unless a case says otherwise. Divided fully, the
// root splits into the clusters and each cluster into one class and a pair.
TEST(BuildTree, StopRules) {
  // Angles inside a cluster are all different, so each split has one clear seed pair and the
  // expected trees do not hang on tie rules.
  std::vector<std::tuple<int64_t, int64_t, float>> entries{
      {1, 2, 0.10f}, {1, 3, 0.20f}, {2, 3, 0.15f}, {4, 5, 0.12f}, {4, 6, 0.22f}, {5, 6, 0.18f}};
  // Across the clusters the angle grows with the ids, from 1.05 for 1 and 4 to 1.09 for 3 and 6.
  // The farthest pair is thus 3 and 6, and these seed the root's two groups.
  for (int64_t i : {1, 2, 3}) {
    for (int64_t j : {4, 5, 6})
      entries.emplace_back(i, j, 1.0f + 0.01f * static_cast<float>(i + j));
  }
  const torch::Tensor clusters = angles(7, entries);
  // With no positive angle to average, the mean counts as 0. When the similarity rule is off,
  // every split takes the first two classes as seeds and all ties join the first: the root gives
  // [1, 3, 4, 5, 6] and [2]. At 500 pixels against 100 a move is due, but class 1, first among
  // equal counts, is the seed and stays. The automatic depth rule then leaves [1, 5, 6] whole at
  // depth 3.
  const torch::Tensor zero = torch::zeros({7, 7});
  const Classes six{1, 2, 3, 4, 5, 6};
  PixelCounts even;
  for (int64_t c : six) even[c] = 100;
  // Class 5 gets 9 pixels, one below the minimum of 10 that most cases use, and class 2 loses its
  // entry altogether, which must act like a count of 0.
  PixelCounts small5 = even, missing2 = even;
  small5[5] = 9;
  missing2.erase(2);
  const std::string whole = "[1, 2, 3, 4, 5, 6]";
  // In [3, 1, 2] the farthest pair is 3 and 1 at 0.20; class 2 lies 0.15 from 3 and 0.10 from 1,
  // so it joins 1. In [6, 4, 5] the seeds are 6 and 4 at 0.22, and 5 joins 4 at 0.12 rather than 6
  // at 0.18.
  const std::string full = whole + "([3, 1, 2]([3], [1, 2]), [6, 4, 5]([6], [4, 5]))";
  const std::string one_level = whole + "([3, 1, 2], [6, 4, 5])";

  // Defaults that let the clusters divide, so a case names just the settings it changes.
  auto opts = [](DepthMode mode, int64_t min_pixels = 10, double sam_threshold = 0.05,
                 std::optional<int64_t> max_depth = std::nullopt) {
    TreeOptions o;
    o.depth_mode = mode;
    o.min_pixels = min_pixels;
    o.sam_threshold = sam_threshold;
    o.max_depth = max_depth;
    return o;
  };
  struct Case {
    const char* what;
    Classes classes;
    PixelCounts counts;
    torch::Tensor sam;
    TreeOptions options;
    // Starting below the root tests the depth rules on this small tree: at depth 2 the automatic
    // mode has one division left, at depth 3 none.
    int64_t current_depth;
    std::string tree;
  };
  const DepthMode autom = DepthMode::automatic();
  // The automatic mode compares the mean positive angle among a node's own classes with the
  // threshold, so siblings can end differently. At 0.16, classes 1 to 3 average (0.10 + 0.20 +
  // 0.15) / 3 = 0.15 and stay whole, while 4 to 6 average (0.12 + 0.22 + 0.18) / 3, about 0.173,
  // and divide again. The pixel rule looks at the smallest class of a node and stops only below
  // the minimum, so 9 pixels pass a minimum of 9.
  const std::vector<Case> cases{
      {"two classes are a leaf", {1, 4}, even, clusters, opts(DepthMode::full()), 0, "[1, 4]"},
      {"one class is a leaf", {5}, even, clusters, opts(DepthMode::full()), 0, "[5]"},
      {"full divides down to pairs", six, even, clusters, opts(DepthMode::full()), 0, full},
      {"auto divides separated classes", six, even, clusters, opts(autom), 0, full},
      {"a class below min_pixels keeps every node holding it whole", six, small5, clusters,
       opts(DepthMode::full()), 0, whole},
      {"min_pixels equal to the smallest class divides", six, small5, clusters,
       opts(DepthMode::full(), 9), 0, full},
      {"a class missing from the counts counts 0", six, missing2, clusters, opts(DepthMode::full()),
       0, whole},
      {"min_pixels 0 disables the pixel rule", six, missing2, clusters, opts(DepthMode::full(), 0),
       0, full},
      {"auto: depth 3 is a leaf", six, even, clusters, opts(autom), 3, whole},
      {"auto: depth 2 divides once more", six, even, clusters, opts(autom), 2, one_level},
      {"auto: mean angle below the threshold", six, even, clusters, opts(autom, 10, 0.16), 0,
       whole + "([3, 1, 2], [6, 4, 5]([6], [4, 5]))"},
      {"full: no similarity rule", six, even, clusters, opts(DepthMode::full(), 10, 5.0), 0, full},
      {"full: no depth rule", six, even, clusters, opts(DepthMode::full()), 7, full},
      {"auto: all angles 0 give mean 0, a leaf", six, even, zero, opts(autom), 0, whole},
      {"auto: threshold 0 disables the similarity rule", six, even, zero, opts(autom, 10, 0.0), 0,
       whole + "([1, 3, 4, 5, 6]([1, 4, 5, 6]([1, 5, 6], [4]), [3]), [2])"},
      {"limit 0 keeps the root whole", six, even, clusters, opts(DepthMode::limit(0)), 0, whole},
      {"negative limit keeps the root whole", six, even, clusters, opts(DepthMode::limit(-1)), 0,
       whole},
      {"limit 1 divides the root only", six, even, clusters, opts(DepthMode::limit(1)), 0,
       one_level},
      {"limit 2", six, even, clusters, opts(DepthMode::limit(2)), 0, full},
      {"limit counts from current_depth", six, even, clusters, opts(DepthMode::limit(2)), 1,
       one_level},
      {"limit: no similarity rule", six, even, clusters, opts(DepthMode::limit(1), 10, 5.0), 0,
       one_level},
      {"max_depth changes nothing", six, even, clusters, opts(autom, 10, 0.05, 0), 0, full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TreeNodePtr tree = build_tree(c.classes, c.counts, c.sam, c.options, c.current_depth);
    ASSERT_TRUE(tree);
    EXPECT_EQ(compact(*tree), c.tree);
    // The root takes the starting depth as its own, and expect_valid then checks that each level
    // adds one.
    EXPECT_EQ(tree->depth, c.current_depth);
    expect_valid(*tree);
  }
}

// ----- depth mode text -----

TEST(DepthMode, Parse) {
  // Leading zeros are accepted and lost: "03" equals limit(3) and prints back as "3".
  const std::vector<std::pair<std::string, DepthMode>> good{
      {"auto", DepthMode::automatic()}, {"full", DepthMode::full()}, {"3", DepthMode::limit(3)},
      {"03", DepthMode::limit(3)},      {"0", DepthMode::limit(0)},  {"12", DepthMode::limit(12)}};
  for (const auto& [text, mode] : good) {
    SCOPED_TRACE(text);
    EXPECT_EQ(DepthMode::parse(text), mode);
  }
  EXPECT_EQ(DepthMode::parse("03").to_string(), "3");
  EXPECT_EQ(DepthMode::parse("auto").to_string(), "auto");
  // The text form is stricter than the type: "-1" is refused although limit(-1) can be built
  // directly. Blanks, signs, fractions and other letter cases fail as well, and the last entry has
  // twenty digits, more than int64_t can hold.
  for (const std::string text :
       {"2.5", "", "-1", "Auto", "FULL", " 3", "3 ", "+3", "deep", "1e3", "99999999999999999999"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(DepthMode::parse(text), std::invalid_argument);
  }
}

// ----- small scenes: the printed lines, empty classes, bad input -----

// A 3 x 4 scene of two bands (a double cube): the lines printed, the counts including classes
// without pixels and ignoring labels of num_classes or more, the zero rows and the angles of a
// class without pixels, and the trees of one and two classes.
TEST(BuildZuriTree, SmallScenes) {
  // Values 1 to 24 in the order band, row, column: band 0 holds 1 to 12 and band 1 holds 13 to 24,
  // so each pixel's second value is its first plus 12. The double type shows that the means come
  // out as float32 whatever the cube holds.
  const torch::Tensor cube = torch::arange(24, torch::kDouble).reshape({2, 3, 4}) + 1.0;
  // Label 0 is no class, 3 is absent and 7 lies beyond every class count used here. Classes 1, 2
  // and 4 have 4, 3 and 3 pixels.
  const torch::Tensor labels =
      torch::tensor({1, 1, 2, 2, 1, 4, 4, 4, 0, 7, 2, 1}, torch::kLong).reshape({3, 4});
  struct Case {
    int64_t num_classes;
    std::string out;
  };
  // Classes run from 1 to num_classes - 1, so the first line names one fewer than the argument; an
  // argument of 0 gives an empty list and not -1 classes.
  const std::vector<Case> cases{
      {0, "Building ZURI tree for 0 classes\nPixel counts: {}\nNode (depth 0): classes []\n"},
      {2, "Building ZURI tree for 1 classes\nPixel counts: {1: 4}\nNode (depth 0): classes [1]\n"},
      {3,
       "Building ZURI tree for 2 classes\nPixel counts: {1: 4, 2: 3}\n"
       "Node (depth 0): classes [1, 2]\n"},
      {5,
       "Building ZURI tree for 4 classes\nPixel counts: {1: 4, 2: 3, 3: 0, 4: 3}\n"
       "Node (depth 0): classes [1, 2, 3, 4]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.num_classes);
    TreeOptions options;
    options.depth_mode = DepthMode::limit(0);  // the root stays whole: one line of tree
    Built built = build_captured(cube, labels, c.num_classes, options);
    EXPECT_EQ(built.out + format_tree(*built.result.tree), c.out);
    const torch::Tensor& means = built.result.class_means;
    const torch::Tensor& sam = built.result.sam_matrix;
    EXPECT_EQ(means.scalar_type(), torch::kFloat);
    // The parentheses keep the comma inside the braces from being taken as a separator of macro
    // arguments.
    EXPECT_EQ(means.sizes(), (torch::IntArrayRef{c.num_classes, 2}));
    EXPECT_EQ(sam.scalar_type(), torch::kFloat);
    EXPECT_EQ(sam.sizes(), (torch::IntArrayRef{c.num_classes, c.num_classes}));
    // With no classes the tensors have no row 0 to index.
    if (c.num_classes > 0) {
      EXPECT_TRUE(torch::all(means[0] == 0).item<bool>());
      EXPECT_TRUE(torch::all(sam[0] == 0).item<bool>() &&
                  torch::all(sam.select(1, 0) == 0).item<bool>());
      EXPECT_TRUE(torch::equal(sam, sam.t()));
      // The diagonal cannot come from sam_distance: class 3 has a zero spectrum when there are
      // five label values, and two zero spectra measure pi/2, yet its own entry must be 0.
      EXPECT_TRUE(torch::all(sam.diagonal() == 0).item<bool>());
    }
    if (c.num_classes == 5) {
      // Class 1: pixels 0, 1, 4, 11 -> band 0 values 1, 2, 5, 12 and band 1 values 13, 14, 17, 24.
      EXPECT_FLOAT_EQ(means[1][0].item<float>(), 5.0f);
      EXPECT_FLOAT_EQ(means[1][1].item<float>(), 17.0f);
      EXPECT_TRUE(torch::all(means[3] == 0).item<bool>());
      // A zero spectrum stands at pi/2 from every class.
      for (int64_t k : {1, 2, 4}) {
        // The dot product is 0 and the 1e-8 in the divisor avoids 0 / 0, so the cosine is 0. The
        // angle is stored as float32, hence the cast of the expected value.
        EXPECT_EQ(sam[3][k].item<float>(), static_cast<float>(M_PI / 2));
      }
    }
  }
  // With every class above min_pixels and no depth limit, the same scene divides its root.
  TreeOptions full;
  full.depth_mode = DepthMode::full();
  // A minimum of 3 admits classes 1, 2 and 4, so class 3 with its 0 pixels is the only thing that
  // keeps the root whole; the minimum of 0 further down lifts that.
  full.min_pixels = 3;
  Built divided = build_captured(cube, labels, 5, full);
  EXPECT_TRUE(divided.result.tree->is_leaf());  // class 3 has no pixel
  full.min_pixels = 0;
  divided = build_captured(cube, labels, 5, full);
  EXPECT_FALSE(divided.result.tree->is_leaf());
  expect_valid(*divided.result.tree);
}

// Checks that malformed shapes, types and ids raise std::invalid_argument at the public functions
// themselves. The scene cases go both to build_zuri_tree and directly to compute_class_means,
// since a caller may use the latter alone.
TEST(BuildZuriTree, BadInputIsAClearError) {
  const torch::Tensor cube = torch::rand({3, 4, 5});
  const torch::Tensor labels = torch::ones({4, 5}, torch::kLong);
  struct Case {
    const char* what;
    torch::Tensor data, labels;
    int64_t num_classes;
  };
  // Each case spoils one argument of a valid 3 x 4 x 5 scene. The transposed and the flattened
  // label maps still hold 20 labels, so comparing the number of elements would not catch them; the
  // height and width must match.
  const std::vector<Case> cases{
      {"2-D cube", cube[0], labels, 2},
      {"4-D cube", cube.unsqueeze(0), labels, 2},
      {"label map transposed", cube, labels.t(), 2},
      {"label map flattened", cube, labels.reshape({20}), 2},
      {"float labels", cube, labels.to(torch::kFloat), 2},
      {"undefined cube", torch::Tensor(), labels, 2},
      {"negative class count", cube, labels, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStdout();
    // EXPECT_THROW swallows the exception, so the next line is reached and closes the capture. The
    // class count is checked before the progress lines as well, or the negative one would leave
    // text behind.
    EXPECT_THROW(build_zuri_tree(c.data, c.labels, c.num_classes), std::invalid_argument);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // nothing printed before the error
    EXPECT_THROW(varnak::zuri::compute_class_means(c.data, c.labels, c.num_classes),
                 std::invalid_argument);
  }
  EXPECT_THROW(varnak::zuri::hullnorm_numpy(torch::rand({4})), std::invalid_argument);
  EXPECT_THROW(varnak::zuri::hullnorm_numpy(torch::ones({2, 3}, torch::kLong)),
               std::invalid_argument);
  // Without bands a spectrum has no minimum or maximum from which to draw a continuum.
  EXPECT_THROW(varnak::zuri::hullnorm_numpy(torch::rand({2, 0})), std::invalid_argument);
  EXPECT_THROW(varnak::zuri::sam_distance(torch::rand({4}), torch::rand({5})),
               std::invalid_argument);
  EXPECT_THROW(varnak::zuri::compute_sam_matrix(torch::rand({4})), std::invalid_argument);
  // Two classes would be a leaf with no angle to look up; three classes of 50 pixels need the
  // matrix, and id 9 lies outside its 4 x 4 entries.
  EXPECT_THROW(build_tree({1, 2, 9}, {{1, 50}, {2, 50}, {9, 50}}, torch::zeros({4, 4})),
               std::invalid_argument);
}

// The spectra helpers on hand-made cases: the angles of zero, parallel, orthogonal and opposite
// spectra; continuum removal of constant, one-band and falling spectra.
TEST(Spectra, AnglesAndContinuumEdgeCases) {
  using varnak::zuri::compute_sam_matrix;
  using varnak::zuri::hullnorm_numpy;
  using varnak::zuri::sam_distance;
  // Near a cosine of 1 the arccosine magnifies small errors: falling short by 6e-8, about one
  // float32 rounding step, already gives an angle near 3.5e-4. Parallel and opposite spectra
  // therefore get a tolerance, while the orthogonal ones, with a dot product of exactly 0, do not.
  const torch::Tensor a = torch::tensor({1.0f, 2.0f, 3.0f});
  EXPECT_LT(sam_distance(a, a * 2), 1e-3);  // 0 or a few 1e-4 (the 1e-8 term and rounding)
  EXPECT_GE(sam_distance(a, a * 2), 0.0);
  EXPECT_DOUBLE_EQ(sam_distance(torch::tensor({1.0f, 0.0f}), torch::tensor({0.0f, 2.0f})),
                   M_PI / 2);
  EXPECT_NEAR(sam_distance(a, -a), M_PI, 1e-3);
  EXPECT_DOUBLE_EQ(sam_distance(torch::zeros({3}), torch::zeros({3})), M_PI / 2);
  // Limiting the cosine to [-1, 1] must let NaN through, so that a bad band shows in the angle and
  // does not turn into a plausible number.
  EXPECT_TRUE(std::isnan(sam_distance(a, torch::tensor({1.0f, NAN, 3.0f}))));
  EXPECT_EQ(compute_sam_matrix(torch::rand({1, 5})).sizes(), (torch::IntArrayRef{1, 1}));
  // One spectrum has no partner, so its matrix is just the zero diagonal.
  EXPECT_EQ(compute_sam_matrix(torch::rand({1, 5})).item<float>(), 0.0f);
  EXPECT_EQ(compute_sam_matrix(torch::rand({0, 5})).sizes(), (torch::IntArrayRef{0, 0}));

  // Three spectra as rows: constant, all zero and falling. In the constant one the continuum
  // equals the value; in the zero one the 1e-8 alone keeps the division defined, and the result is
  // 0.
  const torch::Tensor spectra =
      torch::tensor({4.0, 4.0, 4.0, 0.0, 0.0, 0.0, 6.0, 3.0, 2.0}, torch::kDouble).reshape({3, 3});
  const torch::Tensor out = hullnorm_numpy(spectra);
  EXPECT_EQ(out.scalar_type(), torch::kDouble);
  const std::vector<double> expected{4 / (4 + 1e-8), 4 / (4 + 1e-8), 4 / (4 + 1e-8), 0, 0, 0,
                                     // continuum 2, 4, 6 from the minimum at the first band
                                     6 / (2 + 1e-8), 3 / (4 + 1e-8), 2 / (6 + 1e-8)};
  const torch::Tensor flat = out.reshape({-1});
  // Exact equality is intended: the expected values apply the same operations in double precision,
  // so a tolerance would hide a changed order of arithmetic.
  for (size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(flat[k].item<double>(), expected[k]) << k;
  // With one band the minimum is the value itself and the line starts there, so each number is
  // divided by itself plus 1e-8, the negative one included. Float input gives float output, as
  // double gave double above.
  const torch::Tensor one_band = hullnorm_numpy(torch::tensor({{3.0f}, {-2.0f}}));
  EXPECT_EQ(one_band.scalar_type(), torch::kFloat);
  EXPECT_EQ(one_band[0][0].item<float>(), static_cast<float>(3.0 / (3.0 + 1e-8)));
  EXPECT_EQ(one_band[1][0].item<float>(), static_cast<float>(-2.0 / (-2.0 + 1e-8)));
  EXPECT_EQ(spectra[2][0].item<double>(), 6.0);  // the input is left as it was
}

// ----- real scenes against the NumPy reference -----

// Each scene's normalised cube and label map, as the tree training program hands them over,
// through our tree and through the NumPy reference: the printed lines and the tree printouts
// under several settings agree line for line, and the SAM matrix and the class means bit for bit.
TEST(BuildZuriTree, RealScenesEqualNumpy) {
  // Both sides exchange files through this directory: cubes and label maps go out, printed texts,
  // matrices and means come back.
  TempDir dir;
  const fs::path d = varnak::testing::data_dir();
  // The last two scenes pair one cube with different label maps, so the same spectra are grouped
  // in two ways.
  const std::vector<std::pair<fs::path, fs::path>> scenes{
      {d / "jasper_ridge/JasperRidge.mat", d / "jasper_ridge/JasperRidge_gt.mat"},
      {d / "samson/Samson.mat", d / "samson/Samson_gt.mat"},
      {d / "houston13/Houston13_subset.mat", d / "houston13/Houston13_subset_gt10.mat"},
      {d / "houston13/Houston13_subset.mat", d / "houston13/Houston13_subset_gt.mat"},
  };
  for (const auto& [data, gt] : scenes) VARNAK_REQUIRE_DATA(data, gt);
  // The depth is kept as text because the same string goes to Python as an argument and through
  // DepthMode::parse here.
  struct Setting {
    std::string depth;
    int64_t min_pixels;
    double sam_threshold;
  };
  // The script below reads exactly seven settings, so a change in the length of this list must be
  // made there too; otherwise scene sizes would be read as settings or the reverse.
  const std::vector<Setting> settings{{"auto", 10, 0.05}, {"full", 10, 0.05}, {"1", 10, 0.05},
                                      {"auto", 0, 0.05},  {"full", 0, 0.05},  {"auto", 0, 0.2},
                                      {"2", 0, 0.05}};

  // Argument order is a contract with the script: directory, number of scenes, three values per
  // setting, then three sizes per scene. Python cuts the settings off the front before it looks up
  // scene i at 3 * i.
  std::vector<std::string> args{dir.path().string(), std::to_string(scenes.size())};
  for (const Setting& s : settings) {
    args.insert(args.end(),
                {s.depth, std::to_string(s.min_pixels), varnak::utils::py_float(s.sam_threshold)});
  }
  std::vector<std::unique_ptr<varnak::datasets::HyperspectralDataset>> datasets;
  for (size_t i = 0; i < scenes.size(); ++i) {
    // What loading a scene prints is dropped, so that it cannot mix with the test's own report.
    testing::internal::CaptureStdout();
    datasets.push_back(std::make_unique<varnak::datasets::HyperspectralDataset>(
        scenes[i].first.string(), scenes[i].second.string()));
    testing::internal::GetCapturedStdout();
    const auto& ds = *datasets.back();
    const std::string stem = (dir / std::to_string(i)).string();
    // Raw files carry no shape or type. The script reads float32 and int64 in band, row, column
    // order, so both tensors must have those types, and the sizes travel as arguments.
    write_raw(stem + "_data.bin", ds.data);
    write_raw(stem + "_labels.bin", ds.labels);
    args.insert(args.end(), {std::to_string(ds.data.size(0)), std::to_string(ds.data.size(1)),
                             std::to_string(ds.data.size(2))});
  }

  const auto py = varnak::testing::run_python(std::string(kOracle) + R"(
out = sys.argv[1]
n_scenes = int(sys.argv[2])
rest = sys.argv[3:]
settings = []
while len(settings) < 7:
    depth, min_pixels, thr = rest[:3]
    rest = rest[3:]
    settings.append((int(depth) if depth.isdigit() else depth, int(min_pixels), float(thr)))
for i in range(n_scenes):
    C, H, W = (int(v) for v in rest[3 * i:3 * i + 3])
    data = np.fromfile(f'{out}/{i}_data.bin', dtype=np.float32).reshape(C, H, W)
    labels = np.fromfile(f'{out}/{i}_labels.bin', dtype=np.int64).reshape(H, W)
    num_classes = int(labels.max()) + 1
    for k, (depth, min_pixels, thr) in enumerate(settings):
        text = io.StringIO()
        with contextlib.redirect_stdout(text):
            tree, sam, means = build_zuri_tree(data, labels, num_classes, depth_mode=depth,
                                               min_pixels=min_pixels, sam_threshold=thr)
            print_tree(tree)
        with open(f'{out}/{i}_{k}.txt', 'w', encoding='utf-8') as f:
            f.write(text.getvalue())
    sam.tofile(f'{out}/{i}_sam.bin')
    means.tofile(f'{out}/{i}_means.bin')
)",
                                              args);
  // A failed script would leave files unwritten, and each comparison below would then fail for a
  // reason that hides the real one.
  ASSERT_EQ(py.exit_code, 0) << py.err;

  std::set<std::string> shapes;  // distinct trees seen, to be sure the settings matter
  for (size_t i = 0; i < scenes.size(); ++i) {
    SCOPED_TRACE(scenes[i].second.filename().string());
    const auto& ds = *datasets[i];
    for (size_t k = 0; k < settings.size(); ++k) {
      SCOPED_TRACE("depth " + settings[k].depth + ", min_pixels " +
                   std::to_string(settings[k].min_pixels) + ", sam_threshold " +
                   varnak::utils::py_float(settings[k].sam_threshold));
      TreeOptions options;
      options.depth_mode = DepthMode::parse(settings[k].depth);
      options.min_pixels = settings[k].min_pixels;
      options.sam_threshold = settings[k].sam_threshold;
      // The class count comes from the dataset here and from the largest label plus one in Python;
      // a difference would already show in the first printed line.
      Built built = build_captured(ds.data, ds.labels, ds.num_classes, options);
      expect_valid(*built.result.tree);
      shapes.insert(compact(*built.result.tree));
      // Progress lines first, then the tree, which is the order in which the script prints into
      // its text buffer.
      const std::string ours = built.out + format_tree(*built.result.tree);
      EXPECT_EQ(ours, varnak::testing::read_text(
                          dir / (std::to_string(i) + "_" + std::to_string(k) + ".txt")));

      // The script saves one matrix and one table of means per scene, after its last setting.
      // Depth, minimum and threshold enter neither, so comparing them once per scene is enough.
      if (k + 1 == settings.size()) {
        const std::string stem = (dir / std::to_string(i)).string();
        const auto sam = read_binary<float>(stem + "_sam.bin");
        const auto means = read_binary<float>(stem + "_means.bin");
        // The comparison walks raw pointers, which is right only for row-major storage without
        // gaps; contiguous() copies when the tensor is laid out otherwise.
        const torch::Tensor our_sam = built.result.sam_matrix.contiguous();
        const torch::Tensor our_means = built.result.class_means.contiguous();
        // The sizes must agree before the data is read, since the pointer range below takes its
        // length from the file and not from the tensor.
        ASSERT_EQ(static_cast<size_t>(our_sam.numel()), sam.size());
        ASSERT_EQ(static_cast<size_t>(our_means.numel()), means.size());
        // Vectors of float compare with ==, so there is no tolerance, and a NaN on either side
        // would count as a difference.
        EXPECT_EQ(
            std::vector<float>(our_sam.data_ptr<float>(), our_sam.data_ptr<float>() + sam.size()),
            sam);
        EXPECT_EQ(std::vector<float>(our_means.data_ptr<float>(),
                                     our_means.data_ptr<float>() + means.size()),
                  means);
      }
    }
  }
  // Four scenes under seven settings make 28 trees. If the settings had no effect there could be
  // at most four distinct ones, so eight or more shows that they do.
  EXPECT_GE(shapes.size(), 8u);
}
