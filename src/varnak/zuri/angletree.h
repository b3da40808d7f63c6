// The spectral class tree of the ZURI method: class-mean spectra, continuum removal of the means,
// spectral angles (SAM) between them, the balanced split of a group of classes, the recursive
// tree and its printout.
//
// Host arrays are CPU tensors (a tensor on another device is brought to the CPU first). The
// arithmetic follows NumPy's rules for the same steps, so that the means, the angles and thereby
// the tree agree bit for bit with a NumPy computation on the same cube: per-band sums in the
// cube's element type, accumulated in pixel order; dot products through the same BLAS routine.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varnak/zuri/records.h"

namespace varnak::zuri {

// How deep the class tree may grow:
//   auto      at most three levels of division, and a node whose classes are spectrally close
//             (mean positive angle below `sam_threshold`) is not divided;
//   full      division goes on until the leaves hold at most two classes (or a small class);
//   limit(d)  only nodes at a depth below d are divided (d <= 0 leaves the root undivided).
class DepthMode {
 public:
  enum class Kind { Auto, Full, Limit };

  static DepthMode automatic() { return DepthMode(Kind::Auto, 0); }
  static DepthMode full() { return DepthMode(Kind::Full, 0); }
  static DepthMode limit(int64_t depth) { return DepthMode(Kind::Limit, depth); }

  // The text of a --depth option: "auto", "full", or a run of ASCII digits ("3", "03" == 3).
  // Anything else ("Auto", "2.5", "-1", "", " 3") throws std::invalid_argument.
  static DepthMode parse(std::string_view text);

  Kind kind() const { return kind_; }
  bool is_auto() const { return kind_ == Kind::Auto; }
  bool is_full() const { return kind_ == Kind::Full; }
  bool is_limit() const { return kind_ == Kind::Limit; }
  // The depth limit; only meaningful for limit(d).
  int64_t depth() const { return depth_; }

  // "auto", "full" or the limit in decimal.
  std::string to_string() const;

  bool operator==(const DepthMode& other) const {
    return kind_ == other.kind_ && depth_ == other.depth_;
  }
  bool operator!=(const DepthMode& other) const { return !(*this == other); }

