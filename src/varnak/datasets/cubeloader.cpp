#include "varnak/datasets/cubeloader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "varnak/datasets/mat/matfile.h"
#include "varnak/utils/cpuruntime.h"
#include "varnak/utils/inputfile.h"
#include "varnak/utils/nprandom.h"
#include "varnak/utils/pytext.h"
#include "varnak/utils/saturate.h"

namespace varnak::datasets {

namespace {

// Python's repr of a list of names: ['a', 'b', "it's", 'esc\x1b[2J'].
std::string name_list(const std::vector<std::string>& names) { return utils::py_repr(names); }

// Refuses the variable `name` of the file `path`: "cannot read '<path>': variable '<name>': <what>".
[[noreturn]] void refuse_variable(const std::string& path, const std::string& name,
                                  const std::string& what) {
  throw utils::InputFileError(path, "variable '" + name + "'", what);
}

// A file's variables behave as a mapping: a name given twice keeps its first place and its
// last value. Returns the variable, or nullptr.
const MatArray* find_variable(const std::vector<MatArray>& vars, const std::string& name) {
  const MatArray* found = nullptr;
  for (const MatArray& var : vars) {
    if (var.name == name) found = &var;
  }
  return found;
}

}  // namespace

std::vector<KeyCandidate> _merged_mapping(const std::vector<MatArray>& data_vars,
                                          const std::vector<MatArray>& label_vars) {
  // Each name's place in `merged`; the keys view the names of the two files' variables.
  std::unordered_map<std::string_view, size_t> place(data_vars.size() + label_vars.size());
  std::vector<KeyCandidate> merged;
  auto upsert = [&](const MatArray& var) {
    const auto [at, added] = place.try_emplace(var.name, merged.size());
    if (added) {
      merged.emplace_back(var.name, var.rank());
    } else {
      merged[at->second].second = var.rank();
    }
  };
  for (const MatArray& var : data_vars) upsert(var);
  for (const MatArray& var : label_vars) upsert(var);
  return merged;
}

namespace {

// The numeric variable `key` of one file, or a clear error naming key and file.
const MatArray& numeric_variable(const std::vector<MatArray>& vars, const std::string& key,
                                 const std::string& path, const std::string& role) {
  const MatArray* var = find_variable(vars, key);
  if (var == nullptr) {
    std::vector<std::string> names;
    for (const MatArray& v : vars) names.push_back(v.name);
    throw utils::InputFileError(path,
                                "no variable '" + key + "' (its variables: " + name_list(names) + ")");
  }
  if (!var->is_numeric()) {
    refuse_variable(path, key,
                    "not a numeric array (" + var->describe() + "); it cannot be the " + role);
  }
  return *var;
}

// A label map's value as Python prints a value of its type: 2.7 (float32 or float64), 3.
template <typename T>
std::string value_text(T value) {
  if constexpr (std::is_same_v<T, float>) {
    // The shortest digits that read back as this float32, as NumPy prints it.
    char buf[32];
    const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    return utils::py_float(std::strtod(std::string(buf, end).c_str(), nullptr));
  } else if constexpr (std::is_floating_point_v<T>) {
    return utils::py_float(static_cast<double>(value));
  } else {
    return std::to_string(value);
  }
}

// Where the first of a label map's values of two kinds stand (flat row-major positions; -1 where
// there is none).
struct OddLabels {
  int64_t fraction = -1;  // not a whole number: cut toward zero
  int64_t negative = -1;  // below 0: in no share
};

// The label map as 64-bit integers, fractions cut toward zero. Values that have no integer
// counterpart (NaN, infinities, beyond the 64-bit range) are an error.
OddLabels convert_labels(const MatArray& gt, const std::string& gt_path, int64_t* out) {
  OddLabels odd;
  gt.visit([&](const auto* values, int64_t count) {
    using T = std::remove_cv_t<std::remove_pointer_t<decltype(values)>>;
    for (int64_t i = 0; i < count; ++i) {
      if constexpr (std::is_floating_point_v<T>) {
        const double v = static_cast<double>(values[i]);
        // -2**63 and 2**63 are exact doubles; NaN fails both comparisons.
        if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) {
          refuse_variable(gt_path, gt.name,
                          "the label map holds a value that is not a valid class id (" +
                              std::to_string(v) + ")");
        }
        out[i] = static_cast<int64_t>(v);
        if (odd.fraction < 0 && static_cast<double>(out[i]) != v) odd.fraction = i;
        if (odd.negative < 0 && v < 0) odd.negative = i;
      } else {
        out[i] = static_cast<int64_t>(values[i]);
        if constexpr (std::is_signed_v<T>) {
          if (odd.negative < 0 && values[i] < 0) odd.negative = i;
        }
      }
    }
  });
  return odd;
}

// The value at flat position `at` of a label map, and where it stands.
LabelValue label_value(const MatArray& gt, int64_t at, const int64_t* ids) {
  LabelValue value;
  value.text = gt.visit([at](const auto* values, int64_t) { return value_text(values[at]); });
  value.id = ids[at];
  value.row = at / gt.shape[1];
  value.column = at % gt.shape[1];
  return value;
}

// The largest value of a label map, and its text as value_text writes it.
std::pair<double, std::string> largest_value(const MatArray& gt) {
  return gt.visit([](const auto* values, int64_t count) {
    const auto largest = *std::max_element(values, values + count);
    return std::pair{static_cast<double>(largest), value_text(largest)};
  });
}

// The memory that a label map's class count asks for: the network's class scores for every
// pixel with their gradient and softmax (three K x H x W float tensors), and the confusion
// counts of its scores ((K + 1) x (K + 1) 64-bit counts). A count that no memory here can hold
// is refused before anything of that size is allocated.
void check_class_memory(int64_t max_label, int64_t height, int64_t width,
                        const std::string& gt_path, const std::string& labels_key) {
  const auto memory = utils::total_memory_bytes();
  if (!memory || max_label < 1) return;
  const auto classes = static_cast<uint64_t>(max_label) + 1;
  const uint64_t scores =
      utils::mul_sat(utils::mul_sat(classes, static_cast<uint64_t>(height * width)), 3 * 4);
  const uint64_t counts = utils::mul_sat(utils::mul_sat(classes + 1, classes + 1), 8);
  const uint64_t needed = utils::add_sat(scores, counts);
  if (needed <= static_cast<uint64_t>(*memory)) return;
  auto text = [](uint64_t n) {
    return utils::thousands(static_cast<int64_t>(std::min<uint64_t>(n, INT64_MAX)));
  };
  refuse_variable(gt_path, labels_key,
                  "the label map holds the class id " + utils::thousands(max_label) + ": its " +
                      text(classes) + " classes would need " + text(needed) +
                      " bytes for the network's class scores over its " + std::to_string(height) +
                      " x " + std::to_string(width) + " pixels and their counts, more than the " +
                      utils::thousands(*memory) + " bytes of memory here");
}

// The cube as float32, with the check that every value is a finite number.
std::vector<float> cube_values(const MatArray& cube, const std::string& data_path) {
  std::vector<float> values(static_cast<size_t>(cube.numel()));
  cube.visit([&](const auto* src, int64_t count) {
    bool finite = true;
    for (int64_t i = 0; i < count; ++i) {
      const float v = static_cast<float>(src[i]);
      finite = finite && std::isfinite(v);
      values[static_cast<size_t>(i)] = v;
    }
    if (!finite) {
      refuse_variable(data_path, cube.name,
                      "the data cube holds values that are not finite 32-bit numbers "
                      "(NaN or infinity)");
    }
  });
  return values;
}

// The rows of one class's share, n rows in all: max(1, int(n * ratio)) clipped to n.
int64_t share_size(int64_t n, double ratio) {
  const double product = static_cast<double>(n) * ratio;
  if (product < 2.0) return std::min<int64_t>(1, n);
  if (product >= static_cast<double>(n)) return n;
  return static_cast<int64_t>(product);
}

torch::Tensor coordinate_tensor(const std::vector<int64_t>& flat, int64_t width) {
  auto coords = torch::empty({static_cast<int64_t>(flat.size()), 2}, torch::kLong);
  int64_t* out = coords.data_ptr<int64_t>();
  for (size_t i = 0; i < flat.size(); ++i) {
    out[2 * i] = flat[i] / width;
    out[2 * i + 1] = flat[i] % width;
  }
  return coords;
}

}  // namespace

