/*
 * Turns an image cube and its label map into a binary tree of classes grouped by spectral
 * similarity. The pixels of a class are averaged, each mean spectrum is divided by a straight line
 * between its own lowest and highest value, and the angles between the results fill a matrix
 * indexed by class id. The tree builder then splits the class list in two again and again, reading
 * that matrix and the pixel counts, until a stopping rule makes a node a leaf. Element types and
 * the order of additions are chosen to follow NumPy's rounding, so reordering a sum or widening a
 * type can change angles and thus the tree. Class 0 stands for unlabelled pixels and is left out
 * from the means onwards, though its row and column stay in place so that ids can serve as
 * indices.
 */
#include "varnak/zuri/angletree.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "varnak/utils/pytext.h"

namespace varnak::zuri {

namespace {

std::string shape_text(const at::Tensor& t) {
  return utils::py_tuple(std::vector<int64_t>(t.sizes().begin(), t.sizes().end()));
}

// Called before a tensor's shape or type is looked at, so that the error names the argument
// concerned.
void require_defined(const at::Tensor& t, const char* what) {
  if (!t.defined()) throw std::invalid_argument(std::string(what) + " is an undefined tensor");
}

// The checks shared by the class means and the tree entry point: a 3-D cube (C, H, W), an
// integer label map of its H and W, and a class count of at least 0.
void check_scene(const at::Tensor& data, const at::Tensor& labels, int64_t num_classes) {
  require_defined(data, "the cube");
  require_defined(labels, "the label map");
  if (data.dim() != 3) {
    throw std::invalid_argument("the cube must be 3-D (C, H, W), got shape " + shape_text(data));
  }
  // The number of dimensions is tested first because size(1) is only valid on a map that has a
  // second dimension.
  if (labels.dim() != 2 || labels.size(0) != data.size(1) || labels.size(1) != data.size(2)) {
    throw std::invalid_argument("the label map must be (H, W) = " +
                                utils::py_tuple(std::vector<int64_t>{data.size(1), data.size(2)}) +
                                " like the cube, got shape " + shape_text(labels));
  }
  // A bool map passes too: converted to 64-bit integers later, it holds the ids 0 and 1.
  if (!at::isIntegralType(labels.scalar_type(), /*includeBool=*/true)) {
    throw std::invalid_argument(std::string("the label map must hold integer class ids, got ") +
                                c10::toString(labels.scalar_type()));
  }
  if (num_classes < 0) {
    throw std::invalid_argument("num_classes must not be negative, got " +
                                std::to_string(num_classes));
  }
}

// Per-class sums of the pixel rows (P, C) in the element type T, each class's rows added one
// after the other in pixel order, then divided by the class's pixel count in T. This is the
// order in which NumPy's mean over axis 0 of the selected rows accumulates, so the means match
// it bit for bit (a pairwise or double-precision sum would not).
template <typename T>
void class_means_into(const at::Tensor& pixels, const at::Tensor& labels_flat, int64_t num_classes,
                      at::Tensor& means) {
  // The raw pointers below rely on the caller: pixels must be contiguous CPU memory of type T,
  // labels_flat contiguous int64 with one entry per pixel row, and means a contiguous float32
  // tensor of num_classes rows.
  const int64_t P = pixels.size(0), C = pixels.size(1);
  const T* x = pixels.data_ptr<T>();
  const int64_t* lab = labels_flat.data_ptr<int64_t>();
  std::vector<T> sums(static_cast<size_t>(num_classes * C), T(0));
  std::vector<int64_t> counts(static_cast<size_t>(num_classes), 0);
  for (int64_t p = 0; p < P; ++p) {
    const int64_t c = lab[p];
    // Unlabelled pixels (0), negative ids and ids past the class count are skipped; this test also
    // keeps the index into sums and counts in bounds. With num_classes 3, only ids 1 and 2 are
    // summed.
    if (c < 1 || c >= num_classes) continue;
    T* acc = sums.data() + c * C;
    const T* row = x + p * C;
    for (int64_t k = 0; k < C; ++k) acc[k] += row[k];
    ++counts[static_cast<size_t>(c)];
  }
  float* out = means.data_ptr<float>();
  for (int64_t c = 1; c < num_classes; ++c) {
    const int64_t n = counts[static_cast<size_t>(c)];
    // A class without pixels would divide by zero; its row, like row 0, keeps the zeros the caller
    // filled in.
    if (n == 0) continue;
    const T denom = static_cast<T>(n);
    for (int64_t k = 0; k < C; ++k) {
      out[c * C + k] = static_cast<float>(sums[static_cast<size_t>(c * C + k)] / denom);
    }
  }
}

// NumPy's band positions np.linspace(0.0, 1.0, C): k * (1 / (C - 1)), the last exactly 1.0.
at::Tensor band_positions(int64_t C) {
  at::Tensor positions = at::zeros({C}, at::kDouble);
  double* p = positions.data_ptr<double>();
  // A single band has no step to compute, since C - 1 is 0, and keeps position 0. With C = 5 the
  // step is 0.25 and the positions are 0, 0.25, 0.5, 0.75 and 1.
  if (C > 1) {
    const double step = 1.0 / static_cast<double>(C - 1);
    for (int64_t k = 0; k < C; ++k) p[k] = static_cast<double>(k) * step;
    // The product can miss 1.0 by a rounding error: with C = 50, 49 * (1.0 / 49) comes out just
    // below it.
    p[C - 1] = 1.0;
  }
  return positions;
}

// Single precision unless the spectra are double.
at::ScalarType angle_type(at::ScalarType a, at::ScalarType b) {
  return (a == at::kDouble && b == at::kDouble) ? at::kDouble : at::kFloat;
}

// Both tensors must share one element type, as at::dot demands, and the callers convert them to T
// beforehand, so item<T>() loses nothing.
template <typename T>
T dot_of(const at::Tensor& a, const at::Tensor& b) {
  return at::dot(a, b).item<T>();
}

// arccos(clip(dot / (norm + 1e-8), -1, 1)); the quotient and arc cosine in double precision.
double angle_from(double dot, double norm) {
  // The small term keeps the quotient finite for zero spectra: dot 0 and norm 0 give 0, hence an
  // angle of pi/2. It also means that two identical spectra of norm 1 come out at about 1.4e-4
  // rather than 0.
  double cos_angle = dot / (norm + 1e-8);
  // Rounding can push the quotient slightly past 1 in size, where acos gives NaN. A NaN quotient
  // fails both comparisons and stays NaN.
  if (cos_angle < -1.0) {
    cos_angle = -1.0;
  } else if (cos_angle > 1.0) {
    cos_angle = 1.0;
  }
  return std::acos(cos_angle);
}

// The dot products, square roots and the product of the norms stay in T, and only the last step is
// in double. The rounding in T is part of the result.
template <typename T>
double sam_of(const at::Tensor& a, const at::Tensor& b) {
  const T dot = dot_of<T>(a, b);
  const T norm = static_cast<T>(std::sqrt(dot_of<T>(a, a)) * std::sqrt(dot_of<T>(b, b)));
  return angle_from(static_cast<double>(dot), static_cast<double>(norm));
}

// Follows the same steps as sam_of but takes each row's norm once, so n rows need n norms instead
// of two for each pair. The matrix must be float32, n by n and filled with zeros.
template <typename T>
void sam_matrix_into(const at::Tensor& rows, at::Tensor& matrix) {
  const int64_t n = rows.size(0);
  std::vector<T> norms(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i)
    norms[static_cast<size_t>(i)] = std::sqrt(dot_of<T>(rows[i], rows[i]));
  auto m = matrix.accessor<float, 2>();
  for (int64_t i = 0; i < n; ++i) {
    // Starting at i + 1 leaves the diagonal at exactly 0. Computed, it could be a tiny positive
    // angle, which mean_positive_angle would then count.
    for (int64_t j = i + 1; j < n; ++j) {
      const T dot = dot_of<T>(rows[i], rows[j]);
      const T norm = norms[static_cast<size_t>(i)] * norms[static_cast<size_t>(j)];
      const float d =
          static_cast<float>(angle_from(static_cast<double>(dot), static_cast<double>(norm)));
      m[i][j] = d;
      m[j][i] = d;
    }
  }
}

// The angle matrix as the tree reads it: values by class id, range-checked, in the matrix's own
// precision (float32 unless it is double).
class AngleTable {
 public:
  explicit AngleTable(const at::Tensor& sam_matrix) {
    require_defined(sam_matrix, "the SAM matrix");
    if (sam_matrix.dim() != 2) {
      throw std::invalid_argument("the SAM matrix must be 2-D, got shape " +
                                  shape_text(sam_matrix));
    }
    // Integer and half-precision matrices count as single precision as well; only a double matrix
    // is averaged in double.
    single_ = sam_matrix.scalar_type() != at::kDouble;
    rows_ = sam_matrix.size(0);
    cols_ = sam_matrix.size(1);
    // The first conversion settles the precision, the second only widens to double, which is
    // exact. contiguous() gives the row-major layout that at() indexes.
    at::Tensor m =
        sam_matrix.to(at::kCPU).to(single_ ? at::kFloat : at::kDouble).to(at::kDouble).contiguous();
    values_.assign(m.data_ptr<double>(), m.data_ptr<double>() + m.numel());
  }