 private:
  DepthMode(Kind kind, int64_t depth) : kind_(kind), depth_(depth) {}
  Kind kind_;
  int64_t depth_;
};

// The settings of a tree build (the keyword arguments of build_tree and build_zuri_tree).
struct TreeOptions {
  DepthMode depth_mode = DepthMode::automatic();
  std::optional<int64_t> max_depth;  // handed down the recursion; no rule reads it
  int64_t min_pixels = 10;           // a node is divided only when each class has this many
  double sam_threshold = 0.05;       // "auto": mean angle (radians) below which a node stays whole
};

// Class id -> pixel count, in ascending id order. A class missing from the map counts 0.
using PixelCounts = std::map<int64_t, int64_t>;

// ----- class means and spectral angles -----

// The mean spectrum of every class: float32 (num_classes, C). `data` is a floating cube
// (C, H, W), `labels` an integer label map (H, W). Row c averages the spectra of the pixels
// labelled c (computed in the cube's element type, double for a double cube, float otherwise);
// row 0 and the rows of classes without pixels are zero; labels outside 1 .. num_classes - 1
// are ignored. std::invalid_argument for a cube that is not 3-D, a label map that is not
// (H, W) of integers, or a negative num_classes.
at::Tensor compute_class_means(const at::Tensor& data, const at::Tensor& labels,
                               int64_t num_classes);

// Continuum removal of a batch of spectra (N, C), a new tensor of the input's floating type:
// each row s becomes s / (min(s) + (max(s) - min(s)) * k / (C - 1) + 1e-8) at band k, the line
// and the quotient in double precision. No clamp: zero or negative values pass through the
// division as they fall (infinite or NaN results included). std::invalid_argument for a batch
// that is not 2-D or not floating, or that has rows but no bands.
at::Tensor hullnorm_numpy(const at::Tensor& spectra);

// The spectral angle in radians, in [0, pi], between two 1-D spectra of equal length:
// arccos(clip(a.b / (|a| |b| + 1e-8), -1, 1)). The dot products are taken in the spectra's type
// (float32 unless both are double), the quotient and the arc cosine in double precision. A zero
// spectrum is at pi/2 from every spectrum; NaN or infinite values give NaN.
double sam_distance(const at::Tensor& a, const at::Tensor& b);

// The symmetric float32 matrix (n, n) of angles between the rows of `means` (n, C); each pair
// is measured once, the lower row first; the diagonal is 0.
at::Tensor compute_sam_matrix(const at::Tensor& means);

// ----- the tree -----

// Divides a group of classes in two: the two classes farthest apart (first such pair in list
// order) are the seeds, every other class joins the nearer seed (a tie joins the first), and
// when one group holds more than three times the pixels of the other, its largest class moves
// to the end of the other group unless that class is its seed (once, totals not recomputed).
// Each group lists its seed first, then its classes in list order. Fewer than two classes give
// (classes, {}). `sam_matrix` is indexed by class id; std::invalid_argument for an id outside it.
std::pair<std::vector<int64_t>, std::vector<int64_t>> spectral_balanced_split(
    const std::vector<int64_t>& classes, const PixelCounts& pixel_counts,
    const at::Tensor& sam_matrix);

// The tree for `classes` at `current_depth`. A node stays a leaf when, tested in this order: it
// holds two classes or fewer; one of its classes has fewer than `min_pixels` pixels; "auto" and
// its depth is 3 or more; "auto" and the mean of the positive angles among its classes (0 when
// there is none) is below `sam_threshold`; a depth limit that the depth has reached. Otherwise
// the balanced split gives the left (first group) and right (second group) children, built one
// level deeper, left subtree first.
TreeNodePtr build_tree(const std::vector<int64_t>& classes, const PixelCounts& pixel_counts,
                       const at::Tensor& sam_matrix, const TreeOptions& options = {},
                       int64_t current_depth = 0);

struct ZuriTree {
  TreeNodePtr tree;        // the root: classes 1 .. num_classes - 1
  at::Tensor sam_matrix;   // float32 (num_classes, num_classes), by class id; row/column 0 zero
  at::Tensor class_means;  // float32 (num_classes, C), before continuum removal
};

// The pixel count of every class 1 .. num_classes - 1 in `labels` (0 for a class without pixels).
PixelCounts count_class_pixels(const at::Tensor& labels, int64_t num_classes);

// The whole pipeline from a cube (C, H, W) and its label map (H, W; all splits) to the tree:
// prints "Building ZURI tree for <K> classes" and "Pixel counts: {1: 46, 2: 512, ...}", then
// computes the class means, the continuum removal of rows 1 .. K, their angles and the tree.
// `num_classes` counts class 0. Bad shapes throw std::invalid_argument before anything is printed.
ZuriTree build_zuri_tree(const at::Tensor& data, const at::Tensor& labels, int64_t num_classes,
                         const TreeOptions& options = {});

// The same tree without the two lines, which announce_zuri_tree prints: a run that needs the
// tree before its place in the console (to plan its files) computes it once and announces it
// there.
ZuriTree compute_zuri_tree(const at::Tensor& data, const at::Tensor& labels, int64_t num_classes,
                           const TreeOptions& options = {});
void announce_zuri_tree(const at::Tensor& labels, int64_t num_classes);

// One line per node of `tree` (ids "root", "root_L", ... as the trainer names them) that the
// smallest-class rule left whole: a node of more than two classes of which one has fewer than
// `min_pixels` pixels in `pixel_counts`, e.g. "note: tree node 'root' (classes [1, 2, 3, 4]) is
// not divided into two groups: class 4 has 3 labelled pixels, and a node is divided only when
// each of its classes has at least 10\n"; the class named is the first of the fewest pixels.
std::string small_class_notes(const TreeNode& tree, const PixelCounts& pixel_counts,
                              int64_t min_pixels = 10, const std::string& node_id = "root");

// The printout of a subtree, one line per node and connector, each ended by "\n":
//   Node (depth 0): classes [1, 2, 3]
//     ├── LEFT:
//       Node (depth 1): classes [1, 3]
//     └── RIGHT:
//       ...
// `indent` counts units of two blanks before the node's own line.
std::string format_tree(const TreeNode& node, int64_t indent = 0);

// Writes format_tree(node, indent) to standard output.
void print_tree(const TreeNode& node, int64_t indent = 0);

}  // namespace varnak::zuri