std::pair<std::string, std::string> _find_keys(const std::vector<KeyCandidate>& mat) {
  auto skipped = [](const std::string& name) { return name.rfind("__", 0) == 0; };
  const KeyCandidate* data_key = nullptr;
  const KeyCandidate* labels_key = nullptr;
  for (const KeyCandidate& entry : mat) {
    if (skipped(entry.first)) continue;
    if (entry.second == 3) {
      data_key = &entry;
    } else if (entry.second == 2) {
      labels_key = &entry;
    }
  }
  if (data_key == nullptr || labels_key == nullptr) {
    std::vector<std::string> candidates;
    for (const KeyCandidate& entry : mat) {
      if (!skipped(entry.first)) candidates.push_back(entry.first);
    }
    throw std::invalid_argument(
        "Could not auto-detect keys.\nAvailable: " + name_list(candidates) +
        "\nPass manually: HyperspectralDataset(..., data_key='...', labels_key='...')");
  }
  return {data_key->first, labels_key->first};
}

HyperspectralDataset::HyperspectralDataset(const std::string& data_path, const std::string& gt_path,
                                           HyperspectralDatasetOptions opts) {
  // ----- the two files and their keys -----
  const std::vector<MatArray> data_vars = read_mat(data_path);
  const std::vector<MatArray> label_vars = read_mat(gt_path);
  std::string data_key;
  std::string labels_key;
  if (opts.data_key && opts.labels_key) {
    data_key = *opts.data_key;
    labels_key = *opts.labels_key;
  } else {
    const std::vector<KeyCandidate> merged = _merged_mapping(data_vars, label_vars);
    try {
      std::tie(data_key, labels_key) = _find_keys(merged);
    } catch (const std::invalid_argument& e) {
      // The file that lacks its variable: the data file when no cube was found.
      const bool cube = std::any_of(merged.begin(), merged.end(), [](const KeyCandidate& c) {
        return c.second == 3 && c.first.rfind("__", 0) != 0;
      });
      throw utils::InputFileError(cube ? gt_path : data_path, e.what());
    }
  }
  const MatArray& cube = numeric_variable(data_vars, data_key, data_path, "data cube");
  const MatArray& gt = numeric_variable(label_vars, labels_key, gt_path, "label map");

  // ----- shapes -----
  if (cube.shape.size() != 3) {
    refuse_variable(data_path, data_key,
                    "the data cube must have three axes (H, W, C), but its shape is " +
                        format_shape(cube.shape));
  }
  if (cube.numel() == 0) {
    refuse_variable(data_path, data_key, "the data cube is empty: shape " + format_shape(cube.shape));
  }
  if (gt.shape.size() != 2 || gt.shape[0] != cube.shape[0] || gt.shape[1] != cube.shape[1]) {
    refuse_variable(gt_path, labels_key,
                    "the label map has shape " + format_shape(gt.shape) + ", but the data cube '" +
                        data_key + "' in '" + data_path + "' has shape " +
                        format_shape(cube.shape) +
                        ": the label map must be (H, W) with the cube's H and W");
  }
  const int64_t height = cube.shape[0];
  const int64_t width = cube.shape[1];
  const int64_t bands = cube.shape[2];
  const int64_t pixels = height * width;

  // ----- labels -----
  auto label_tensor = torch::empty({height, width}, torch::kLong);
  int64_t* lab = label_tensor.data_ptr<int64_t>();
  const OddLabels odd = convert_labels(gt, gt_path, lab);
  const int64_t max_label = *std::max_element(lab, lab + pixels);
  if (max_label == std::numeric_limits<int64_t>::max()) {
    refuse_variable(gt_path, labels_key, "the label map holds a class id too large to count classes");
  }
  if (max_label < 1 && odd.fraction >= 0) {
    // Values that all lie below 1, some above 0 (an abundance map's): none is a class.
    const auto [largest, largest_text] = largest_value(gt);
    if (largest > 0) {
      refuse_variable(gt_path, labels_key,
                      "its values are not whole class ids: they all lie below 1 (the largest is " +
                          largest_text +
                          "), and a label map holds whole class ids from 1 up (0 for unlabelled "
                          "pixels)");
    }
  }
  if (odd.fraction >= 0) first_fraction = label_value(gt, odd.fraction, lab);
  if (odd.negative >= 0) first_negative = label_value(gt, odd.negative, lab);
  check_class_memory(max_label, height, width, gt_path, labels_key);

  // ----- the cube: statistics over every value, then scaled into (C, H, W) -----
  const std::vector<float> values = cube_values(cube, data_path);
  float offset = 0.0f;
  float scale = 1.0f;
  if (opts.use_fp16) {
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    offset = *lo;
    scale = (*hi - *lo) + 1e-8f;
  } else {
    double sum = 0.0;
    for (float v : values) sum += v;
    const double mean = sum / static_cast<double>(values.size());
    double squares = 0.0;
    for (float v : values) squares += (v - mean) * (v - mean);
    offset = static_cast<float>(mean);
    scale = static_cast<float>(std::sqrt(squares / static_cast<double>(values.size()))) + 1e-8f;
  }
  auto cube_tensor = torch::empty({bands, height, width}, torch::kFloat);
  float* out = cube_tensor.data_ptr<float>();
  for (int64_t p = 0; p < pixels; ++p) {
    const float* spectrum = values.data() + p * bands;
    for (int64_t b = 0; b < bands; ++b) out[b * pixels + p] = (spectrum[b] - offset) / scale;
  }

  num_bands = bands;
  num_classes = max_label + 1;
  data = cube_tensor;
  labels = label_tensor;

  // ----- the per-class split -----
  for (const auto& [name, ratio] : {std::pair<const char*, double>{"train_ratio", opts.train_ratio},
                                    {"val_ratio", opts.val_ratio}}) {
    if (!std::isfinite(ratio)) {
      throw std::invalid_argument(std::string(name) + " must be a finite number, got " +
                                  std::to_string(ratio));
    }
  }
  // Labelled pixels (flat row-major positions), grouped by class in ascending order; a
  // stable sort keeps the row-major order inside each class.
  std::vector<int64_t> labelled;
  for (int64_t p = 0; p < pixels; ++p) {
    if (lab[p] > 0) labelled.push_back(p);
  }
  std::stable_sort(labelled.begin(), labelled.end(),
                   [lab](int64_t a, int64_t b) { return lab[a] < lab[b]; });

  utils::np_seed(opts.seed);
  std::vector<int64_t> train_flat, val_flat, test_flat;
  // Classes without pixels draw nothing from the generator and add nothing, so visiting
  // only the classes present equals visiting 1 .. num_classes - 1.
  for (size_t begin = 0; begin < labelled.size();) {
    size_t end = begin;
    while (end < labelled.size() && lab[labelled[end]] == lab[labelled[begin]]) ++end;
    int64_t* rows = labelled.data() + begin;
    const auto n = static_cast<int64_t>(end - begin);
    utils::np_global().shuffle(rows, n);
    const int64_t n_train = share_size(n, opts.train_ratio);
    const int64_t n_val = std::min(n - n_train, share_size(n, opts.val_ratio));
    train_flat.insert(train_flat.end(), rows, rows + n_train);
    val_flat.insert(val_flat.end(), rows + n_train, rows + n_train + n_val);
    test_flat.insert(test_flat.end(), rows + n_train + n_val, rows + n);
    begin = end;
  }
  if (num_classes <= 1) {
    refuse_variable(gt_path, labels_key, "no labelled pixels: the label map has no class above 0");
  }
  train_coords = coordinate_tensor(train_flat, width);
  val_coords = coordinate_tensor(val_flat, width);
  test_coords = coordinate_tensor(test_flat, width);

  const std::vector<int64_t>* chosen = nullptr;
  if (opts.split == "train") {
    coords = train_coords;
    chosen = &train_flat;
  } else if (opts.split == "val") {
    coords = val_coords;
    chosen = &val_flat;
  } else if (opts.split == "test") {
    coords = test_coords;
    chosen = &test_flat;
  } else {
    throw std::invalid_argument("split must be 'train', 'val', or 'test'. Got: '" + opts.split +
                                "'");
  }
  split_mask = torch::zeros({height, width}, torch::kLong);
  int64_t* mask = split_mask.data_ptr<int64_t>();
  for (int64_t p : *chosen) mask[p] = lab[p];

  std::cout << opts.split << ": " << chosen->size() << " pixels across " << (num_classes - 1)
            << " classes" << std::endl;
}