  // An id serves as both row and column, so it must fit both sizes. at() does no checking itself,
  // so each class has to pass through here before its angles are read.
  void check(int64_t id) const {
    if (id < 0 || id >= rows_ || id >= cols_) {
      throw std::invalid_argument("class id " + std::to_string(id) +
                                  " lies outside the SAM matrix of shape " +
                                  utils::py_tuple(std::vector<int64_t>{rows_, cols_}));
    }
  }
  double at(int64_t i, int64_t j) const { return values_[static_cast<size_t>(i * cols_ + j)]; }
  bool single() const { return single_; }

 private:
  int64_t rows_ = 0, cols_ = 0;
  bool single_ = true;
  std::vector<double> values_;  // exact copies of the matrix's values
};

// NumPy's pairwise summation of a contiguous run (the inner loop of its sum and mean): below 8
// values one by one; up to 128 values in eight interleaved partial sums; longer runs split in two.
template <typename T>
T pairwise_sum(const T* a, size_t n) {
  // The grouping of the additions fixes the rounding, so the block size, the limit of 128 and the
  // order of the partial sums must stay as they are.
  if (n < 8) {
    T res = T(0);
    for (size_t i = 0; i < n; ++i) res += a[i];
    return res;
  }
  if (n <= 128) {
    T r[8];
    for (size_t j = 0; j < 8; ++j) r[j] = a[j];
    size_t i = 8;
    // Whole blocks of eight are added here and the remainder one by one below. For n = 20 this
    // loop stops at 16, and values 16 to 19 are added to the combined sum.
    for (; i < n - (n % 8); i += 8) {
      for (size_t j = 0; j < 8; ++j) r[j] += a[i + j];
    }
    T res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  // The first half is rounded down to a multiple of eight: 130 values split into 64 and 66, not 65
  // and 65.
  size_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

// The list must not be empty, since the sum is divided by its size. Values from a single-precision
// matrix were widened exactly, so converting them to float restores the originals.
template <typename T>
double mean_of(const std::vector<double>& values) {
  std::vector<T> v(values.begin(), values.end());
  const T sum = T(0) + pairwise_sum(v.data(), v.size());
  return static_cast<double>(sum / static_cast<T>(v.size()));
}

// The mean of the positive angles among `classes` (both triangles of their block, in row-major
// order), 0 when there is none; averaged like NumPy in the matrix's precision.
double mean_positive_angle(const std::vector<int64_t>& classes, const AngleTable& table) {
  std::vector<double> positive;
  for (int64_t ci : classes) {
    for (int64_t cj : classes) {
      const double d = table.at(ci, cj);
      // This drops the zero diagonal, pairs at angle 0 and NaN angles, so none of them lowers or
      // spoils the mean.
      if (d > 0) positive.push_back(d);
    }
  }
  if (positive.empty()) return 0.0;
  return table.single() ? mean_of<float>(positive) : mean_of<double>(positive);
}

// A class missing from the map counts as having no pixels; find is used because the map is const
// and must not gain entries.
int64_t count_of(const PixelCounts& counts, int64_t id) {
  const auto it = counts.find(id);
  return it == counts.end() ? 0 : it->second;
}

// Creates a leaf first and adds children only when no stopping rule applies, so a node has either
// both children or none. The rules run from cheap to costly: number of classes, smallest pixel
// count, then the depth mode. In full mode only the first two apply.
TreeNodePtr build_node(const std::vector<int64_t>& classes, const PixelCounts& pixel_counts,
                       const at::Tensor& sam_matrix, const AngleTable& table,
                       const TreeOptions& options, int64_t current_depth) {
  auto node = std::make_shared<TreeNode>();
  node->classes = classes;
  node->depth = current_depth;

  // This also catches an empty list, which makes the calls to front() below valid.
  if (classes.size() <= 2) return node;
  int64_t min_class_pixels = count_of(pixel_counts, classes.front());
  for (int64_t c : classes)
    min_class_pixels = std::min(min_class_pixels, count_of(pixel_counts, c));
  if (min_class_pixels < options.min_pixels) return node;
  const DepthMode& mode = options.depth_mode;
  if (mode.is_auto()) {
    // Automatic mode divides nodes at depths 0, 1 and 2 at most, and only while the mean angle
    // reaches the threshold. The ids are checked before mean_positive_angle reads the table with
    // them.
    if (current_depth >= 3) return node;
    for (int64_t c : classes) table.check(c);
    if (mean_positive_angle(classes, table) < options.sam_threshold) return node;
  }
  // With a limit of 2, nodes at depths 0 and 1 may divide and those at depth 2 are leaves; a limit
  // of 0 leaves a root at depth 0 whole.
  if (mode.is_limit() && current_depth >= mode.depth()) return node;

  auto [group_a, group_b] = spectral_balanced_split(classes, pixel_counts, sam_matrix);
  if (group_a.empty() || group_b.empty()) return node;
  // Both groups are non-empty and together hold no more classes than this node, so each child is
  // smaller than its parent and the recursion ends even without a depth limit.
  node->left = build_node(group_a, pixel_counts, sam_matrix, table, options, current_depth + 1);
  node->right = build_node(group_b, pixel_counts, sam_matrix, table, options, current_depth + 1);
  return node;
}

void format_into(const TreeNode& node, int64_t indent, std::string& out) {
  // Each unit of indent is two spaces and a negative indent counts as 0. From indent 0, the branch
  // label starts at column 2 and the child, at indent 2, at column 4.
  const std::string prefix(static_cast<size_t>(2 * std::max<int64_t>(indent, 0)), ' ');
  out += prefix + "Node (depth " + std::to_string(node.depth) + "): classes " +
         utils::py_repr(node.classes) + "\n";
  if (node.left) {
    out += prefix + "  \u251c\u2500\u2500 LEFT:\n";
    format_into(*node.left, indent + 2, out);
  }
  if (node.right) {
    out += prefix + "  \u2514\u2500\u2500 RIGHT:\n";
    format_into(*node.right, indent + 2, out);
  }
}

}  // namespace

// ----- DepthMode -----

DepthMode DepthMode::parse(std::string_view text) {
  if (text == "auto") return automatic();
  if (text == "full") return full();
  // Checking for digits first rejects signs and blanks, including the minus that from_chars would
  // accept for a signed type. After that, the only way the conversion can fail is by overflow.
  const bool digits = !text.empty() && std::all_of(text.begin(), text.end(),
                                                   [](char ch) { return ch >= '0' && ch <= '9'; });
  if (digits) {
    int64_t value = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    if (res.ec == std::errc() && res.ptr == text.data() + text.size()) return limit(value);
    throw std::invalid_argument("depth " + utils::py_str_repr(text) + " is too large");
  }
  throw std::invalid_argument("invalid depth " + utils::py_str_repr(text) +
                              ": use 'auto', 'full' or a whole number of levels (digits only)");
}

std::string DepthMode::to_string() const {
  switch (kind_) {
    case Kind::Auto:
      return "auto";
    case Kind::Full:
      return "full";
    case Kind::Limit:
      break;
  }
  return std::to_string(depth_);
}

// ----- class means and spectral angles -----

at::Tensor compute_class_means(const at::Tensor& data, const at::Tensor& labels,
                               int64_t num_classes) {
  // The checks come first because the reshapes and the raw loops below take matching sizes for
  // granted.
  check_scene(data, labels, num_classes);
  const int64_t C = data.size(0), H = data.size(1), W = data.size(2);
  // A double (or integer) cube is averaged in double precision, any other in single precision.
  const bool wide = data.scalar_type() == at::kDouble ||
                    at::isIntegralType(data.scalar_type(), /*includeBool=*/true);
  // Row p: the spectrum of pixel (p / W, p % W).
  const at::Tensor pixels =
      data.to(at::kCPU).to(wide ? at::kDouble : at::kFloat).reshape({C, H * W}).t().contiguous();
  // Flattening row by row gives pixel p the same place here as in the pixel rows, which is what
  // pairs a label with its spectrum.
  const at::Tensor labels_flat = labels.to(at::kCPU).to(at::kLong).reshape({H * W}).contiguous();
  at::Tensor means = at::zeros({num_classes, C}, at::kFloat);
  if (wide) {
    class_means_into<double>(pixels, labels_flat, num_classes, means);
  } else {
    class_means_into<float>(pixels, labels_flat, num_classes, means);
  }
  return means;
}

// Each spectrum is divided by a line rising from its minimum at the first band to its maximum at
// the last, whatever its shape. For (6, 4, 2) the line is 2, 4, 6 and the result about 3, 1, 0.33;
// for (2, 4, 6) it is about 1 throughout.
at::Tensor hullnorm_numpy(const at::Tensor& spectra) {
  require_defined(spectra, "the spectra");
  if (spectra.dim() != 2) {
    throw std::invalid_argument("the spectra must be 2-D (N, C), got shape " + shape_text(spectra));
  }
  if (!at::isFloatingType(spectra.scalar_type())) {
    throw std::invalid_argument(std::string("the spectra must be floating point, got ") +
                                c10::toString(spectra.scalar_type()));
  }
  const int64_t N = spectra.size(0), C = spectra.size(1);
  const at::Tensor s = spectra.to(at::kCPU);
  // Tested before the band count, so an empty set of spectra is accepted even with no bands. The
  // clone matters because to(at::kCPU) may hand back the caller's own tensor.
  if (N == 0) return s.clone();
  if (C == 0) throw std::invalid_argument("the spectra have no bands");
  const at::Tensor s_min = std::get<0>(s.min(/*dim=*/1, /*keepdim=*/true));
  const at::Tensor s_max = std::get<0>(s.max(/*dim=*/1, /*keepdim=*/true));
  // The range in the spectra's type; the line and the quotient in double precision.
  const at::Tensor range = s_max - s_min;
  const at::Tensor continuum =
      s_min.to(at::kDouble) + range.to(at::kDouble) * band_positions(C).unsqueeze(0);
  return (s.to(at::kDouble) / (continuum + 1e-8)).to(spectra.scalar_type());
}

double sam_distance(const at::Tensor& a, const at::Tensor& b) {
  require_defined(a, "the first spectrum");
  require_defined(b, "the second spectrum");
  if (a.dim() != 1 || b.dim() != 1 || a.size(0) != b.size(0)) {
    throw std::invalid_argument("sam_distance needs two 1-D spectra of equal length, got shapes " +
                                shape_text(a) + " and " + shape_text(b));
  }
  // Mixed inputs meet in single precision: a float and a double spectrum are both converted to
  // float, as are two integer ones.
  const at::ScalarType type = angle_type(a.scalar_type(), b.scalar_type());
  const at::Tensor x = a.to(at::kCPU).to(type).contiguous();
  const at::Tensor y = b.to(at::kCPU).to(type).contiguous();
  return type == at::kDouble ? sam_of<double>(x, y) : sam_of<float>(x, y);
}

// Row and column i belong to row i of the input, not to a class id; compute_zuri_tree shifts the
// block into place. The result is float32 even when the angles are computed from double spectra.
at::Tensor compute_sam_matrix(const at::Tensor& means) {
  require_defined(means, "the spectra");
  if (means.dim() != 2) {
    throw std::invalid_argument("compute_sam_matrix needs spectra (n, C), got shape " +
                                shape_text(means));
  }
  const at::ScalarType type = angle_type(means.scalar_type(), means.scalar_type());
  const at::Tensor rows = means.to(at::kCPU).to(type).contiguous();
  at::Tensor matrix = at::zeros({means.size(0), means.size(0)}, at::kFloat);
  if (type == at::kDouble) {
    sam_matrix_into<double>(rows, matrix);
  } else {
    sam_matrix_into<float>(rows, matrix);
  }
  return matrix;
}

// ----- the tree -----

std::pair<std::vector<int64_t>, std::vector<int64_t>> spectral_balanced_split(
    const std::vector<int64_t>& classes, const PixelCounts& pixel_counts,
    const at::Tensor& sam_matrix) {
  // With fewer than two classes there is no pair to seed from, so the list comes back as group a
  // and the matrix is not looked at.
  if (classes.size() <= 1) return {classes, {}};
  const AngleTable table(sam_matrix);
  for (int64_t c : classes) table.check(c);

  // Seeds: the first pair at the largest distance (a NaN distance never wins).
  double max_dist = -1.0;
  // These starting seeds stand only if every distance is NaN, as any number from 0 up beats -1.
  int64_t seed_a = classes[0], seed_b = classes[1];
  for (size_t i = 0; i < classes.size(); ++i) {
    for (size_t j = i + 1; j < classes.size(); ++j) {
      const double d = table.at(classes[i], classes[j]);
      // The strict comparison keeps the earliest pair among equals, so the order of the class list
      // can affect the split.
      if (d > max_dist) {
        max_dist = d;
        seed_a = classes[i];
        seed_b = classes[j];
      }
    }
  }

  // Every other class joins the nearer seed; a tie joins group a, a NaN distance group b.
  std::vector<int64_t> group_a{seed_a}, group_b{seed_b};
  for (int64_t c : classes) {
    if (c == seed_a || c == seed_b) continue;
    if (table.at(c, seed_a) <= table.at(c, seed_b)) {
      group_a.push_back(c);
    } else {
      group_b.push_back(c);
    }
  }

  // One balance move from a group holding more than three times the other's pixels.
  int64_t count_a = 0, count_b = 0;
  for (int64_t c : group_a) count_a += count_of(pixel_counts, c);
  for (int64_t c : group_b) count_b += count_of(pixel_counts, c);
  // Takes a single step without checking the balance again. If group a holds its seed with 20
  // pixels and a class with 80, and group b holds 30, then 100 > 90 moves the class of 80, leaving
  // 20 against 110. Two groups without pixels do not trigger it.
  if (count_a > 3 * count_b || count_b > 3 * count_a) {
    const bool a_heavier = count_a > count_b;
    std::vector<int64_t>& heavy = a_heavier ? group_a : group_b;
    std::vector<int64_t>& light = a_heavier ? group_b : group_a;
    // The first class with the largest count: the seed, standing first, wins its ties.
    auto biggest = heavy.begin();
    for (auto it = heavy.begin(); it != heavy.end(); ++it) {
      if (count_of(pixel_counts, *it) > count_of(pixel_counts, *biggest)) biggest = it;
    }
    // A seed is never moved, so neither group can become empty here; if the seed is itself the
    // largest class, the groups stay unbalanced.
    if (biggest != heavy.begin()) {
      light.push_back(*biggest);
      heavy.erase(biggest);
    }
  }
  return {std::move(group_a), std::move(group_b)};
}

// The table is built once for all nodes, and an undefined matrix or one that is not 2-D is refused
// here even if the root turns out to be a leaf. Depth limits count from current_depth, not from
// the root.
TreeNodePtr build_tree(const std::vector<int64_t>& classes, const PixelCounts& pixel_counts,
                       const at::Tensor& sam_matrix, const TreeOptions& options,
                       int64_t current_depth) {
  const AngleTable table(sam_matrix);
  return build_node(classes, pixel_counts, sam_matrix, table, options, current_depth);
}

PixelCounts count_class_pixels(const at::Tensor& labels, int64_t num_classes) {
  require_defined(labels, "the label map");
  if (!at::isIntegralType(labels.scalar_type(), /*includeBool=*/true)) {
    throw std::invalid_argument(std::string("the label map must hold integer class ids, got ") +
                                c10::toString(labels.scalar_type()));
  }
  PixelCounts counts;
  if (num_classes <= 1) return counts;
  const at::Tensor flat = labels.to(at::kCPU).to(at::kLong).reshape({-1});
  // bincount refuses negative values, and an id past the last class would lengthen its result.
  // Filtering both out leaves exactly num_classes bins, given the minimum length below.
  const at::Tensor inside = flat.masked_select((flat >= 1) & (flat < num_classes));
  const at::Tensor bins =
      at::bincount(inside, /*weights=*/{}, /*minlength=*/num_classes).to(at::kLong).contiguous();
  const int64_t* b = bins.data_ptr<int64_t>();
  // Classes without pixels get an entry of 0. Labels 0, 1, 1, 3, 9 with num_classes 4 give {1: 2,
  // 2: 0, 3: 1}.
  for (int64_t c = 1; c < num_classes; ++c) counts[c] = b[c];
  return counts;
}

// Checks before announcing, so that bad input throws without printing anything. compute_zuri_tree
// checks again because it can also be called by itself.
ZuriTree build_zuri_tree(const at::Tensor& data, const at::Tensor& labels, int64_t num_classes,
                         const TreeOptions& options) {
  check_scene(data, labels, num_classes);
  announce_zuri_tree(labels, num_classes);
  return compute_zuri_tree(data, labels, num_classes, options);
}

// Writes to standard output and flushes, so the text is visible before the computation that
// follows in build_zuri_tree.
void announce_zuri_tree(const at::Tensor& labels, int64_t num_classes) {
  std::cout << "Building ZURI tree for " << std::max<int64_t>(num_classes - 1, 0) << " classes\n"
            << "Pixel counts: " << utils::py_repr(count_class_pixels(labels, num_classes))
            << std::endl;
}

ZuriTree compute_zuri_tree(const at::Tensor& data, const at::Tensor& labels, int64_t num_classes,
                           const TreeOptions& options) {
  check_scene(data, labels, num_classes);
  std::vector<int64_t> classes;
  for (int64_t c = 1; c < num_classes; ++c) classes.push_back(c);
  const PixelCounts pixel_counts = count_class_pixels(labels, num_classes);

  ZuriTree result;
  // A class without pixels keeps a zero mean, which stays zero after normalisation and gives an
  // angle of pi/2 with any finite spectrum.
  result.class_means = compute_class_means(data, labels, num_classes);
  // Class 0 (unlabelled) takes no part in the angles.
  const at::Tensor cr_means = hullnorm_numpy(result.class_means.slice(0, 1));
  const at::Tensor sam_raw = compute_sam_matrix(cr_means);
  result.sam_matrix = at::zeros({num_classes, num_classes}, at::kFloat);
  // Row 0 of sam_raw is class 1, so the block goes in one row down and one column right. The
  // slices are views, so copy_ writes into the result itself. With no labelled class there is
  // nothing to copy.
  if (num_classes > 1) result.sam_matrix.slice(0, 1).slice(1, 1).copy_(sam_raw);
  result.tree = build_tree(classes, pixel_counts, result.sam_matrix, options);
  return result;
}

// Walks to the leaves, left before right, and adds _L or _R to the id at each step, so "x" becomes
// "x_L_R" two levels down. It applies build_node's size and pixel rules again, so min_pixels must
// be the value the tree was built with.
std::string small_class_notes(const TreeNode& tree, const PixelCounts& pixel_counts,
                              int64_t min_pixels, const std::string& node_id) {
  if (tree.left && tree.right) {
    return small_class_notes(*tree.left, pixel_counts, min_pixels, node_id + "_L") +
           small_class_notes(*tree.right, pixel_counts, min_pixels, node_id + "_R");
  }
  // Such a leaf is too small to be divided whatever its counts, so there is nothing to report.
  if (tree.classes.size() <= 2) return "";
  int64_t smallest = tree.classes.front();
  for (int64_t c : tree.classes) {
    if (count_of(pixel_counts, c) < count_of(pixel_counts, smallest)) smallest = c;
  }
  const int64_t count = count_of(pixel_counts, smallest);
  // The pixel count did not stop this node; a depth rule or the angle threshold may have, and
  // those get no note.
  if (count >= min_pixels) return "";
  return "note: tree node '" + node_id + "' (classes " + utils::py_repr(tree.classes) +
         ") is not divided into two groups: class " + std::to_string(smallest) + " has " +
         utils::thousands(count) + (count == 1 ? " labelled pixel" : " labelled pixels") +
         ", and a node is divided only when each of its classes has at least " +
         std::to_string(min_pixels) + "\n";
}

std::string format_tree(const TreeNode& node, int64_t indent) {
  std::string out;
  format_into(node, indent, out);
  return out;
}

void print_tree(const TreeNode& node, int64_t indent) {
  std::cout << format_tree(node, indent) << std::flush;
}

}  // namespace varnak::zuri