std::pair<torch::Tensor, torch::Tensor> HyperspectralDataset::get(int64_t /*index*/) const {
  return {data, split_mask};
}

namespace {

std::string place_text(const LabelValue& value) {
  return value.text + " at row " + std::to_string(value.row) + ", column " +
         std::to_string(value.column) + ", counting from 0";
}

}  // namespace

std::string label_values_note(const HyperspectralDataset& dataset, const std::string& gt_path) {
  std::string notes;
  const std::string map = "note: the label map '" + gt_path + "' holds ";
  if (const auto& v = dataset.first_fraction) {
    const std::string id = std::to_string(v->id);
    notes += map + "values that are not whole class ids (" + place_text(*v) +
             "): they are cut toward zero (" + v->text + " counts as " +
             (v->id > 0 ? "class " + id : v->id == 0 ? "0, unlabelled" : id) + ")\n";
  }
  if (const auto& v = dataset.first_negative) {
    notes += map + "negative values (" + place_text(*v) +
             "): such pixels are left out of every share, as unlabelled ones are\n";
  }
  return notes;
}

std::string absent_classes_note(const HyperspectralDataset& dataset, const std::string& gt_path) {
  const int64_t classes = dataset.num_classes - 1;
  if (classes < 1) return "";
  const torch::Tensor counts =
      torch::bincount(dataset.labels.reshape({-1}).clamp_min(0), {}, dataset.num_classes)
          .to(torch::kLong)
          .contiguous();
  const int64_t* count = counts.data_ptr<int64_t>();
  std::vector<int64_t> absent;
  for (int64_t c = 1; c <= classes; ++c) {
    if (count[c] == 0) absent.push_back(c);
  }
  if (absent.empty()) return "";
  return "note: the label map '" + gt_path + "' has no pixels of the class ids " +
         utils::py_repr(absent) + "; they count among its " + std::to_string(classes) +
         " classes all the same, as every id from 1 to the largest does\n";
}

}  // namespace varnak::datasets
